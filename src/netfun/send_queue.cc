// The channel's send queue: queuing frames, writing them from whichever thread is first, failing
// them with a lost connection.
#include "netfun/send_queue.h"

#include "netfun/tls_link.h"
#include "osbase.h"
#include "trace/trace.h"

namespace rpcwire {

namespace {
constexpr const char* kSource = "netfun";
// One write gathers at most this many queued frames, and stops adding frames once it holds this
// many bytes: enough to fill a socket buffer, few enough that the frames it finishes are not held
// back long.
constexpr int kGatherFrames = 64;
constexpr size_t kGatherBytes = 256 * 1024;
std::atomic<int> g_last_look_pause_ms{0};
}  // namespace

void SetTlsLastLookPauseForTesting(int ms) {
  g_last_look_pause_ms.store(ms, std::memory_order_relaxed);
}

bool SendQueue::Append(CNetFun* rec) {
  // Tested under the mutex: a loss either comes first, or fails this frame with the queue.
  if (!IsConnected()) return false;
  rec->send_next = nullptr;
  rec->sent_ok.store(0, std::memory_order_relaxed);
  if (out_tail_ != nullptr) {
    out_tail_->send_next = rec;
  } else {
    out_head_ = rec;
    out_offset_ = 0;
    out_since_ = ClockTicks();
  }
  out_tail_ = rec;
  return true;
}

int SendQueue::QueueBehind(CNetFun* rec) {
  const int length = rec->data_len + kCheckLen;
  MutexLock lk(mu_);
  return Append(rec) ? length : ERR_NOT_CONNECTED;
}

int SendQueue::Queue(CNetFun* rec, bool* write) {
  const int length = rec->data_len + kCheckLen;
  MutexLock lk(mu_);
  if (!Append(rec)) return ERR_NOT_CONNECTED;
  // Another thread writes, or the socket is full and the loop thread waits for room: the frame
  // leaves after those ahead of it without this thread waiting.
  if (!writing_ && !write_watched_) {
    writing_ = true;
    *write = true;
  }
  return length;
}

bool SendQueue::BeginWrite() {
  MutexLock lk(mu_);
  if (writing_ || !IsConnected()) return false;
  writing_ = true;
  return true;
}

CNetFun* SendQueue::FailQueued() {
  // Only replies are finished afterwards. A request's record is its caller's again once it is no
  // longer in flight, and may be queued anew at once: it must not stay linked here.
  CNetFun* done = nullptr;
  CNetFun** done_end = &done;
  for (CNetFun* r = out_head_; r != nullptr;) {
    CNetFun* next = r->send_next;
    r->send_next = nullptr;
    r->sent_ok.store(0, std::memory_order_relaxed);
    if (IsCallee(r)) {
      *done_end = r;
      done_end = &r->send_next;
    }
    r->in_flight.store(0, std::memory_order_release);
    r = next;
  }
  out_head_ = out_tail_ = nullptr;
  out_offset_ = 0;
  // What was sealed of them goes with the connection's session.
  sealed_ahead_ = 0;
  if (tls_ != nullptr) tls_->ResetOut();
  return done;
}

CNetFun** SendQueue::TakeWritten(long n, CNetFun** done_end, bool* wrote) {
  while (n > 0) {
    CNetFun* r = out_head_;
    const long left = static_cast<long>(r->data_len + kCheckLen) - out_offset_;
    if (n < left) {
      out_offset_ += static_cast<int32_t>(n);
      break;
    }
    n -= left;
    out_head_ = r->send_next;
    if (out_head_ == nullptr) out_tail_ = nullptr;
    out_offset_ = 0;
    r->sent_ok.store(1, std::memory_order_relaxed);
    r->send_next = nullptr;
    const bool reply = IsCallee(r);
    // Released last: from here a request's record may be its caller's again (see FailQueued).
    r->in_flight.store(0, std::memory_order_seq_cst);
    if (reply) {
      *done_end = r;
      done_end = &r->send_next;
    }
    *wrote = true;
  }
  return done_end;
}

void SendQueue::WatchForRoom(bool on) {
  if (write_watched_ == on) return;
  write_watched_ = on;
  loop::WatchWrite(client_, on);
}

CNetFun* SendQueue::Flush(bool* lost, bool* wrote) {
  if (tls_ != nullptr) return FlushTls(lost, wrote);
  CNetFun* done = nullptr;
  CNetFun** done_end = &done;
  loop::Chunk chunks[kGatherFrames];
  MutexLock lk(mu_);
  for (;;) {
    if (!IsConnected()) {
      *done_end = FailQueued();
      break;
    }
    if (out_head_ == nullptr) {
      WatchForRoom(false);
      break;
    }
    // The queue's records stay put while this thread writes them: only the writer takes them out.
    int count = 0;
    size_t bytes = 0;
    for (CNetFun* r = out_head_; r != nullptr && count < kGatherFrames && bytes < kGatherBytes;
         r = r->send_next) {
      const size_t skip = count == 0 ? static_cast<size_t>(out_offset_) : 0;
      const size_t size = static_cast<size_t>(r->data_len + kCheckLen) - skip;
      chunks[count++] = loop::Chunk{r->buffer + skip, size};
      bytes += size;
    }
    const int sock = sock_fd_.load(std::memory_order_acquire);
    lk.Unlock();
    long n = loop::WriteSome(sock, chunks, count);
    lk.Lock();
    if (n == loop::kLost) {
      write_trace(TRACE_ERROR, kSource, 643, "CNetSocket::Send", "socket:%d send len=%d ret=%d",
                  conx_handle_, static_cast<int>(bytes), ERR_NOT_CONNECTED);
      *lost = true;
      *done_end = FailQueued();
      break;
    }
    if (n == loop::kWouldBlock) {
      WatchForRoom(true);
      break;
    }
    out_since_ = ClockTicks();
    // Every frame the write took whole is done; the rest of a frame it cut waits for the next.
    done_end = TakeWritten(n, done_end, wrote);
  }
  writing_ = false;
  lk.Unlock();
  write_end_.notify_all();
  return done;
}

CNetFun* SendQueue::FlushTls(bool* lost, bool* wrote) {
  CNetFun* done = nullptr;
  CNetFun** done_end = &done;
  loop::Chunk chunks[kGatherFrames];
  TlsLink& tls = *tls_;
  MutexLock lk(mu_);
  for (;;) {
    if (!IsConnected()) {
      *done_end = FailQueued();
      break;
    }
    if (tls.OutEmpty()) {
      // All ciphertext went: seal what waits behind the part sealed already.
      tls.ResetOut();
      int count = 0;
      size_t bytes = 0;
      size_t skip = static_cast<size_t>(out_offset_) + static_cast<size_t>(sealed_ahead_);
      for (CNetFun* r = out_head_; r != nullptr && count < kGatherFrames && bytes < kGatherBytes;
           r = r->send_next) {
        const size_t size = static_cast<size_t>(r->data_len + kCheckLen);
        if (skip >= size) {
          skip -= size;
          continue;
        }
        chunks[count++] = loop::Chunk{r->buffer + skip, size - skip};
        bytes += size - skip;
        skip = 0;
      }
      tls_more_ = false;
      lk.Unlock();
      if (count == 0) {
        const int pause = g_last_look_pause_ms.load(std::memory_order_relaxed);
        if (pause > 0) sys_Sleep(pause);
      }
      const long sealed = tls.Seal(chunks, count);
      lk.Lock();
      if (sealed < 0) {
        write_trace(TRACE_ERROR, kSource, 643, "CNetSocket::Send",
                    "socket:%d TLS seal of len=%d failed (%ld): %s", conx_handle_,
                    static_cast<int>(bytes), sealed, tls.Reason().c_str());
        *lost = true;
        *done_end = FailQueued();
        break;
      }
      sealed_ahead_ += sealed;
      if (tls.OutEmpty()) {
        // The session made bytes of its own meanwhile, or frames came while the mutex was left
        // (their senders left them to this writer): another pass.
        if (tls_more_ || (count == 0 && out_head_ != nullptr)) continue;
        if (count > 0) {
          // Frames wait and the session sealed none of them: nothing would ever send them.
          write_trace(TRACE_ERROR, kSource, 643, "CNetSocket::Send",
                      "socket:%d TLS seal of len=%d took nothing: %s", conx_handle_,
                      static_cast<int>(bytes), tls.Reason().c_str());
          *lost = true;
          *done_end = FailQueued();
          break;
        }
        WatchForRoom(false);
        break;
      }
    }
    const int sock = sock_fd_.load(std::memory_order_acquire);
    lk.Unlock();
    const long n = tls.SendOut(sock);
    const long plain = n > 0 ? tls.PlainDone() : 0;
    lk.Lock();
    if (n == loop::kLost) {
      write_trace(TRACE_ERROR, kSource, 643, "CNetSocket::Send", "socket:%d send len=%d ret=%d",
                  conx_handle_, 0, ERR_NOT_CONNECTED);
      *lost = true;
      *done_end = FailQueued();
      break;
    }
    if (n == loop::kWouldBlock) {
      WatchForRoom(true);
      break;
    }
    // Ciphertext taken by the socket is progress, whether or not it ends a frame.
    out_since_ = ClockTicks();
    sealed_ahead_ -= plain;
    done_end = TakeWritten(plain, done_end, wrote);
  }
  writing_ = false;
  lk.Unlock();
  write_end_.notify_all();
  return done;
}

bool SendQueue::BeginTlsOutput() {
  MutexLock lk(mu_);
  if (!IsConnected()) return false;
  if (writing_) {
    tls_more_ = true;
    return false;
  }
  if (write_watched_) return false;
  writing_ = true;
  return true;
}

CNetFun* SendQueue::MarkLost() {
  CNetFun* failed = nullptr;
  MutexLock lk(mu_);
  conn_state_.store(0, std::memory_order_release);
  // A write under way still reads its frames: its writer fails them when it returns.
  if (!writing_) failed = FailQueued();
  write_watched_ = false;
  return failed;
}

void SendQueue::AwaitWriteEnd() {
  MutexLock lk(mu_);
  while (writing_) lk.Wait(write_end_);
}

bool SendQueue::Writing() {
  MutexLock lk(mu_);
  return writing_;
}

bool SendQueue::StalledFor(uint32_t bound_ms) {
  MutexLock lk(mu_);
  return out_head_ != nullptr && !writing_ && ClockTicks() - out_since_ > bound_ms;
}

void SendQueue::Watch(bool read) {
  MutexLock lk(mu_);
  loop::Watch(client_, sock_fd_.load(std::memory_order_acquire), read, write_watched_);
}

}  // namespace rpcwire
