// Tests of conx over real sockets on 127.0.0.1: connecting, accepting, losses and hand-overs.
#include "conx.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "osbase.h"
#include "test_support.h"

// The socket options that conx promises are read back with the OS's own calls.
#ifdef _WIN32
#include <winsock2.h>
#else
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#endif

namespace {

using testsupport::FreeTcpPort;
using testsupport::NowMs;
using testsupport::RawListener;
using testsupport::RawSocket;
using testsupport::WaitFor;

constexpr int kWaitMs = 5000;  // generous: the machine may be loaded

// Reads the option back from the OS. A failing getsockopt gives false, so a socket number of -1
// fails the expectation instead of passing unnoticed.
bool HasNoDelay(int sock) {
  int value = 0;
#ifdef _WIN32
  int len = sizeof value;
  if (getsockopt(static_cast<SOCKET>(sock), IPPROTO_TCP, TCP_NODELAY,
                 reinterpret_cast<char*>(&value), &len) != 0)
    return false;
#else
  socklen_t len = sizeof value;
  if (getsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &value, &len) != 0) return false;
#endif
  return value != 0;
}

// Gives the port in host byte order, so it compares directly with the port that conx_get_addr
// writes.
uint16_t LocalPort(int sock) {
  sockaddr_in a{};
#ifdef _WIN32
  int len = sizeof a;
  getsockname(static_cast<SOCKET>(sock), reinterpret_cast<sockaddr*>(&a), &len);
#else
  socklen_t len = sizeof a;
  getsockname(sock, reinterpret_cast<sockaddr*>(&a), &len);
#endif
  return ntohs(a.sin_port);
}

// Calls conx_conn every 5 ms until it gives 0 or the time runs out.
bool ConnectWithin(int handle, int ms) {
  return WaitFor([&] { return conx_conn(handle) == 0; }, ms);
}

