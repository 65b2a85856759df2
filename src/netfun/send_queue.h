// SendQueue, a channel's outgoing frames: records waiting to be written, in order, and the one
// thread at a time that writes them.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>

#include "loop/io_loop.h"
#include "netfun/locks.h"
#include "netfun/net_fun.h"
#include "netfun/thread_annotations.h"

namespace rpcwire {

class TlsLink;

// For tests: a TLS writer whose pass found the queue empty sleeps `ms` before it looks at the
// queue again, with the queue's mutex left, so that frames queued by other threads meanwhile are
// the ones it must not leave behind. 0 (the default) sleeps not at all.
void SetTlsLastLookPauseForTesting(int ms);

// Records are queued by pointer (their buffers are not copied) and stay the queue's, with their
// `in_flight` set, until their frames are written whole or failed. Any thread may queue; the
// thread that finds no writer at work becomes the writer and writes until the queue is empty or
// the socket takes no more, when the loop thread is asked to go on once the socket has room. No
// thread ever waits for the peer to read.
//
// The queue's own mutex guards everything in it, and the records' `send_next` links and
// `sent_ok` while they are queued; it is taken with the channel's lock held or not (the channel's
// lock first, never after), and the loop thread's own locks are taken under it. The socket is
// written with the mutex left. The connection state is the channel's: the queue tests it under
// its mutex before taking a frame, and only MarkLost changes it to lost (under the same mutex), so
// a frame is either queued before the loss and failed with the queue, or refused.
class SendQueue {
 public:
  // `client` is the channel's loop client (for its write interest); `conn_state` and `sock_fd`
  // the channel's connection state (1 connected) and socket, `conx_handle` its handle (for
  // traces); `callees` and `callee_count` its callee records, whose frames are replies. All of
  // them outlive the queue.
  SendQueue(loop::Client* client, std::atomic<int32_t>& conn_state,
            const std::atomic<int32_t>& sock_fd, const int32_t& conx_handle, const CNetFun* callees,
            int callee_count)
      : client_(client),
        conn_state_(conn_state),
        sock_fd_(sock_fd),
        conx_handle_(conx_handle),
        callees_(callees),
        callee_count_(callee_count) {}
  SendQueue(const SendQueue&) = delete;
  SendQueue& operator=(const SendQueue&) = delete;

  // Queues a prepared record: its frame's length, or ERR_NOT_CONNECTED (the record is left as it
  // was) when there is no connection. Sets *write when no thread writes the queue and the loop
  // thread does not wait for room: the calling thread is then the writer and must call Flush.
  int Queue(CNetFun* rec, bool* write) EXCLUDES(mu_);
  // Queues like Queue, but never makes the calling thread the writer: the frame waits for the next
  // thread that writes (one that queues with Queue, or takes the role with BeginWrite). For a
  // thread that has more frames to add soon and writes them together.
  int QueueBehind(CNetFun* rec) EXCLUDES(mu_);
  // Makes the calling thread the writer, for the loop thread once the socket has room: false when
  // another thread writes already or there is no connection.
  bool BeginWrite() EXCLUDES(mu_);
  // For the writer: writes the queue, starting with its head, until it is empty or the socket
  // takes no more (the loop thread is then asked to go on when it can), and gives the writer's
  // role up. Returns the reply records whose frames are done (written or failed), linked by
  // send_next, in order; a request's record is its caller's again as soon as its `in_flight` is
  // cleared and is not among them. Sets *lost when a write found the connection gone (the
  // caller marks the loss), *wrote when a frame went out whole.
  CNetFun* Flush(bool* lost, bool* wrote) EXCLUDES(mu_);
  // Marks the connection lost (conn_state 0) and gives up the write interest. Returns the queued
  // replies, failed, when no write is under way; a writer at work fails the queue itself when its
  // write returns.
  CNetFun* MarkLost() EXCLUDES(mu_);
  // Waits until no thread writes: the socket may be closed then. Writes never wait for the peer,
  // so this is a short wait for a write call to return. Not on the loop thread.
  void AwaitWriteEnd() EXCLUDES(mu_);
  // True while a thread writes the queue.
  bool Writing() EXCLUDES(mu_);
  // True when frames wait while no thread writes and the queue has not moved for `bound_ms`:
  // the peer has stopped reading.
  bool StalledFor(uint32_t bound_ms) EXCLUDES(mu_);
  // For the loop thread: watches the connected socket for reading or not, and for writing while
  // the queue waits for room (under the mutex, so the write interest stays the queue's own).
  void Watch(bool read) EXCLUDES(mu_);

