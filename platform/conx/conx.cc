// conx's handle table, its connection state machine and the process-wide listening sockets.
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <utility>

#include "conx.h"
#include "conx_os.h"
#include "ipv4_text.h"
#include "rpcwire.h"

namespace conx {
namespace {

// How long one conx_conn may wait for a connect to finish or a peer to arrive. A channel's worker
// calls it every 50 ms and must stay responsive to being stopped in between.
constexpr int kConnWaitMs = 3;

using Addr = std::pair<uint32_t, uint16_t>;  // ip, port in host order

// A listening socket, owned by the handle that holds it. A step of conx_conn keeps its own
// reference while it waits, so the socket is closed when the last one lets go and a waiting
// thread never sees its number reused.
struct Listener {
  Listener(int s, Addr a) : sock(s), addr(a) {}
  ~Listener() { CloseSocket(sock); }
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  const int sock;
  const Addr addr;
};

struct Conn {
  Conn(int i, bool c, Addr a) : id(i), client(c), addr(a) {}

  const int id;
  const bool client;
  const Addr addr;  // where a client connects, where a server listens

  // Serialises the work on this handle with conx_close from another thread. Taken before the
  // table lock, never while holding it.
  std::mutex mu;
  bool closed = false;      // guarded by mu
  int sock = kNoSocket;     // guarded by mu: the current connection
  bool taken = false;       // guarded by mu: conx_get_socket handed sock out
  int pending = kNoSocket;  // guarded by mu: a client's connect in progress
  Addr peer{0, 0};          // guarded by mu

  // Guarded by the table lock, because conx_server of another handle reads and changes them.
  std::shared_ptr<Listener> listener;  // null for clients and once the socket has passed on
  bool accepted = false;               // this handle has accepted a peer at least once
};

// All handles and listening sockets. The object is never destroyed: channel threads may still
// call in while the process exits.
struct Table {
  std::mutex mu;
  std::map<int, std::shared_ptr<Conn>> conns;  // guarded by mu
  std::map<Addr, int> holders;  // guarded by mu: the handle that holds each listening socket
  int next_id = 1;              // guarded by mu
};

Table& table() {
  static Table* t = new Table;
  return *t;
}

// The dotted IPv4 rule of ipv4_text.h, the same as osbase's chk_ipaddress.
bool ParseIp(const char* text, uint32_t* ip) {
  return platform_text::ParseIpv4(text, ip);
}

// Caller holds the table lock.
int NewId(Table& t) {
  for (;;) {
    int id = t.next_id;
    t.next_id = t.next_id == INT32_MAX ? 1 : t.next_id + 1;
    if (t.conns.find(id) == t.conns.end()) return id;
  }
}

std::shared_ptr<Conn> Find(int handle) {
  if (handle <= 0) return nullptr;
  Table& t = table();
  std::lock_guard<std::mutex> lock(t.mu);
  auto it = t.conns.find(handle);
  return it == t.conns.end() ? nullptr : it->second;
}

// Makes `sock` the handle's connection, or closes it when it is unusable. Caller holds c.mu.
bool Adopt(Conn& c, int sock) {
  Addr peer;
  if (!PrepareConnected(sock) || !PeerAddress(sock, &peer.first, &peer.second)) {
    CloseSocket(sock);
    return false;
  }
  c.sock = sock;
  c.taken = false;
  c.peer = peer;
  return true;
}

// Drives a client's connect by one step that waits at most wait_ms. Caller holds c.mu.
bool Dial(Conn& c, int wait_ms) {
  if (c.pending == kNoSocket) {
    switch (StartConnect(c.addr.first, c.addr.second, &c.pending)) {
      case Connect::kFailed:
        return false;
      case Connect::kDone: {
        int sock = std::exchange(c.pending, kNoSocket);
        return Adopt(c, sock);
      }
      case Connect::kPending:
        break;
    }
  }
  switch (PollConnect(c.pending, wait_ms)) {
    case Connect::kPending:
      return false;
    case Connect::kFailed:
      // Start afresh on the next call: a refused attempt never turns into a connection.
      CloseSocket(std::exchange(c.pending, kNoSocket));
      return false;
    case Connect::kDone:
      break;
  }
  int sock = std::exchange(c.pending, kNoSocket);
  return Adopt(c, sock);
}

// Accepts a waiting peer on the listening socket the handle holds. Caller holds c.mu.
bool TakePeer(Conn& c, int wait_ms) {
  Table& t = table();
  std::shared_ptr<Listener> l;
  {
    std::lock_guard<std::mutex> lock(t.mu);
    l = c.listener;
  }
  if (!l || !WaitReadable(l->sock, wait_ms)) return false;
  int sock;
  {
    // Accepting under the table lock makes a hand-over atomic: once conx_server has given the
    // socket to another handle, this one cannot take a single peer more from it.
    std::lock_guard<std::mutex> lock(t.mu);
    if (c.listener != l) return false;
    sock = AcceptPeer(l->sock);
    if (sock == kNoSocket) return false;
    c.accepted = true;
  }
  return Adopt(c, sock);
}

void DropConnection(Conn& c) {
  CloseSocket(std::exchange(c.sock, kNoSocket));
  c.taken = false;
}

int MakeServer(uint32_t ip, uint16_t port) {
  Table& t = table();
  std::lock_guard<std::mutex> lock(t.mu);
  if (port != 0) {
    auto h = t.holders.find(Addr(ip, port));
    if (h != t.holders.end()) {
      auto holder = t.conns.find(h->second);
      if (holder == t.conns.end()) return -1;  // cannot happen: closing a holder unregisters
      if (!holder->second->accepted) return -1;
      // The holder has its peer: the socket, with the peers waiting in its backlog, moves on.
      int id = NewId(t);
      auto c = std::make_shared<Conn>(id, false, Addr(ip, port));
      t.conns.emplace(id, c);  // first: should it run out of memory, nothing has moved yet
      c->listener = std::move(holder->second->listener);
      h->second = id;
      return id;
    }
  }
  uint16_t bound = 0;
  int sock = OpenListener(ip, port, &bound);
  if (sock == kNoSocket) return -1;
  Addr addr(ip, bound);
  std::shared_ptr<Listener> listener;
  try {
    listener = std::make_shared<Listener>(sock, addr);
  } catch (const std::bad_alloc&) {
    CloseSocket(sock);
    throw;
  }
  // From here the listener owns the socket: whatever fails below closes it with the listener.
  int id = NewId(t);
  auto c = std::make_shared<Conn>(id, false, addr);
  c->listener = std::move(listener);
  t.conns.emplace(id, c);
  try {
    t.holders[addr] = id;
  } catch (const std::bad_alloc&) {
    t.conns.erase(id);
    throw;
  }
  return id;
}

}  // namespace
}  // namespace conx

