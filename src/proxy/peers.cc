// Peer acceptance and the peer list: the proxy thread's turn, the connected list, disconnection.
#include <cstring>

#include "conx.h"
#include "osbase.h"
#include "proxy/proxy_state.h"
#include "trace/trace.h"

namespace rpcwire {
namespace proxy {
namespace {

// Removes the entries whose channel is dead, handing their channels to `dead`.
void Sweep(ProxyState& s, std::vector<CNetSocket*>* dead) {
  auto keep = s.peers.begin();
  for (auto it = s.peers.begin(); it != s.peers.end(); ++it) {
    const bool gone =
        it->port != 0 && (it->channel == nullptr || it->channel->IsDead(kConnectBoundMs));
    if (gone) {
      if (it->channel != nullptr) dead->push_back(it->channel);
    } else {
      *keep++ = *it;
    }
  }
  s.peers.erase(keep, s.peers.end());
}

bool IsBlocked(const ProxyState& s, const char* ip) {
  for (const PeerEntry& e : s.peers) {
    if (e.port == 0 && std::strcmp(e.ip, ip) == 0) return true;
  }
  return false;
}

// One acceptance, under the proxy lock.
void Accept(ProxyState& s) {
  const ProxyInfo info = CurrentInfo();
  if (s.listen_handle == -1) s.listen_handle = conx_server(info.ip, info.port, 0, 0);
  if (s.listen_handle == -1 || conx_status(s.listen_handle) != 1) return;
  const int accepted = s.listen_handle;
  // The listening socket moves to a fresh handle before the peer's channel starts: a handle
  // that has given it away never accepts again, so a peer's channel that loses its connection
  // cannot quietly take the next peer past the block list, and the peers waiting in the backlog
  // (a refused one's included) stay queued for the proxy. If no fresh handle can be made now,
  // the next turn tries again.
  s.listen_handle = conx_server(info.ip, info.port, 0, 0);
  PeerEntry entry{};
  conx_get_addr(accepted, entry.ip, &entry.port);
  entry.ip[sizeof entry.ip - 1] = '\0';
  if (IsBlocked(s, entry.ip)) {
    conx_close(accepted);
    return;
  }
  CNetSocket* channel = CNetSocket::Create();
  // The dispatcher is in place before the worker starts: a peer's first call may arrive at once.
  if (channel != nullptr) channel->RegistFun(Dispatch, nullptr);
  if (channel == nullptr || channel->Start(accepted, info.timeout) != 0) {
    // A handle the channel refused is nobody's: close it rather than leak the connection.
    conx_close(accepted);
    delete channel;
  } else {
    entry.channel = channel;
  }
  s.peers.push_back(entry);
}

}  // namespace

void DestroyPeerChannel(CNetSocket* channel) {
  // Stopping first ends an outgoing call that a delivery is making on the channel (it returns
  // ERR_NOT_CONNECTED), so the wait for deliveries in progress below always ends.
  channel->Stop();
  unregist_message_ctx(ForwardMessage, channel, 1);
  delete channel;
}

int ProxyThread(void*) {
  ProxyState& s = State();
  while (s.running.load(std::memory_order_acquire)) {
    AnswerProbe();
    std::vector<CNetSocket*> dead;
    {
      ScopedLock guard(s.lock);
      Sweep(s, &dead);
      dead.insert(dead.end(), s.graveyard.begin(), s.graveyard.end());
      s.graveyard.clear();
      if (s.running.load(std::memory_order_acquire)) Accept(s);
    }
    for (CNetSocket* channel : dead) DestroyPeerChannel(channel);
  }
  return 0;
}

}  // namespace proxy
}  // namespace rpcwire

using rpcwire::ScopedLock;
using rpcwire::proxy::PeerEntry;
using rpcwire::proxy::ProxyState;
using rpcwire::proxy::State;

extern "C" {

RPCWIRE_API int get_connected_list(PeerAddr* peers, int count) {
  ProxyState& s = State();
  if (!s.running.load(std::memory_order_acquire)) return 0;
  ScopedLock guard(s.lock);
  int n = 0;
  for (const PeerEntry& e : s.peers) {
    if (e.channel == nullptr || !e.channel->IsConnected()) continue;
    if (peers != nullptr && count > 0) {
      if (n >= count) break;
      std::memcpy(peers[n].ip, e.ip, sizeof peers[n].ip);
      peers[n].port = e.port;
    }
    ++n;
  }
  return n;
}

RPCWIRE_API int proxy_disconnect(const char* ip) {
  if (!chk_ipaddress(ip)) {
    write_trace(rpcwire::TRACE_WARNING, rpcwire::proxy::kSource, 280, "proxy_disconnect",
                "return:%d", ERR_FAILED);
    return ERR_FAILED;
  }
  ProxyState& s = State();
  if (!s.running.load(std::memory_order_acquire)) return ERR_INVALID_HANDLE;
  std::vector<CNetSocket*> cut;
  {
    ScopedLock guard(s.lock);
    bool blocked = false;
    auto keep = s.peers.begin();
    for (auto it = s.peers.begin(); it != s.peers.end(); ++it) {
      if (std::strcmp(it->ip, ip) != 0) {
        *keep++ = *it;
        continue;
      }
      if (it->channel != nullptr) cut.push_back(it->channel);
      if (!blocked) {
        // The first entry of the address becomes its block entry, in its place in the list.
        it->port = 0;
        it->channel = nullptr;
        *keep++ = *it;
        blocked = true;
      }
    }
    s.peers.erase(keep, s.peers.end());
    if (!blocked) {
      PeerEntry entry{};
      comm_strcpy(entry.ip, ip, 0);
      s.peers.push_back(entry);
    }
    // A handler that disconnects its own caller's address cannot free the channel it is
    // serving: that channel is stopped here and freed by the proxy thread at its next turn.
    for (auto it = cut.begin(); it != cut.end();) {
      if ((*it)->IsServedByThisThread()) {
        (*it)->Stop();
        s.graveyard.push_back(*it);
        it = cut.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (CNetSocket* channel : cut) rpcwire::proxy::DestroyPeerChannel(channel);
  return 0;
}

}  // extern "C"