  // Makes the queue seal its frames with `tls` (owned by the channel) before they are written;
  // null keeps them plain. Before the channel starts.
  void SetTls(TlsLink* tls) { tls_ = tls; }
  // For the loop thread, when reading made the session produce bytes of its own to send (the
  // answer to a KeyUpdate): true when it is to write them itself (it holds the writer's role
  // then, and must call Flush); false when a writer at work is told to send them before its next
  // records, or the loop thread goes on writing once the socket has room anyway.
  bool BeginTlsOutput() EXCLUDES(mu_);

 private:
  bool IsConnected() const { return conn_state_.load(std::memory_order_acquire) == 1; }
  // A callee record's queued frame is a reply, finished once written. A caller record's request
  // needs no finishing, and its record is its caller's again (and may be released or queued anew)
  // as soon as it is no longer in flight.
  bool IsCallee(const CNetFun* rec) const {
    return rec >= callees_ && rec < callees_ + callee_count_;
  }
  // Links a prepared record at the queue's end, unless there is no connection (false).
  bool Append(CNetFun* rec) REQUIRES(mu_);
  // Takes every queued record out as failed; no write under way.
  CNetFun* FailQueued() REQUIRES(mu_);
  // Takes the first `n` bytes of the queue as written: every frame they end is done (a reply's
  // record is linked behind *done_end), and the rest of a frame they cut waits. The new end of
  // the done list.
  CNetFun** TakeWritten(long n, CNetFun** done_end, bool* wrote) REQUIRES(mu_);
  // Whether the loop thread is to write once the socket has room: on when a write would block
  // (the peer's window is full; the channel gives the connection up when no room comes within the
  // send-stall bound), off once the queue is empty. Tells the loop only of a change.
  void WatchForRoom(bool on) REQUIRES(mu_);
  // Flush for a TLS channel: the gathered frames are sealed into the session's output buffer and
  // the ciphertext is written; a frame is done once the ciphertext carrying its last byte is.
  CNetFun* FlushTls(bool* lost, bool* wrote) EXCLUDES(mu_);

  loop::Client* const client_;
  std::atomic<int32_t>& conn_state_;
  const std::atomic<int32_t>& sock_fd_;
  const int32_t& conx_handle_;
  const CNetFun* const callees_;
  const int callee_count_;

  Mutex mu_;
  std::condition_variable write_end_;  // writing_ became false
  CNetFun* out_head_ GUARDED_BY(mu_) = nullptr;
  CNetFun* out_tail_ GUARDED_BY(mu_) = nullptr;
  int32_t out_offset_ GUARDED_BY(mu_) = 0;      // bytes of the head's frame written already
  bool writing_ GUARDED_BY(mu_) = false;        // a thread writes the queue
  bool write_watched_ GUARDED_BY(mu_) = false;  // the loop thread is to write when it can
  uint32_t out_since_ GUARDED_BY(mu_) = 0;      // the queue's last progress (or its start)
  // TLS: the session (its output buffer is the writer's), the bytes of the queue past out_offset_
  // sealed already, and whether the session made bytes of its own for the writer to send.
  TlsLink* tls_ = nullptr;
  long sealed_ahead_ GUARDED_BY(mu_) = 0;
  bool tls_more_ GUARDED_BY(mu_) = false;
};

}  // namespace rpcwire
