// osbase: TCP and UDP sockets (posix_socket.cc / win_socket.cc).
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "osbase.h"
#include "osbase_fixtures.h"
#include "test_support.h"

using testsupport::NowMs;
using testsupport::RawListener;
using testsupport::RawSocket;
using namespace osbase_test;  // NOLINT: the fixtures of these tests

namespace {

// ---- TCP sockets -------------------------------------------------------------------------------

// A connected loopback pair: `ours` is driven through osbase, `peer` through the raw fixture.
struct TcpPair {
  RawListener listener;
  RawSocket ours;
  RawSocket peer;
  // Connecting first and accepting afterwards works on one thread because the kernel completes the
  // handshake for a listening socket. Call it once, before using either end; on false the pair is
  // not usable.
  bool Open() {
    if (!listener.valid() || !ours.Connect(listener.port())) return false;
    peer = listener.Accept();
    return peer.valid();
  }
};

TEST(TcpSocket, SendAndRecvCarryBytesBothWays) {
  TcpPair pair;
  ASSERT_TRUE(pair.Open());
  const std::string out = "hello, peer";
  EXPECT_EQ(sys_Send(pair.ours.fd(), out.data(), static_cast<int>(out.size())),
            static_cast<int>(out.size()));
  const std::vector<uint8_t> got = pair.peer.Recv(out.size());
  EXPECT_EQ(std::string(got.begin(), got.end()), out);

  const std::string in = "and back again";
  ASSERT_TRUE(pair.peer.Send(in.data(), in.size()));
  std::string received;
  char buf[64];
  // TCP keeps no message boundaries, so the reply may arrive in pieces and is gathered until
  // complete. Every call must yield at least one byte, and the round limit bounds the loop.
  for (int i = 0; i < 100 && received.size() < in.size(); ++i) {
    const int n = sys_Recv(pair.ours.fd(), buf, sizeof buf);
    ASSERT_GT(n, 0);
    received.append(buf, static_cast<size_t>(n));
  }
  EXPECT_EQ(received, in);
}

TEST(TcpSocket, SendOfALargeBufferLoopsUntilEveryByteIsOut) {
  TcpPair pair;
  ASSERT_TRUE(pair.Open());
  constexpr size_t kSize = 8 << 20;  // far beyond the socket buffers: many partial sends
  std::vector<uint8_t> data(kSize);
  // The product repeats every 256 bytes, and the shifted term moves the pattern on by one every
  // 4096: byte 0 is 0, byte 4096 is 1. A lost, repeated or swapped block therefore shows up in the
  // comparison.
  for (size_t i = 0; i < kSize; ++i) data[i] = static_cast<uint8_t>(i * 131 + (i >> 12));
  std::vector<uint8_t> got;
  // The peer has to drain its end while the send is in progress. On a single thread the send would
  // wait for buffer space that nobody frees.
  std::thread reader([&] { got = pair.peer.Recv(kSize, 60000); });
  EXPECT_EQ(sys_Send(pair.ours.fd(), data.data(), static_cast<int>(kSize)),
            static_cast<int>(kSize));
  // The join must come before the comparison, as the reader thread writes the received bytes
  // without a lock.
  reader.join();
  EXPECT_TRUE(got == data);
}

TEST(TcpSocket, RecvReportsCloseAndResetAsNotConnected) {
  struct Case {
    const char* name;
    bool peer_leaves_data_unread;  // closing with unread data resets the connection
  };
  for (const Case& c : {Case{"orderly close", false}, Case{"reset", true}}) {
    SCOPED_TRACE(c.name);
    TcpPair pair;
    ASSERT_TRUE(pair.Open());
    if (c.peer_leaves_data_unread) {
      ASSERT_EQ(sys_Send(pair.ours.fd(), "unread", 6), 6);
      sys_Sleep(50);  // let the bytes reach the peer before it closes
    }
    pair.peer.Close();
    char buf[16];
    // Both endings must give the same code, so a caller needs no separate case for a reset, and an
    // orderly close is not reported as a read of 0 bytes.
    EXPECT_EQ(sys_Recv(pair.ours.fd(), buf, sizeof buf), ERR_NOT_CONNECTED);
  }
}

TEST(TcpSocket, SendAfterPeerCloseGivesNotConnectedWithoutASignal) {
  TcpPair pair;
  ASSERT_TRUE(pair.Open());
  pair.peer.Close();
  // The first sends may still be taken by the local stack; the peer's reset then fails the next.
  // A SIGPIPE would end the whole test process here.
  std::vector<char> chunk(64 * 1024, 'x');
  int rc = 0;
  // Each round must either take the whole 65536 bytes or report the lost connection; a partial
  // count fails the test. The pauses give the reset time to arrive and add up to about two seconds
  // at most.
  for (int i = 0; i < 200 && rc != ERR_NOT_CONNECTED; ++i) {
    rc = sys_Send(pair.ours.fd(), chunk.data(), static_cast<int>(chunk.size()));
    if (rc != ERR_NOT_CONNECTED) {
      ASSERT_EQ(rc, static_cast<int>(chunk.size()));
      sys_Sleep(10);
    }
  }
  EXPECT_EQ(rc, ERR_NOT_CONNECTED);
}

TEST(TcpSocket, SelectWaitsForDataOrCloseAndTimesOut) {
  TcpPair quiet, busy;
  ASSERT_TRUE(quiet.Open());
  ASSERT_TRUE(busy.Open());
  const int both[] = {quiet.ours.fd(), busy.ours.fd()};

  const int64_t start = NowMs();
  EXPECT_EQ(sys_Select(both, 2, 150), OSBASE_SELECT_TIMEOUT);
  const int64_t took = NowMs() - start;
  // The lower bound is looser than the 150 ms asked for, to allow for coarse timers, yet still
  // shows that the call waited.
  EXPECT_GE(took, 100);
  EXPECT_LT(took, kLongMs);

  ASSERT_TRUE(busy.peer.Send("!", 1));
  // A result of 0 says that at least one socket is readable, not which one. Reading the single
  // byte below empties the busy socket, so the next call has to time out again.
  EXPECT_EQ(sys_Select(both, 2, kLongMs), 0);
  char c = 0;
  EXPECT_EQ(sys_Recv(busy.ours.fd(), &c, 1), 1);
  EXPECT_EQ(sys_Select(both, 2, 50), OSBASE_SELECT_TIMEOUT) << "nothing left to read";

  quiet.peer.Close();
  EXPECT_EQ(sys_Select(both, 2, kLongMs), 0) << "a closed connection is readable";
  EXPECT_EQ(sys_Recv(quiet.ours.fd(), &c, 1), ERR_NOT_CONNECTED);

  // A null array or a count of zero is an error even with a zero timeout, and is not reported as a
  // timeout.
  EXPECT_EQ(sys_Select(nullptr, 1, 0), ERR_FAILED);
  EXPECT_EQ(sys_Select(both, 0, 0), ERR_FAILED);
}

// ---- UDP sockets -------------------------------------------------------------------------------

// Binds `sock` to a port that was free a moment ago, trying again if another test took it.
bool BindFreePort(int sock, const char* ip, uint16_t* port) {
  // The port is only a candidate, and the bind decides whether it can be had. The output is
  // written on success alone, so after 50 failed attempts the caller's value is unchanged.
  for (int attempt = 0; attempt < 50; ++attempt) {
    const uint16_t p = testsupport::FreeTcpPort();
    if (p != 0 && sys_Bind(sock, ip, p) == 0) {
      *port = p;
      return true;
    }
  }
  return false;
}

// Owns one socket for a scope and cannot be copied, so two objects never close the same one.
// Creation can fail, so tests check the number before relying on it.
struct Udp {
  Udp() : sock(sys_Socket(2, 2, 0)) {}
  ~Udp() { sys_CloseSocket(sock); }
  Udp(const Udp&) = delete;
  Udp& operator=(const Udp&) = delete;
  int sock;
};

TEST(UdpSocket, DatagramRoundTripReportsTheSender) {
  Udp receiver, sender;
  ASSERT_GE(receiver.sock, 0);
  ASSERT_GE(sender.sock, 0);
  uint16_t rport = 0, sport = 0;
  ASSERT_TRUE(BindFreePort(receiver.sock, "127.0.0.1", &rport));
  // The sender is bound explicitly so that its port is known and can be compared with the one the
  // receiver reports.
  ASSERT_TRUE(BindFreePort(sender.sock, "127.0.0.1", &sport));

  ASSERT_EQ(sys_SendTo(sender.sock, "127.0.0.1", rport, "ping", 4), 4);
  const int one[] = {receiver.sock};
  ASSERT_EQ(sys_Select(one, 1, kLongMs), 0);
  char buf[32] = {};
  char ip[16];
  std::memset(ip, 'z', sizeof ip);
  uint16_t from = 0;
  ASSERT_EQ(sys_RecvFrom(receiver.sock, buf, sizeof buf, ip, &from), 4);
  EXPECT_EQ(std::string(buf, 4), "ping");
  EXPECT_STREQ(ip, "127.0.0.1");
  EXPECT_EQ(from, sport);

  // A datagram longer than the buffer: the start arrives, the rest is dropped, the next is whole.
  ASSERT_EQ(sys_SendTo(sender.sock, "127.0.0.1", rport, "0123456789", 10), 10);
  // Both datagrams are sent before either is read, so leftover bytes of the first would turn up in
  // place of the second.
  ASSERT_EQ(sys_SendTo(sender.sock, "127.0.0.1", rport, "ok", 2), 2);
  ASSERT_EQ(sys_Select(one, 1, kLongMs), 0);
  char small[4];
  ASSERT_EQ(sys_RecvFrom(receiver.sock, small, sizeof small, ip, &from), 4);
  EXPECT_EQ(std::string(small, 4), "0123");
  ASSERT_EQ(sys_Select(one, 1, kLongMs), 0);
  // The sender's address and port are optional outputs; null for both still delivers the data.
  ASSERT_EQ(sys_RecvFrom(receiver.sock, buf, sizeof buf, nullptr, nullptr), 2);
  EXPECT_EQ(std::string(buf, 2), "ok");
}

TEST(UdpSocket, BindIsExclusive) {
  Udp first;
  ASSERT_GE(first.sock, 0);
  uint16_t port = 0;
  ASSERT_TRUE(BindFreePort(first.sock, "127.0.0.1", &port));
  for (const char* ip : {"127.0.0.1", "0", "", static_cast<const char*>(nullptr)}) {
    SCOPED_TRACE(ip ? ip : "(null)");
    // A new socket for each address, so that no attempt is affected by an earlier one.
    Udp second;
    ASSERT_GE(second.sock, 0);
    EXPECT_EQ(sys_Bind(second.sock, ip, port), ERR_FAILED);
  }
  // The port itself is usable: once the first socket lets go, another takes it.
  sys_CloseSocket(first.sock);
  // Keeps the destructor from closing the old number a second time, when the system may already
  // have given it to another socket.
  first.sock = -1;
  Udp third;
  EXPECT_EQ(sys_Bind(third.sock, "127.0.0.1", port), 0);
}

TEST(UdpSocket, RejectsBadArguments) {
  EXPECT_EQ(sys_Socket(99, 2, 0), -1);
  EXPECT_EQ(sys_Socket(2, 7, 0), -1);
  Udp u;
  ASSERT_GE(u.sock, 0);
  // Addresses must be strict dotted quads: too few parts, a part above 255, a host name and a
  // leading blank are each refused, for binding and sending alike.
  for (const char* ip : {"1.2.3", "256.0.0.1", "localhost", " 127.0.0.1"}) {
    SCOPED_TRACE(ip);
    EXPECT_EQ(sys_Bind(u.sock, ip, 0), ERR_FAILED);
    EXPECT_EQ(sys_SendTo(u.sock, ip, 9, "x", 1), ERR_FAILED);
  }
  // The port is checked as a full int. Cut to 16 bits, 65536 would become 0 and -1 would become
  // 65535, both of which could bind.
  EXPECT_EQ(sys_Bind(u.sock, "127.0.0.1", 65536), ERR_FAILED);
  EXPECT_EQ(sys_Bind(u.sock, "127.0.0.1", -1), ERR_FAILED);
  EXPECT_EQ(sys_SendTo(u.sock, nullptr, 9, "x", 1), ERR_FAILED) << "no address to send to";
  // Closing -1 must simply return; the Udp destructor does just that when no socket could be
  // created.
  sys_CloseSocket(-1);
}

}  // namespace