using namespace conx;

extern "C" CONX_API int conx_client(const char* ip, uint16_t port, int reserved1, int reserved2) {
  uint32_t addr;
  if (!ParseIp(ip, &addr) || port == 0 || reserved1 != 0 || reserved2 != 0) return -1;
  if (!SocketsReady()) return -1;
  // An exported function never throws: no memory is a failure like any other.
  try {
    Table& t = table();
    std::lock_guard<std::mutex> lock(t.mu);
    int id = NewId(t);
    t.conns.emplace(id, std::make_shared<Conn>(id, true, Addr(addr, port)));
    return id;
  } catch (const std::bad_alloc&) {
    return -1;
  }
}

extern "C" CONX_API int conx_server(const char* ip, uint16_t port, int reserved1, int reserved2) {
  uint32_t addr;
  if (!ParseIp(ip, &addr) || reserved1 != 0 || reserved2 != 0) return -1;
  if (!SocketsReady()) return -1;
  try {
    return MakeServer(addr, port);
  } catch (const std::bad_alloc&) {
    return -1;
  }
}

extern "C" CONX_API int conx_status(int handle) {
  std::shared_ptr<Conn> c = Find(handle);
  if (!c) return -1;
  std::lock_guard<std::mutex> lock(c->mu);
  if (c->closed) return -1;
  if (c->sock != kNoSocket) return 1;
  if (c->client) return c->pending != kNoSocket && Dial(*c, 0) ? 1 : 0;
  return TakePeer(*c, 0) ? 1 : 0;
}

extern "C" CONX_API int conx_conn(int handle) {
  std::shared_ptr<Conn> c = Find(handle);
  if (!c) return ERR_INVALID_HANDLE;
  std::lock_guard<std::mutex> lock(c->mu);
  if (c->closed) return ERR_INVALID_HANDLE;
  if (c->sock != kNoSocket) {
    if (!c->taken) return 0;
    // Its user came back for a connection, so the one it took is gone.
    DropConnection(*c);
  }
  bool up = c->client ? Dial(*c, kConnWaitMs) : TakePeer(*c, kConnWaitMs);
  return up ? 0 : ERR_NOT_CONNECTED;
}

extern "C" CONX_API int conx_get_socket(int handle) {
  std::shared_ptr<Conn> c = Find(handle);
  if (!c) return -1;
  std::lock_guard<std::mutex> lock(c->mu);
  if (c->closed) return -1;
  if (c->sock == kNoSocket) {
    if (c->client) return -1;
    // Only to wait on: the listening socket is not taken, and accepting stays conx's.
    Table& t = table();
    std::lock_guard<std::mutex> table_lock(t.mu);
    return c->listener ? c->listener->sock : -1;
  }
  c->taken = true;
  return c->sock;
}

extern "C" CONX_API int conx_get_addr(int handle, char ip[16], uint16_t* port) {
  if (ip == nullptr || port == nullptr) return -1;
  std::shared_ptr<Conn> c = Find(handle);
  if (!c) return -1;
  std::lock_guard<std::mutex> lock(c->mu);
  if (c->closed || c->sock == kNoSocket) return -1;
  uint32_t a = c->peer.first;
  std::snprintf(ip, 16, "%u.%u.%u.%u", (a >> 24) & 0xffu, (a >> 16) & 0xffu, (a >> 8) & 0xffu,
                a & 0xffu);
  *port = c->peer.second;
  return 0;
}

extern "C" CONX_API int conx_close(int handle) {
  if (handle <= 0) return 0;
  Table& t = table();
  std::shared_ptr<Conn> c;
  std::shared_ptr<Listener> l;
  {
    std::lock_guard<std::mutex> lock(t.mu);
    auto it = t.conns.find(handle);
    if (it == t.conns.end()) return 0;
    c = std::move(it->second);
    t.conns.erase(it);
    l = std::move(c->listener);
    if (l) t.holders.erase(l->addr);
  }
  {
    // Waits for a conx_conn of this handle on another thread to finish its step; after that no
    // thread but this one refers to the listening socket, which closes below.
    std::lock_guard<std::mutex> lock(c->mu);
    c->closed = true;
    DropConnection(*c);
    CloseSocket(std::exchange(c->pending, kNoSocket));
  }
  return 0;
}