// Up to `size` bytes that arrive on a socket within the time limit, read with osbase.
std::string RecvText(int sock, size_t size, int ms = kWaitMs) {
  std::string out;
  const int64_t end = NowMs() + ms;
  // Waits in slices of 50 ms so that the deadline is checked again between them. Only a sys_Select
  // result of 0 leads to a receive; any other result just starts the next slice.
  while (out.size() < size && NowMs() < end) {
    if (sys_Select(&sock, 1, 50) != 0) continue;
    char buf[256];
    // Asks for no more than is still missing, so bytes beyond `size` stay in the socket for a
    // later call. With size 5 and 2 bytes already here, this asks for 3.
    int want = static_cast<int>(std::min(sizeof buf, size - out.size()));
    int n = sys_Recv(sock, buf, want);
    // An end of stream or an error stops the loop early. The caller gets the part that arrived,
    // and its comparison with the full text then fails.
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

// Makes a single send call and counts a short send as failure, which suits the few bytes these
// tests send.
bool SendText(int sock, const std::string& text) {
  return sys_Send(sock, text.data(), static_cast<int>(text.size())) ==
         static_cast<int>(text.size());
}

std::string PeerText(RawSocket& peer, size_t size) {
  std::vector<uint8_t> got = peer.Recv(size, kWaitMs);
  return std::string(got.begin(), got.end());
}

// A server handle whose peer has been accepted, with its socket taken.
struct Accepted {
  // Both stay -1 when AcceptVia gives up at any step, so callers need only check that sock is at
  // least 0.
  int handle = -1;
  int sock = -1;
};

TEST(ConxClient, ConnectsToListenerWithNoDelay) {
  RawListener listener;
  ASSERT_TRUE(listener.valid());
  int h = conx_client("127.0.0.1", listener.port(), 0, 0);
  ASSERT_GT(h, 0);
  EXPECT_EQ(conx_status(h), 0);
  // No socket can be taken before the connection is up. The status of 0 marks a live handle
  // without a peer, whereas a closed handle reports -1.
  EXPECT_EQ(conx_get_socket(h), -1);
  ASSERT_TRUE(ConnectWithin(h, kWaitMs));
  EXPECT_EQ(conx_status(h), 1);
  RawSocket peer = listener.Accept(kWaitMs);
  ASSERT_TRUE(peer.valid());

  int sock = conx_get_socket(h);
  ASSERT_GE(sock, 0);
  EXPECT_TRUE(HasNoDelay(sock));
  char ip[16];
  uint16_t port = 0;
  ASSERT_EQ(conx_get_addr(h, ip, &port), 0);
  EXPECT_STREQ(ip, "127.0.0.1");
  // For a client handle the reported address is the remote end, so the port is the listener's and
  // not the client's own.
  EXPECT_EQ(port, listener.port());

  ASSERT_TRUE(SendText(sock, "ping"));
  EXPECT_EQ(PeerText(peer, 4), "ping");
  ASSERT_TRUE(peer.Send("pong", 4));
  EXPECT_EQ(RecvText(sock, 4), "pong");
  conx_close(h);
}

TEST(ConxClient, HandsOutBlockingSocket) {
  RawListener listener;
  int h = conx_client("127.0.0.1", listener.port(), 0, 0);
  ASSERT_TRUE(ConnectWithin(h, kWaitMs));
  RawSocket peer = listener.Accept(kWaitMs);
  ASSERT_TRUE(peer.valid());
  int sock = conx_get_socket(h);
  // A non-blocking socket would make this receive fail at once instead of waiting for the bytes.
  std::thread later([&] {
    // The delay gives the receive below time to start before any byte has been sent.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    peer.Send("late", 4);
  });
  char buf[8] = {};
  int n = sys_Recv(sock, buf, 4);
  // Joined before the assertions: a failing ASSERT returns from the test, and destroying a
  // std::thread that is still joinable terminates the program.
  later.join();
  ASSERT_GT(n, 0);
  // TCP may deliver fewer than 4 bytes at once, so only the part received is compared: with n = 2,
  // "la" against "la".
  EXPECT_EQ(std::string(buf, static_cast<size_t>(n)), std::string("late", static_cast<size_t>(n)));
  conx_close(h);
}

TEST(ConxClient, ReconnectsOnceItsSocketWasTaken) {
  RawListener listener;
  int h = conx_client("127.0.0.1", listener.port(), 0, 0);
  ASSERT_TRUE(ConnectWithin(h, kWaitMs));
  RawSocket first = listener.Accept(kWaitMs);
  ASSERT_TRUE(first.valid());
  // Until the socket is taken the connection stands, however often the worker asks.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(conx_conn(h), 0);
  ASSERT_GE(conx_get_socket(h), 0);

  // The next conx_conn counts the taken connection as lost: it closes it and connects again.
  ASSERT_TRUE(ConnectWithin(h, kWaitMs));
  // The old peer sees the close although the test never closed the socket it took. The handle
  // still owns a socket it has handed out, so the taker must not go on using it after the next
  // conx_conn.
  EXPECT_TRUE(first.WaitClosed(kWaitMs));
  RawSocket second = listener.Accept(kWaitMs);
  ASSERT_TRUE(second.valid());
  int sock = conx_get_socket(h);
  ASSERT_TRUE(SendText(sock, "again"));
  EXPECT_EQ(PeerText(second, 5), "again");
  conx_close(h);
}

TEST(ConxClient, KeepsTryingUntilSomeoneListens) {
  uint16_t port = FreeTcpPort();
  int h = conx_client("127.0.0.1", port, 0, 0);
  ASSERT_GT(h, 0);
  for (int i = 0; i < 20; ++i) {
    int64_t start = NowMs();
    EXPECT_NE(conx_conn(h), 0);
    // A worker calls every 50 ms; one call must come back well within that, even on a slow box.
    EXPECT_LT(NowMs() - start, 1000);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // The listener opens on the port that refused until now, and the same handle must reach it:
  // failed attempts do not use a handle up.
  RawListener listener(port);
  ASSERT_TRUE(listener.valid());
  ASSERT_TRUE(ConnectWithin(h, kWaitMs));
  RawSocket peer = listener.Accept(kWaitMs);
  ASSERT_TRUE(peer.valid());
  ASSERT_TRUE(SendText(conx_get_socket(h), "up"));
  EXPECT_EQ(PeerText(peer, 2), "up");
  conx_close(h);
}

// Gives each test its own free port and closes the handles made through Server() at the end, also
// when an ASSERT has left the test early.
class ConxServer : public ::testing::Test {
 protected:
  void TearDown() override {
    for (int h : handles_) conx_close(h);
  }
  int Server() {
    int h = conx_server("127.0.0.1", port_, 0, 0);
    // A refused request gives -1 and is not kept, so TearDown closes only real handles.
    if (h > 0) handles_.push_back(h);
    return h;
  }
  // Waits for conx_status to report the peer, then checks that conx_conn gives 0 at once.
  Accepted AcceptVia(int h) {
    Accepted a;
    if (!WaitFor([&] { return conx_status(h) == 1; }, kWaitMs)) return a;
    if (conx_conn(h) != 0) return a;
    a.handle = h;
    // Taking the socket has an effect on the handle: from here on its next conx_conn treats this
    // peer as lost and looks for another one.
    a.sock = conx_get_socket(h);
    return a;
  }

  uint16_t port_ = FreeTcpPort();
  std::vector<int> handles_;
};

TEST_F(ConxServer, AcceptsPeerAndReportsItsAddress) {
  int h = Server();
  ASSERT_GT(h, 0);
  EXPECT_EQ(conx_status(h), 0);
  char ip[16];
  uint16_t port = 0;
  EXPECT_EQ(conx_get_addr(h, ip, &port), -1);

  RawSocket peer;
  ASSERT_TRUE(peer.Connect(port_));
  Accepted a = AcceptVia(h);
  ASSERT_GE(a.sock, 0);
  EXPECT_TRUE(HasNoDelay(a.sock));
  ASSERT_EQ(conx_get_addr(h, ip, &port), 0);
  EXPECT_STREQ(ip, "127.0.0.1");
  // A server handle reports the remote end too, so its port is the one the peer sends from, not
  // port_.
  EXPECT_EQ(port, peer.LocalPort());

  ASSERT_TRUE(peer.Send("hello", 5));
  EXPECT_EQ(RecvText(a.sock, 5), "hello");
  ASSERT_TRUE(SendText(a.sock, "world"));
  EXPECT_EQ(PeerText(peer, 5), "world");
}

TEST_F(ConxServer, ReportsWhichLoopbackAddressThePeerCameFrom) {
  int h = Server();
  ASSERT_GT(h, 0);
  RawSocket peer;
  ASSERT_TRUE(peer.ConnectFrom("127.0.0.2", port_));
  ASSERT_GE(AcceptVia(h).sock, 0);
  char ip[16];
  uint16_t port = 0;
  ASSERT_EQ(conx_get_addr(h, ip, &port), 0);
  EXPECT_STREQ(ip, "127.0.0.2");
  EXPECT_EQ(port, peer.LocalPort());
}

TEST_F(ConxServer, AcceptsThroughConnAlone) {
  int h = Server();
  ASSERT_GT(h, 0);
  // Without a peer the call reports failure. No conx_status call follows in this test, so
  // conx_conn has to do the accepting itself.
  EXPECT_NE(conx_conn(h), 0);
  RawSocket peer;
  ASSERT_TRUE(peer.Connect(port_));
  ASSERT_TRUE(ConnectWithin(h, kWaitMs));
  int sock = conx_get_socket(h);
  ASSERT_TRUE(peer.Send("x", 1));
  EXPECT_EQ(RecvText(sock, 1), "x");
}

TEST_F(ConxServer, AddressInUseUntilHolderHasAccepted) {
  int a = Server();
  ASSERT_GT(a, 0);
  EXPECT_EQ(Server(), -1);  // a holder still waiting for its peer keeps its socket
  RawSocket peer;
  ASSERT_TRUE(peer.Connect(port_));
  ASSERT_GE(AcceptVia(a).sock, 0);
  // Once the holder has its peer, a second handle for the same address is granted while the first
  // is still open.
  EXPECT_GT(Server(), 0);
}

TEST_F(ConxServer, ClosingHolderFreesTheAddress) {
  // Made without Server() because the test closes it itself; otherwise TearDown would close the
  // same handle again.
  int a = conx_server("127.0.0.1", port_, 0, 0);
  ASSERT_GT(a, 0);
  EXPECT_FALSE(RawListener(port_).valid());
  conx_close(a);
  // The temporary listener is gone at the end of this statement, so the port is free again for the
  // Server() call that follows.
  EXPECT_TRUE(RawListener(port_).valid());
  EXPECT_GT(Server(), 0);
}

TEST_F(ConxServer, ListeningSocketPassesOnWithItsBacklog) {
  int a = Server();
  ASSERT_GT(a, 0);
  RawSocket peer1, peer2, peer3;
  ASSERT_TRUE(peer1.Connect(port_));
  Accepted first = AcceptVia(a);
  ASSERT_GE(first.sock, 0);

  // Peer 2 arrives while nobody polls: it waits in the backlog of the listening socket.
  ASSERT_TRUE(peer2.Connect(port_));
  ASSERT_TRUE(peer2.Send("two", 3));
  // B is made only after peer 2 has connected and sent its bytes. Receiving "two" through B shows
  // that the waiting connection survived the change of holder.
  int b = Server();
  ASSERT_GT(b, 0);
  Accepted second = AcceptVia(b);
  ASSERT_GE(second.sock, 0);
  EXPECT_EQ(RecvText(second.sock, 3), "two");

  // A lost its peer; its socket passed on, so a waiting peer 3 is never A's.
  peer1.Close();
  ASSERT_TRUE(peer3.Connect(port_));
  ASSERT_TRUE(peer3.Send("three", 5));
  // Forty rounds of 5 ms give A about 200 ms in which it could wrongly pick up peer 3.
  for (int i = 0; i < 40; ++i) {
    ASSERT_NE(conx_conn(a), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // A is still a valid handle, only without a peer; -1 would mean that it was closed.
  EXPECT_EQ(conx_status(a), 0);
  int c = Server();
  ASSERT_GT(c, 0);
  Accepted third = AcceptVia(c);
  ASSERT_GE(third.sock, 0);
  EXPECT_EQ(RecvText(third.sock, 5), "three");
}

TEST_F(ConxServer, HandoverLeavesPreviousHolderWithoutPeers) {
  int a = Server();
  RawSocket peer1, peer2;
  ASSERT_TRUE(peer1.Connect(port_));
  ASSERT_GE(AcceptVia(a).sock, 0);
  int b = Server();
  ASSERT_GT(b, 0);
  // B has not accepted, so the address is B's alone: neither A nor a new handle can have it.
  EXPECT_EQ(Server(), -1);
  ASSERT_TRUE(peer2.Connect(port_));
  // Peer 2 is already waiting while A polls for about 100 ms. A must not get it, and B must still
  // find it afterwards.
  for (int i = 0; i < 20; ++i) {
    ASSERT_NE(conx_conn(a), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_GE(AcceptVia(b).sock, 0);
}

// No second handle asks for the address here, so the listening socket stays with h and the same
// handle can accept again after a loss.
TEST_F(ConxServer, StandaloneServerTakesNextPeerAfterLoss) {
  int h = Server();
  ASSERT_GT(h, 0);
  RawSocket peer1;
  ASSERT_TRUE(peer1.Connect(port_));
  ASSERT_TRUE(ConnectWithin(h, kWaitMs));
  ASSERT_GE(conx_get_socket(h), 0);
  peer1.Close();

  RawSocket peer2;
  ASSERT_TRUE(peer2.Connect(port_));
  ASSERT_TRUE(peer2.Send("next", 4));
  ASSERT_TRUE(ConnectWithin(h, kWaitMs));
  int sock = conx_get_socket(h);
  EXPECT_EQ(RecvText(sock, 4), "next");
  char ip[16];
  uint16_t port = 0;
  ASSERT_EQ(conx_get_addr(h, ip, &port), 0);
  // The address must follow the new connection; a value left over from peer 1 would show the wrong
  // port.
  EXPECT_EQ(port, peer2.LocalPort());
}

TEST_F(ConxServer, ClientAndServerHandlesMeet) {
  int s = Server();
  ASSERT_GT(s, 0);
  int c = conx_client("127.0.0.1", port_, 0, 0);
  ASSERT_GT(c, 0);
  handles_.push_back(c);
  // One thread drives both ends in turn, and the server is polled only in rounds where the client
  // reports success. Neither socket is taken until both are up, since a client whose socket was
  // taken would drop the connection and connect anew on its next call.
  bool up = WaitFor([&] { return conx_conn(c) == 0 && conx_conn(s) == 0; }, kWaitMs);
  ASSERT_TRUE(up);
  int cs = conx_get_socket(c);
  int ss = conx_get_socket(s);
  ASSERT_TRUE(SendText(cs, "abc"));
  EXPECT_EQ(RecvText(ss, 3), "abc");
  char ip[16];
  uint16_t port = 0;
  ASSERT_EQ(conx_get_addr(s, ip, &port), 0);
  EXPECT_EQ(port, LocalPort(cs));
}

TEST(ConxArguments, InvalidAddressesAreRefused) {
  // Accepted is only a plain dotted address of four decimal parts. The list covers missing, extra
  // and empty parts, values above 255, signs, letters, leading zeros, spaces and an attached port.
  const char* bad[] = {nullptr,    "",         "1.2.3",      "1.2.3.4.5",   "256.0.0.1",
                       "1.2.3.-4", "a.b.c.d",  "01.2.3.4",   "1.2.3.4 ",    " 1.2.3.4",
                       "1..2.3",   "1.2.3.4.", "1234.1.1.1", "127.0.0.1:80"};
  uint16_t port = FreeTcpPort();
  for (const char* ip : bad) {
    SCOPED_TRACE(ip ? ip : "(null)");
    EXPECT_EQ(conx_client(ip, port, 0, 0), -1);
    EXPECT_EQ(conx_server(ip, port, 0, 0), -1);
  }
  EXPECT_EQ(conx_client("127.0.0.1", 0, 0, 0), -1);
  // The last two arguments must both be 0. Each is set to 1 on its own, so that neither check can
  // hide behind the other.
  EXPECT_EQ(conx_client("127.0.0.1", port, 1, 0), -1);
  EXPECT_EQ(conx_client("127.0.0.1", port, 0, 1), -1);
  EXPECT_EQ(conx_server("127.0.0.1", port, 1, 0), -1);
  EXPECT_EQ(conx_server("127.0.0.1", port, 0, 1), -1);
}

TEST(ConxArguments, BogusHandlesAreHarmless) {
  int h = conx_client("127.0.0.1", FreeTcpPort(), 0, 0);
  ASSERT_GT(h, 0);
  conx_close(h);
  // Zero, negative numbers, a handle that was valid until just now, and the largest int. No handle
  // is created during the loop, so h cannot become valid again meanwhile.
  const int bogus[] = {0, -1, -1000, h, 0x7fffffff};
  char ip[16];
  uint16_t port;
  for (int b : bogus) {
    SCOPED_TRACE(b);
    EXPECT_EQ(conx_status(b), -1);
    EXPECT_NE(conx_conn(b), 0);
    EXPECT_EQ(conx_get_socket(b), -1);
    EXPECT_EQ(conx_get_addr(b, ip, &port), -1);
    // For h this is a second close, which must be as harmless as closing a number that was never
    // handed out.
    conx_close(b);
  }
  int live = conx_client("127.0.0.1", FreeTcpPort(), 0, 0);
  EXPECT_EQ(conx_get_addr(live, nullptr, &port), -1);
  EXPECT_EQ(conx_get_addr(live, ip, nullptr), -1);
  EXPECT_EQ(conx_status(live), 0);  // closing other handles left this one alone
  conx_close(live);
}

TEST(ConxThreads, HandlesComeAndGoFromManyThreads) {
  RawListener listener;
  ASSERT_TRUE(listener.valid());
  std::atomic<bool> stop{false};
  std::thread acceptor([&] {
    std::vector<RawSocket> peers;
    while (!stop.load()) {
      // The short limit lets the loop look at `stop` again even when nobody connects.
      RawSocket s = listener.Accept(20);
      if (s.valid()) peers.push_back(std::move(s));
      // Limits the open sockets: at 65 held peers the oldest 32 are closed and 33 remain.
      if (peers.size() > 64) peers.erase(peers.begin(), peers.begin() + 32);
    }
  });
  std::atomic<int> connected{0};
  std::vector<std::thread> workers;
  for (int t = 0; t < 4; ++t) {
    workers.emplace_back([&] {
      for (int i = 0; i < 25; ++i) {
        int h = conx_client("127.0.0.1", listener.port(), 0, 0);
        if (ConnectWithin(h, kWaitMs) && conx_get_socket(h) >= 0) ++connected;
        conx_close(h);
      }
    });
  }
  // Servers made and closed meanwhile on other addresses share the same table.
  workers.emplace_back([&] {
    for (int i = 0; i < 25; ++i) conx_close(conx_server("127.0.0.1", 0, 0, 0));
  });
  // The workers finish before the acceptor is told to stop, so someone accepts for as long as
  // clients connect.
  for (auto& w : workers) w.join();
  stop = true;
  acceptor.join();
  // Four workers with 25 clients each make 100, so a single failed connection or untaken socket
  // shows.
  EXPECT_EQ(connected.load(), 100);
}

TEST(ConxThreads, CloseFromAnotherThreadWhileDriven) {
  // All rounds use the same port, so a listening socket left behind by one round would make
  // conx_server fail in the next.
  uint16_t port = FreeTcpPort();
  for (int round = 0; round < 10; ++round) {
    int h = conx_server("127.0.0.1", port, 0, 0);
    ASSERT_GT(h, 0);
    std::atomic<bool> closed{false};
    std::thread worker([&] {
      for (int i = 0; i < 2000 && !closed.load(); ++i) conx_conn(h);
      EXPECT_NE(conx_conn(h), 0);
      EXPECT_EQ(conx_status(h), -1);
    });
    // Gives the worker time to get into its calls, so that the close can land between or during
    // them.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    conx_close(h);
    closed = true;
    // The worker uses h and closed by reference, so it has to end before the round does.
    worker.join();
    // The listening socket closed with the handle, so the address is free again at once.
    EXPECT_TRUE(RawListener(port).valid());
  }
}

}  // namespace
