// A TLS channel on its I/O thread: the handshake in non-blocking steps after the TCP connection,
// its bound and the client's back-off, and the receiving and opening of ciphertext.
#include <cstdio>
#include <cstring>

#include "conx.h"
#include "loop/io_loop.h"
#include "netfun/net_socket.h"
#include "netfun/tls_link.h"
#include "trace/trace.h"

using rpcwire::kMaxRecvFailures;
using rpcwire::TlsLink;

namespace {
constexpr const char* kSource = "netfun";
// Steps of the engine in one turn of the handshake: each either makes progress or waits.
constexpr int kHandshakeTurns = 8;
// Input buffers received and opened in one readiness of the socket, at most.
constexpr int kReadRounds = 8;
// The handshakes of accepted connections that one I/O thread carries on at once: its share of the
// process's bound. Each thread keeps the bound over its own channels, so no thread ends another's
// and no lock is added.
constexpr int kThreadHandshakes = rpcwire::kMaxHandshakes / rpcwire::loop::kIoThreads;
static_assert(kThreadHandshakes > 0, "every I/O thread carries on at least one handshake");
// Handshakes ended to make room are traced at most once this often, with their count: a flood of
// stallers would otherwise write a line for each.
constexpr uint32_t kEndedTraceMs = 1000;

// This I/O thread's accepted connections in handshake, oldest first, linked through their
// channels (CNetSocket::hs_older_ / hs_newer_). The loop thread's alone.
struct Handshakes {
  CNetSocket* oldest = nullptr;
  CNetSocket* newest = nullptr;
  int count = 0;
  int ended = 0;  // ended to make room since the last trace of it
  bool traced = false;
  uint32_t traced_at = 0;
};
thread_local Handshakes t_handshakes;

// A listener's failed handshakes are the network's to cause (plain peers, wrong certificates,
// stallers at the bound): each I/O thread traces at most kFailTracesPerSecond of them a second
// and counts the rest into its next such line, so that a flood of them cannot flood the journal.
// A client's own failures are paced by its back-off and always traced.
constexpr int kFailTracesPerSecond = 20;
struct FailTraces {
  bool started = false;
  uint32_t window_at = 0;
  int lines = 0;   // traced in the current second
  int untold = 0;  // not traced since the last line
};
thread_local FailTraces t_fail_traces;

// Whether a listener's failure may be traced now; *untold gets the count left out before it.
bool MayTraceFailure(uint32_t now, int* untold) {
  FailTraces& f = t_fail_traces;
  if (!f.started || now - f.window_at >= 1000) {
    f.started = true;
    f.window_at = now;
    f.lines = 0;
  }
  if (f.lines >= kFailTracesPerSecond) {
    ++f.untold;
    return false;
  }
  ++f.lines;
  *untold = f.untold;
  f.untold = 0;
  return true;
}
}  // namespace

void CNetSocket::TlsAdmit() {
  Handshakes& h = t_handshakes;
  if (h.count >= kThreadHandshakes) TlsEndOldest();
  hs_older_ = h.newest;
  hs_newer_ = nullptr;
  if (h.newest != nullptr) {
    h.newest->hs_newer_ = this;
  } else {
    h.oldest = this;
  }
  h.newest = this;
  hs_listed_ = true;
  ++h.count;
}

void CNetSocket::TlsLeave() {
  if (!hs_listed_) return;
  Handshakes& h = t_handshakes;
  if (hs_older_ != nullptr) {
    hs_older_->hs_newer_ = hs_newer_;
  } else {
    h.oldest = hs_newer_;
  }
  if (hs_newer_ != nullptr) {
    hs_newer_->hs_older_ = hs_older_;
  } else {
    h.newest = hs_older_;
  }
  hs_older_ = hs_newer_ = nullptr;
  hs_listed_ = false;
  --h.count;
}

void CNetSocket::TlsEndOldest() {
  Handshakes& h = t_handshakes;
  CNetSocket* victim = h.oldest;
  if (victim == nullptr) return;
  // A good peer finishes its handshake within milliseconds; the oldest one still under way is the
  // likeliest to be a staller waiting out its bound, so it goes and the newcomer stays (as a SYN
  // queue drops its oldest half-open connection).
  const uint32_t now = rpcwire::ClockTicks();
  ++h.ended;
  if (!h.traced || now - h.traced_at >= kEndedTraceMs) {
    char ip[16];
    uint16_t port;
    victim->TlsPeer(ip, &port);
    write_trace(rpcwire::TRACE_WARNING, kSource, 0, "CNetSocket::TlsHandshake",
                "rpcwire(%d) peer %s: TLS handshake ended unfinished after %u ms to make room for "
                "a newer one (%d under way on an I/O thread at most); %d ended so since the last "
                "such line",
                victim->conx_handle, ip, static_cast<unsigned>(now - victim->tls_->connected_at()),
                kThreadHandshakes, h.ended);
    h.traced = true;
    h.traced_at = now;
    h.ended = 0;
  }
  victim->TlsFail(nullptr);
}

