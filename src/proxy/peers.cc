// Peer acceptance and the peer list: the proxy thread's turn, the connected list, disconnection.
#include <algorithm>
#include <cstring>

#include "conx.h"
#include "netfun/frame.h"
#include "osbase.h"
#include "proxy/proxy_state.h"
#include "trace/trace.h"

namespace rpcwire {
namespace proxy {
namespace {

constexpr uint32_t kRefusalTraceMs = 1000;

// Removes the entries whose channel is dead, handing their channels to `dead`.
void Sweep(ProxyState& s, std::vector<CNetSocket*>* dead) REQUIRES(s.lock) {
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

// A peer the allow list does not admit: counted, and traced at most once a second so that a
// flood of refused connections cannot flood the journal too.
void CountNotAllowed(ProxyState& s, const char* ip) {
  const uint64_t n = s.refused_not_allowed.fetch_add(1, std::memory_order_relaxed) + 1;
  const uint32_t now = ClockTicks();
  if (n != 1 && now - s.refused_traced_at < kRefusalTraceMs) return;
  s.refused_traced_at = now;
  write_trace(TRACE_PROGRESS, nullptr, 0, nullptr,
              "refused %s: not in the allow list (%u refused since the start).", ip,
              static_cast<unsigned>(n < UINT32_MAX ? n : UINT32_MAX));
}

bool IsBlocked(const ProxyState& s, const char* ip) REQUIRES(s.lock) {
  for (const PeerEntry& e : s.peers) {
    if (e.port == 0 && std::strcmp(e.ip, ip) == 0) return true;
  }
  return false;
}

// The proxy thread's wait for work: a probe or a connecting peer, whichever comes first.
constexpr int kIdleWaitMs = 100;
// When peers wait but kFailuresBeforePause acceptances in a row could not take one (out of
// descriptors, most likely), the listening socket is left alone for kAcceptRetryMs: it stays
// readable, and waiting on it again at once would spin. The peers wait in the backlog meanwhile.
// A single failure is no reason to pause: a peer that reset before it was taken fails too.
constexpr int kFailuresBeforePause = 16;
constexpr int kAcceptRetryMs = 100;
// While turns follow each other without a wait (a storm of connecting peers), the peer list is
// swept at most this often: a sweep looks at every peer, and one per admitted peer would make a
// storm of N peers cost N * N looks. A peer that died is still taken off the list within it.
constexpr uint32_t kSweepEveryMs = 10;
// Peers admitted in one turn at most, while more wait. A storm of thousands of connecting peers
// fills the listening socket's backlog (the kernel caps it, 4,096 on most systems) faster than
// one admission per turn empties it, and a peer whose connection finds the backlog full has its
// handshake retried by its kernel after a second, then three more. The bound keeps the turn short
// enough for the probes and the sweep between.
constexpr int kAcceptsPerTurn = 64;

enum class Acceptance { kNone, kAccepted, kFailed };

// One acceptance, under the proxy lock.
Acceptance Accept(ProxyState& s) REQUIRES(s.lock) {
  const ProxyInfo info = CurrentInfo();
  if (s.listen_handle == -1) s.listen_handle = conx_server(info.ip, info.port, 0, 0);
  if (s.listen_handle == -1) return Acceptance::kNone;
  // Looked at before the attempt, so that a peer arriving just after it is no failure.
  const int listener = conx_get_socket(s.listen_handle);
  const bool waiting = listener != -1 && sys_Select(&listener, 1, 0) == 0;
  if (conx_status(s.listen_handle) != 1) return waiting ? Acceptance::kFailed : Acceptance::kNone;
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
  // A peer the allow list does not admit goes the way of a blocked one: closed here, before it
  // has a channel or a thread. The block list applies on top of the allow list.
  const bool allowed = s.allow.Admits(entry.ip);
  if (!allowed || IsBlocked(s, entry.ip)) {
    // Counted before the close, so whoever sees the connection end also sees it counted.
    if (!allowed) CountNotAllowed(s, entry.ip);
    conx_close(accepted);
    return Acceptance::kAccepted;
  }
  // Only now, past the allow and block lists, does the peer cost any cryptography.
  bool no_tls = false;
  TlsLink* tls = AcceptedTls(s, &no_tls);
  CNetSocket* channel = no_tls ? nullptr : CNetSocket::Create();
  if (channel == nullptr) {
    delete tls;
  } else if (tls != nullptr) {
    channel->UseTls(tls);
  }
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
  return Acceptance::kAccepted;
}

// Destroys the channels handed to the reaper until none is left. Their workers are all told to
// end first, so that they wind down together instead of one slice after another.
int ReapTask(void*) {
  ProxyState& s = State();
  rpcwire::MutexLock guard(s.reap_mutex);
  while (!s.doomed.empty()) {
    std::vector<CNetSocket*> batch;
    batch.swap(s.doomed);
    guard.Unlock();
    for (CNetSocket* channel : batch) channel->RequestStop();
    for (CNetSocket* channel : batch) DestroyPeerChannel(channel);
    guard.Lock();
  }
  s.reaping = false;
  s.reaped.notify_all();
  return 0;
}

// Hands channels that left the peer list to the reaper, so that destroying them (each waits for
// its worker and its handlers) never holds up the proxy thread's admissions.
void Bury(ProxyState& s, std::vector<CNetSocket*>* dead) {
  if (dead->empty()) return;
  {
    rpcwire::MutexLock guard(s.reap_mutex);
    s.doomed.insert(s.doomed.end(), dead->begin(), dead->end());
    dead->clear();
    if (s.reaping) return;
    s.reaping = true;
  }
  if (pool_thread(ReapTask, nullptr) >= 0) return;
  // The pool refuses (it is at its bound): the proxy thread does the work itself this once.
  ReapTask(nullptr);
}

}  // namespace

void WaitForReaper() {
  ProxyState& s = State();
  rpcwire::MutexLock guard(s.reap_mutex);
  while (s.reaping) guard.Wait(s.reaped);
}

void DestroyPeerChannel(CNetSocket* channel) {
  // Stopping first ends an outgoing call that a delivery is making on the channel (it returns
  // ERR_NOT_CONNECTED), so the wait for deliveries in progress below always ends.
  channel->Stop();
  unregist_message_ctx(ForwardMessage, channel, 1);
  delete channel;
}

int ProxyThread(void*) {
  ProxyState& s = State();
  std::vector<CNetSocket*> dead;
  bool busy = false;    // the last turn found work, so more may be waiting: do not wait
  int listener = -1;    // the listening socket to wait on, -1 while there is none
  int failures = 0;     // acceptances in a row that found a peer waiting and took none
  bool paused = false;  // since paused_at, the listener is left alone
  uint32_t paused_at = 0;
  uint32_t swept_at = ClockTicks() - kSweepEveryMs;
  while (s.running.load(std::memory_order_acquire)) {
    const bool storm = busy;  // this turn follows the last without a wait
    int wait_ms = busy ? 0 : kIdleWaitMs;
    if (paused) {
      const uint32_t waited = ClockTicks() - paused_at;
      if (waited >= static_cast<uint32_t>(kAcceptRetryMs)) {
        paused = false;
      } else {
        wait_ms = std::min(wait_ms, kAcceptRetryMs - static_cast<int>(waited));
      }
    }
    const int sockets[2] = {s.udp_socket, listener};
    sys_Select(sockets, listener != -1 && !paused ? 2 : 1, wait_ms);
    busy = AnswerProbe();
    {
      ScopedLock guard(s.lock);
      const uint32_t now = ClockTicks();
      if (!storm || now - swept_at >= kSweepEveryMs) {
        Sweep(s, &dead);
        swept_at = now;
      }
      dead.insert(dead.end(), s.graveyard.begin(), s.graveyard.end());
      s.graveyard.clear();
      // Admits the waiting peers until none is left or the turn's share is spent.
      for (int i = 0; i < kAcceptsPerTurn && s.running.load(std::memory_order_acquire) && !paused;
           ++i) {
        const Acceptance a = Accept(s);
        if (a == Acceptance::kNone) break;
        busy = true;
        if (a == Acceptance::kAccepted) {
          failures = 0;
          continue;
        }
        if (++failures % kFailuresBeforePause != 0) break;
        // Traced once per run of failures, not at every retry.
        if (failures == kFailuresBeforePause) {
          write_trace(TRACE_WARNING, kSource, 188, "ProxyThread",
                      "accept failed %d times, retry every %d ms.", failures, kAcceptRetryMs);
        }
        paused = true;
        paused_at = ClockTicks();
      }
      listener = s.listen_handle != -1 ? conx_get_socket(s.listen_handle) : -1;
    }
    Bury(s, &dead);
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