void CNetSocket::OnDetached() {
  // The list is the loop thread's: a channel leaves it before it can be freed elsewhere.
  if (tls_ != nullptr) TlsLeave();
}

void CNetSocket::TlsPeer(char ip[16], uint16_t* port) {
  *port = 0;
  if (conx_get_addr(conx_handle, ip, port) != 0) std::memcpy(ip, "?", 2);
}

void CNetSocket::TlsConnected(int sock, uint32_t now_ms) {
  TlsLink& t = *tls_;
  TlsLeave();
  sock_fd.store(sock, std::memory_order_release);
  std::string why;
  if (!t.client()) {
    // A listener waits for the peer's first bytes before it makes the session.
    t.AwaitPeer(now_ms);
  } else if (!t.NewSession(now_ms, &why)) {
    write_trace(rpcwire::TRACE_ERROR, kSource, 0, "CNetSocket::TlsConnected",
                "rpcwire(%d) no TLS session: %s", conx_handle, why.c_str());
    rpcwire::loop::Shutdown(sock);
    t.Failed(now_ms);
    return;
  }
  write_trace(rpcwire::TRACE_PROGRESS, nullptr, 0, nullptr,
              "RpcWire(%d) TCP connected, TLS handshake begins.", conx_handle);
  // A client speaks first (its hello); a listener waits for the peer's bytes.
  TlsStep(false);
}

void CNetSocket::TlsStep(bool readable) {
  TlsLink& t = *tls_;
  const int fd = sock_fd.load(std::memory_order_acquire);
  char ip[16];
  uint16_t port;
  char why[640];
  if (!t.prepared()) {
    // Nothing from the peer yet: no session and no buffer until it sends.
    if (!readable) {
      rpcwire::loop::Watch(this, fd, true, false);
      return;
    }
    std::string reason;
    if (!t.Prepare(&reason)) {
      TlsPeer(ip, &port);
      std::snprintf(why, sizeof why, "peer %s: no TLS session: %s", ip, reason.c_str());
      TlsFail(why);
      return;
    }
    // From here the peer holds a session: it counts towards the handshakes under way.
    TlsAdmit();
  }
  if (readable && t.in_used < TlsLink::kInSize) {
    const int n = sys_Recv(fd, t.in() + t.in_used, TlsLink::kInSize - t.in_used);
    if (n == ERR_NOT_CONNECTED || (n <= 0 && ++recv_failures_ >= kMaxRecvFailures)) {
      TlsPeer(ip, &port);
      if (t.client()) {
        std::snprintf(why, sizeof why,
                      "%s:%u is not speaking TLS (it closed the connection in the handshake)", ip,
                      static_cast<unsigned>(port));
      } else {
        std::snprintf(why, sizeof why, "peer %s closed the connection in the TLS handshake", ip);
      }
      TlsFail(why);
      return;
    }
    if (n > 0) {
      recv_failures_ = 0;
      t.in_used += n;
    }
  }
  int rc = TLSE_WANT_INPUT;
  for (int turn = 0; turn < kHandshakeTurns; ++turn) {
    const int before = t.in_used;
    rc = t.FeedHeld();
    if (rc < 0) break;
    rc = t.Handshake();
    // The handshake's output buffer is smaller than what the engine may hold: while the socket
    // takes all of it, what is left in the engine follows at once, since no readiness would call
    // for it.
    long sent = 0;
    for (bool more = true; more;) {
      more = t.TakeAll();
      sent = t.SendOut(fd);
      if (sent == rpcwire::loop::kLost || !t.OutEmpty()) break;
      t.ResetOut();
    }
    if (sent == rpcwire::loop::kLost) {
      TlsPeer(ip, &port);
      std::snprintf(why, sizeof why, "%s%s:%u closed the connection in the TLS handshake",
                    t.client() ? "" : "peer ", ip, static_cast<unsigned>(port));
      TlsFail(why);
      return;
    }
    if (rc == 0 || (rc < 0 && rc != TLSE_WANT_INPUT && rc != TLSE_WANT_OUTPUT)) break;
    // Input it could not take yet, or output it made room for: another step may go on.
    const bool fed = t.in_used < before;
    if (!(rc == TLSE_WANT_OUTPUT && t.OutEmpty()) &&
        !(rc == TLSE_WANT_INPUT && fed && t.in_used > 0))
      break;
  }
  if (rc < 0 && rc != TLSE_WANT_INPUT && rc != TLSE_WANT_OUTPUT) {
    TlsPeer(ip, &port);
    if (rc == TLSE_ERR_NOT_TLS) {
      if (t.client()) {
        std::snprintf(why, sizeof why, "%s:%u is not speaking TLS", ip,
                      static_cast<unsigned>(port));
      } else {
        std::snprintf(why, sizeof why, "peer %s: not TLS on a TLS listener, closed", ip);
      }
    } else {
      std::snprintf(why, sizeof why, "TLS handshake with %s%s:%u failed: %s",
                    t.client() ? "" : "peer ", ip, static_cast<unsigned>(port), t.Reason().c_str());
    }
    TlsFail(why);
    return;
  }
  if (rc == 0 && t.OutEmpty()) {
    // Complete, and its last flight has left: the connection is published as a plain one is,
    // with the data path's buffers.
    TlsLeave();
    if (!t.GrowForData()) {
      TlsPeer(ip, &port);
      std::snprintf(why, sizeof why, "%s%s:%u: no memory for the TLS data path's buffers",
                    t.client() ? "" : "peer ", ip, static_cast<unsigned>(port));
      TlsFail(why);
      return;
    }
    t.set_handshaking(false);
    const uint32_t took = rpcwire::ClockTicks() - t.connected_at();
    WatchSocket(true);
    conn_state.store(1, std::memory_order_release);
    ever_connected_.store(1, std::memory_order_release);
    write_trace(rpcwire::TRACE_PROGRESS, nullptr, 0, nullptr,
                "RpcWire(%d) Connected. TLS handshake in %u ms.", conx_handle,
                static_cast<unsigned>(took));
    if (!t.client()) TraceAdmitted();
    // The peer's first records may have come with its last handshake flight.
    TlsOpen();
    if (read_held_.load(std::memory_order_acquire) && IsConnected()) WatchSocket(false);
    return;
  }
  rpcwire::loop::Watch(this, fd, true, !t.OutEmpty());
}

void CNetSocket::TraceAdmitted() {
  char ip[16];
  uint16_t port;
  TlsPeer(ip, &port);
  // Who is on the other end, as far as TLS could tell: the certificate the listener verified.
  const std::string name = tls_->PeerName();
  if (name.empty()) {
    write_trace(rpcwire::TRACE_PROGRESS, nullptr, 0, nullptr,
                "peer %s: TLS without a client certificate, admitted", ip);
  } else {
    write_trace(rpcwire::TRACE_PROGRESS, nullptr, 0, nullptr,
                "peer %s: TLS client certificate of %s verified, admitted", ip, name.c_str());
  }
}

void CNetSocket::TlsTick(uint32_t now_ms) {
  TlsLink& t = *tls_;
  if (now_ms - t.connected_at() <= rpcwire::kHandshakeBoundMs) return;
  char ip[16];
  uint16_t port;
  char why[256];
  TlsPeer(ip, &port);
  if (t.client()) {
    std::snprintf(why, sizeof why,
                  "%s:%u did not answer the TLS handshake within %u ms (not a TLS proxy?)", ip,
                  static_cast<unsigned>(port), static_cast<unsigned>(rpcwire::kHandshakeBoundMs));
  } else {
    std::snprintf(why, sizeof why, "peer %s did not finish the TLS handshake within %u ms, closed",
                  ip, static_cast<unsigned>(rpcwire::kHandshakeBoundMs));
  }
  TlsFail(why);
}

void CNetSocket::TlsFail(const char* why) {
  TlsLink& t = *tls_;
  TlsLeave();
  const int fd = sock_fd.load(std::memory_order_acquire);
  // A session that failed may hold an alert that tells the peer why: it leaves if the socket
  // takes it now, and is dropped otherwise.
  t.TakeAll();
  t.SendOut(fd);
  int untold = 0;
  if (why != nullptr && (t.client() || MayTraceFailure(rpcwire::ClockTicks(), &untold))) {
    if (untold == 0) {
      write_trace(rpcwire::TRACE_WARNING, kSource, 0, "CNetSocket::TlsHandshake", "rpcwire(%d) %s",
                  conx_handle, why);
    } else {
      write_trace(rpcwire::TRACE_WARNING, kSource, 0, "CNetSocket::TlsHandshake",
                  "rpcwire(%d) %s (and %d failed TLS handshakes of peers before it, not traced "
                  "one by one)",
                  conx_handle, why, untold);
    }
  }
  rpcwire::loop::Watch(this, -1, false, false);
  rpcwire::loop::Shutdown(fd);
  t.EndSession();
  t.ResetOut();
  t.in_used = 0;
  t.Failed(rpcwire::ClockTicks());
}

void CNetSocket::TlsReadable() {
  TlsLink& t = *tls_;
  // A receive that filled the input buffer likely left more in the socket: it is opened and
  // received again at once, up to kReadRounds buffers in one readiness (as a plain channel takes a
  // large frame's bytes in one receive), instead of a turn of the loop for every 32 KiB.
  for (int round = 0; round < kReadRounds; ++round) {
    bool full = false;
    if (t.in_used < TlsLink::kInSize) {
      const int fd = sock_fd.load(std::memory_order_acquire);
      const int room = TlsLink::kInSize - t.in_used;
      const int n = sys_Recv(fd, t.in() + t.in_used, room);
      // Only the first receive of a readiness counts towards a broken connection: a later one
      // that finds nothing just means the socket was emptied.
      if (n == ERR_NOT_CONNECTED ||
          (n <= 0 && round == 0 && ++recv_failures_ >= kMaxRecvFailures)) {
        ProcessDisconn();
        rpcwire::loop::Watch(this, -1, false, false);
        return;
      }
      if (n <= 0) return;  // nothing after all (the readiness was stale, or all was taken)
      write_trace(rpcwire::TRACE_PROGRESS, nullptr, 0, nullptr, "socket:%d recv len=%d",
                  conx_handle, n);
      recv_failures_ = 0;
      t.in_used += n;
      tidy_ = false;
      quiet_ticks_ = 0;
      full = n == room;
    }
    TlsOpen();
    if (read_held_.load(std::memory_order_acquire)) {
      if (IsConnected()) WatchSocket(false);
      return;
    }
    if (!full || !IsConnected()) return;
  }
}

void CNetSocket::TlsOpen() {
  TlsLink& t = *tls_;
  bool opened = false;
  int rc = 0;
  for (;;) {
    if (read_held_.load(std::memory_order_acquire)) break;
    const int before = t.in_used;
    rc = t.FeedHeld();
    if (rc < 0) break;
    if (recv_used_ == capacity) {
      // Full of a frame's bytes: route what is whole, or grow for the rest.
      RouteReceived();
      if (!IsConnected() || read_held_.load(std::memory_order_acquire) || recv_used_ == capacity)
        break;
    }
    const int r = t.Read(recv_buffer + recv_used_, static_cast<size_t>(capacity - recv_used_));
    if (r > 0) {
      recv_used_ += r;
      opened = true;
      continue;
    }
    if (r == TLSE_WANT_INPUT) {
      rc = 0;
      // More held bytes only help when the engine took some of them.
      if (t.in_used > 0 && t.in_used < before) continue;
      break;
    }
    rc = r;
    break;
  }
  if (opened) {
    if (!t.proved()) t.Proved();
    if (IsConnected()) RouteReceived();
  }
  if (rc < 0 && IsConnected()) {
    char ip[16];
    uint16_t port;
    TlsPeer(ip, &port);
    if (rc == TLSE_CLOSED) {
      write_trace(rpcwire::TRACE_WARNING, kSource, 0, "CNetSocket::TlsOpen",
                  "rpcwire(%d) TLS session with %s:%u ended by the peer.", conx_handle, ip,
                  static_cast<unsigned>(port));
    } else {
      write_trace(rpcwire::TRACE_WARNING, kSource, 0, "CNetSocket::TlsOpen",
                  "rpcwire(%d) TLS session with %s:%u failed: %s", conx_handle, ip,
                  static_cast<unsigned>(port), t.Reason().c_str());
      // Refused after a handshake that seemed complete (the listener judged our certificate):
      // backed off like a refused handshake.
      if (!t.proved()) t.Failed(rpcwire::ClockTicks());
    }
    ProcessDisconn();
    rpcwire::loop::Watch(this, -1, false, false);
    // The peer sees the end now, not when the connection is next tried.
    rpcwire::loop::Shutdown(sock_fd.load(std::memory_order_acquire));
    return;
  }
  // A KeyUpdate of the peer is answered through the writer's role: at once when no thread holds
  // it, else by the writer at work before its next records.
  const int updates = t.KeyUpdatesReceived();
  if (updates != t.key_updates_seen) {
    t.key_updates_seen = updates;
    if (send_queue_.BeginTlsOutput()) FlushAndFinish();
  }
}
