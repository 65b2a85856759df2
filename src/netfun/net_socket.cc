// The channel object: construction, destruction, sending, the lost connection and incoming calls.
#include "netfun/net_socket.h"

#include <cstdlib>
#include <cstring>
#include <new>
#include <thread>
#include <unordered_set>

#include "conx.h"
#include "netfun/tls_link.h"
#include "trace/trace.h"

using rpcwire::MutexLock;
using rpcwire::ScopedLock;
using rpcwire::ScopedUnlock;

namespace {

constexpr const char* kSource = "netfun";
// One receive's wait for bytes in ProcessRecvMsg.
constexpr int kRecvWaitMs = 50;
// The most replies a pool task leaves unwritten while it serves the calls behind them.
constexpr int kRepliesPerWrite = 32;

std::atomic<int> g_max_slot_index{0};

// One pool task serving a call, as seen from its own thread. The destructor of a channel that
// runs inside such a task (a callback releasing its own channel) marks the frame, so the task
// touches nothing of the freed channel afterwards.
struct ServeFrame {
  CNetSocket* channel;
  bool destroyed;
  ServeFrame* outer;
};
thread_local ServeFrame* t_serving = nullptr;

// The conx handles that channels own. An entry is made when a channel takes its handle and goes
// when the channel closes it, both under `mu`: so a handle value that conx hands out again after
// the close is free to be taken, and one that is still open is never taken twice. conx_status and
// conx_close run under `mu`, so that no other Start slips in between the test and the taking, or
// between the close and the leaving; neither waits long there, since no I/O thread drives the
// handle (it is nobody's yet, or its owner has left its I/O thread). Made in place on first use, so
// that making it allocates nothing (an empty set holds no memory) and cannot fail; never destroyed,
// since a channel may still be released while the process exits.
struct OwnedHandles {
  rpcwire::Mutex mu;
  std::unordered_set<int> handles GUARDED_BY(mu);
};

OwnedHandles& Owned() {
  alignas(OwnedHandles) static unsigned char storage[sizeof(OwnedHandles)];
  static OwnedHandles* owned = new (storage) OwnedHandles;
  return *owned;
}

}  // namespace

bool rpcwire::HandleOwned(int handle) {
  OwnedHandles& o = Owned();
  MutexLock guard(o.mu);
  return o.handles.count(handle) != 0;
}

void rpcwire::RaiseMaxSlotIndex(int index) {
  int seen = g_max_slot_index.load(std::memory_order_relaxed);
  while (index > seen) {
    if (g_max_slot_index.compare_exchange_weak(seen, index, std::memory_order_relaxed)) {
      write_trace(TRACE_PROGRESS, nullptr, 0, nullptr, "rpc wire malloc max id = %d", index);
      return;
    }
  }
}

int rpcwire::MaxSlotIndex() {
  return g_max_slot_index.load(std::memory_order_relaxed);
}

CNetSocket::CNetSocket() {
  recv_buffer = static_cast<uint8_t*>(std::malloc(rpcwire::kBufferStep));
  capacity = recv_buffer != nullptr ? rpcwire::kBufferStep : 0;
  lock.Init();
  for (int i = 0; i < rpcwire::kCalleeSlots; ++i) {
    callee_slots[i].id = static_cast<uint16_t>(rpcwire::kCallerSlots + i);
    callee_slots[i].owner = this;
  }
}

bool CallerRecords::Make(CNetSocket* owner) {
  if (records_.load(std::memory_order_relaxed) != nullptr) return true;
  CNetFun* made = new (std::nothrow) CNetFun[rpcwire::kCallerSlots];
  if (made == nullptr) return false;
  for (int i = 0; i < rpcwire::kCallerSlots; ++i) {
    made[i].id = static_cast<uint16_t>(i);
    made[i].owner = owner;
  }
  records_.store(made, std::memory_order_release);
  return true;
}

CNetSocket* CNetSocket::Create() {
  CNetSocket* channel = new (std::nothrow) CNetSocket();
  if (channel == nullptr) return nullptr;
  // Without its lock every guard of the channel would be a no-op: refuse rather than run unlocked.
  if (!channel->lock.IsValid() || channel->recv_buffer == nullptr) {
    write_trace(rpcwire::TRACE_ERROR, kSource, 560, "CNetSocket::Create",
                "no memory for a channel's lock or buffers.");
    delete channel;
    return nullptr;
  }
  return channel;
}

int CNetSocket::TakeHandle(int handle) {
  OwnedHandles& o = Owned();
  MutexLock guard(o.mu);
  // An owned handle is refused before conx is asked about it: a server handle's status would
  // accept a waiting peer, which is its owner's business.
  if (o.handles.count(handle) != 0) return ERR_STATE;
  if (conx_status(handle) == -1) return ERR_INVALID_HANDLE;
  try {
    o.handles.insert(handle);
  } catch (const std::bad_alloc&) {
    return ERR_FAILED;
  }
  conx_handle = handle;
  owns_handle_ = true;
  return 0;
}

void CNetSocket::DropHandle(bool close) {
  if (!owns_handle_) return;
  OwnedHandles& o = Owned();
  MutexLock guard(o.mu);
  if (close) conx_close(conx_handle);
  o.handles.erase(conx_handle);
  owns_handle_ = false;
  if (!close) conx_handle = 0;
}

void CNetSocket::Stop() {
  running.store(0, std::memory_order_release);
  // From here the I/O thread neither reads nor connects for this channel; a channel told to end
  // by RequestStop that its thread has let go already leaves at once.
  rpcwire::loop::Detach(this);
  // A TLS connection that our stop ends, rather than a loss, is ended in order, so that its
  // peer can tell the end from a cut.
  const bool orderly = tls_ != nullptr && IsConnected() && !tls_->handshaking();
  ProcessDisconn();
  // The socket is closed with the handle once the channel is freed: no write may be under way.
  send_queue_.AwaitWriteEnd();
  // No thread writes now, and none can begin: the session is this thread's.
  if (orderly) tls_->CloseNotify(sock_fd.load(std::memory_order_acquire));
  ScopedLock guard(lock);
  callback = nullptr;
  user_data = nullptr;
}

CNetSocket::~CNetSocket() {
  Stop();
  // No new task can be queued now that the channel has left its I/O thread. Wait for those queued
  // or running; the ones on this thread's own stack (this destructor runs inside a callback of this
  // channel) cannot finish first, so they are told instead that the channel is gone.
  int own = 0;
  for (ServeFrame* f = t_serving; f != nullptr; f = f->outer) {
    if (f->channel == this) {
      f->destroyed = true;
      ++own;
    }
  }
  callee_queue_.AwaitTasks(own);
  // A channel that never took a handle has none to close (conx_handle is 0).
  DropHandle(true);
  delete tls_;  // no thread writes or reads for the channel any more
  spare_.Drop();
  std::free(recv_buffer);
  lock.Destroy();
}

void CNetSocket::UseTls(rpcwire::TlsLink* tls) {
  tls_ = tls;
  send_queue_.SetTls(tls);
}

void CNetSocket::PutSpare(uint8_t* buf, int size) {
  spare_.Put(buf, size);
}

bool CNetSocket::GrowBuffer(uint8_t** buffer, int32_t* size, int needed, int keep,
                            CNetSocket* spare_from) {
  return rpcwire::GrowBuffer(buffer, size, needed, keep,
                             spare_from != nullptr ? &spare_from->spare_ : nullptr);
}

bool CNetSocket::IsServedByThisThread() const {
  for (const ServeFrame* f = t_serving; f != nullptr; f = f->outer) {
    if (f->channel == this) return true;
  }
  return false;
}

bool CNetSocket::IsDead(uint32_t bound_ms) const {
  if (!IsRunning()) return true;
  // Read before the state: the I/O thread marks the channel connected first and "ever connected"
  // after, so a channel that connects between the two reads would otherwise be taken for one
  // that has lost its connection, and a peer admitted a moment ago would be dropped.
  const bool ever = ever_connected_.load(std::memory_order_acquire) != 0;
  if (IsConnected()) return false;
  if (ever) return true;
  return rpcwire::ClockTicks() - started_at_.load(std::memory_order_relaxed) > bound_ms;
}

// The caller holds the owner's lock, which a record's declaration cannot name.
int CNetFun::SendData() NO_THREAD_SAFETY_ANALYSIS {
  return owner->SendRecordLocked(this);
}

int CNetSocket::SendRecordLocked(CNetFun* rec) {
  rec->PrepareSend();
  bool write = false;
  int r = send_queue_.Queue(rec, &write);
  if (r == ERR_NOT_CONNECTED) {
    rec->send_next = nullptr;
    rec->sent_ok.store(0, std::memory_order_relaxed);
    rec->in_flight.store(0, std::memory_order_release);
    FinishSentLocked(rec);
  } else if (write) {
    FlushAndFinishLocked();
  }
  write_trace(rpcwire::TRACE_DETAIL, nullptr, 0, nullptr, "CNetFun::SendData(%d,%s) = %d", rec->id,
              rec->name, r);
  return r;
}

void CNetFun::PrepareSend() {
  rpcwire::FrameHeader h;
  h.id = static_cast<uint16_t>(id % rpcwire::kCallerSlots);
  h.name_len = static_cast<uint16_t>(head_len - rpcwire::kHeaderLen);
  h.active = active;
  h.paramcnt = param_count;
  h.len = static_cast<uint32_t>(data_len);
  h.result = result;
  h.time_stamp = time_stamp;
  rpcwire::EncodeHeader(buffer, h);
  rpcwire::Store32(buffer + data_len, rpcwire::FrameCheck(h.len, h.paramcnt, h.id, h.result));
  if (active != 0) {
    // Before the frame leaves, so that its reply, however fast, finds the record waiting; a send
    // that fails leaves it so as well, and a lost connection releases it.
    result = ERR_WAIT_REPLY;
    sys_ResetEvent(reply_event);
    awaiting_reply = 1;
  }
  in_flight.store(1, std::memory_order_relaxed);
}

int CNetFun::SendPrepared() {
  // Read before the send: a reply's record may be finished and taken again before it returns.
  const uint16_t record_id = id;
  const int r = owner->SendRecord(this);
  write_trace(rpcwire::TRACE_DETAIL, nullptr, 0, nullptr, "CNetFun::SendData(%d) = %d", record_id,
              r);
  return r;
}

int CNetSocket::SendRecord(CNetFun* rec, bool behind) {
  bool write = false;
  const int r = behind ? send_queue_.QueueBehind(rec) : send_queue_.Queue(rec, &write);
  if (r == ERR_NOT_CONNECTED) {
    rec->send_next = nullptr;
    rec->sent_ok.store(0, std::memory_order_relaxed);
    rec->in_flight.store(0, std::memory_order_release);
    FinishSent(rec);
  } else if (write) {
    FlushAndFinish();
  }
  return r;
}

void CNetSocket::FinishSent(CNetFun* done) {
  if (done == nullptr) return;
  ScopedLock guard(lock);
  FinishSentLocked(done);
}

void CNetSocket::FinishSentLocked(CNetFun* done) {
  bool freed = false;
  while (done != nullptr) {
    CNetFun* rec = done;
    done = rec->send_next;
    rec->send_next = nullptr;
    if (rec->reply_out == 0) continue;  // a request: its caller waits for the reply
    // Only a reply that went out answers the call's resends; after a failed send a resend runs
    // the call again rather than waiting for an answer that never comes.
    const int index = static_cast<int>(rec - callee_slots);
    if (rec->sent_ok.load(std::memory_order_relaxed) != 0 && index >= 0 &&
        index < rpcwire::kCalleeSlots)
      requests_.NoteAnswered(index, *rec);
    // A buffer that grew for a large call goes now: the next large request grows the receive
    // buffer, and both must not be held at once.
    rec->ShrinkIfLarge();
    rec->Release();
    freed = true;
  }
  // A request that found every callee record busy waits in the receive buffer for this.
  if (freed && read_held_.load(std::memory_order_acquire)) rpcwire::loop::Poke(this);
}

void CNetSocket::FlushAndFinish() {
  bool lost = false;
  bool wrote = false;
  CNetFun* done = send_queue_.Flush(&lost, &wrote);
  // A reply read before its request had left waits in the receive buffer for this.
  if (wrote && read_held_.load(std::memory_order_seq_cst)) rpcwire::loop::Poke(this);
  FinishSent(done);
  if (lost) ProcessDisconn();
}

void CNetSocket::FlushAndFinishLocked() {
  bool lost = false;
  bool wrote = false;
  CNetFun* done = send_queue_.Flush(&lost, &wrote);
  if (wrote && read_held_.load(std::memory_order_seq_cst)) rpcwire::loop::Poke(this);
  FinishSentLocked(done);
  if (lost) ProcessDisconnLocked();
}

void CNetSocket::OnWritable() {
  if (tls_ != nullptr && tls_->handshaking()) {
    if (IsRunning()) TlsStep(false);
    return;
  }
  WriteQueued();
}

void CNetSocket::WriteQueued() {
  if (!send_queue_.BeginWrite()) return;
  FlushAndFinish();
}

int CNetSocket::Recv(void* buf, int size) {
  if (!IsConnected()) return ERR_NOT_CONNECTED;
  const int fd = sock_fd.load(std::memory_order_acquire);
  const int rc = sys_Select(&fd, 1, kRecvWaitMs);
  if (rc < 0) return rc;
  const int n = sys_Recv(fd, buf, size);
  if (n > 0) {
    write_trace(rpcwire::TRACE_PROGRESS, nullptr, 0, nullptr, "socket:%d recv len=%d", conx_handle,
                n);
  } else if (n == ERR_NOT_CONNECTED) {
    ProcessDisconn();
  }
  return n;
}

void CNetSocket::ProcessDisconn() {
  if (IsConnected()) {
    ScopedLock guard(lock);
    MarkLostLocked();
  }
}

void CNetSocket::ProcessDisconnLocked() {
  if (IsConnected()) MarkLostLocked();
}

void CNetSocket::MarkLostLocked() {
  // Tested again under the lock: two threads that both saw the loss trace it once.
  if (!IsConnected()) return;
  write_trace(rpcwire::TRACE_WARNING, kSource, 582, "CNetSocket::ProcessDisconn",
              "rpcwire(%d) disconn", conx_handle);
  CNetFun* failed = send_queue_.MarkLost();
  ++lost_connections_;
  for (CNetFun& rec : caller_slots) {
    // A caller still waiting wakes to this result even when the channel reconnects before it
    // runs.
    if (rec.awaiting_reply) rec.result = ERR_NOT_CONNECTED;
    rec.Release();
  }
  // The connection's calls are forgotten with it.
  requests_.Forget();
  FinishSentLocked(failed);
}

int CNetSocket::RegistFun(rpcwire_process_fn fn, void* data) {
  ScopedLock guard(lock);
  callback = fn;
  user_data = data;
  return 0;
}

CNetFun* CNetSocket::AllocCalleeFun(const char* call_name, bool* finishing) {
  ScopedLock guard(lock);
  return AllocCalleeFunLocked(call_name, finishing);
}

CNetFun* CNetSocket::AllocCalleeFunLocked(const char* call_name, bool* finishing) {
  for (int i = 0; i < rpcwire::kCalleeSlots; ++i) {
    CNetFun& rec = callee_slots[i];
    if (rec.in_use) {
      if (finishing != nullptr && rec.reply_out != 0) *finishing = true;
      continue;
    }
    if (!rec.Take(call_name, static_cast<int>(std::strlen(call_name)), false)) return nullptr;
    rpcwire::RaiseMaxSlotIndex(i);
    return &rec;
  }
  return nullptr;
}

int CNetSocket::ProcessCallback(const rpcwire::FrameHeader& header, const char* call_name,
                                const uint8_t* params) {
  CNetFun* rec = nullptr;
  {
    // Only this thread takes callee records, so no other copy can start being served between
    // the test and the taking. A held request is tested again when it goes on: a call served
    // meanwhile may have answered this copy.
    ScopedLock guard(lock);
    if (IsRepeatLocked(header, call_name)) return 0;
    bool held = false;
    rec = TakeOrHoldLocked(header, call_name, &held);
    if (held) return kHeld;
  }
  if (rec == nullptr) {
    write_trace(rpcwire::TRACE_ERROR, kSource, 661, "CNetSocket::ProcessCallback",
                "%s Get reply NetData return null.", call_name);
    return 0;
  }
  if (RefuseWithoutCallback(rec)) return 0;
  if (LoadParams(header, rec, params) != 0) {
    ScopedLock guard(lock);
    rec->Release();
    return ERR_PARSE;
  }
  write_trace(rpcwire::TRACE_DETAIL, nullptr, 0, nullptr, "ProcessCallback(%s) param count = %d.",
              call_name, rec->param_count);
  return QueueOrRefuse(rec);
}

bool CNetSocket::IsRepeatLocked(const rpcwire::FrameHeader& header, const char* call_name) {
  using Repeat = rpcwire::RequestMemory::Repeat;
  const Repeat repeat = requests_.See(header, call_name, !held_seen_, callee_slots);
  held_seen_ = false;
  if (repeat == Repeat::kNone) return false;
  write_trace(rpcwire::TRACE_DETAIL, nullptr, 0, nullptr,
              repeat == Repeat::kServing
                  ? "%s(%d) time-stamp=%d is being served: the copy is not run."
                  : "%s(%d) time-stamp=%d was answered: the copy is not run.",
              call_name, header.id, header.time_stamp);
  return true;
}

CNetFun* CNetSocket::TakeOrHoldLocked(const rpcwire::FrameHeader& header, const char* call_name,
                                      bool* held) {
  bool finishing = false;
  CNetFun* rec = AllocCalleeFunLocked(call_name, &finishing);
  if (rec != nullptr) {
    rec->id = header.id;
    rec->time_stamp = header.time_stamp;
    // A request still read after the loss was noticed belongs to no connection it could be
    // answered on.
    requests_.Begin(static_cast<int>(rec - callee_slots), header.id, IsConnected());
    return rec;
  }
  if (finishing) {
    // A record whose reply is being written is released once the write ends, and the peer may
    // send its next call before that: such a record is as good as free. The request waits in
    // the receive buffer, and reading pauses, until a record is released (under this lock, so
    // the release sees the pause).
    held_seen_ = true;
    read_held_.store(true, std::memory_order_release);
    *held = true;
  }
  return nullptr;
}

bool CNetSocket::RefuseWithoutCallback(CNetFun* rec) {
  ScopedLock guard(lock);
  if (callback != nullptr) return false;
  write_trace(rpcwire::TRACE_ERROR, kSource, 670, "CNetSocket::ProcessCallback",
              "NO register process callback fun.");
  ReplyAtOnceLocked(rec, ERR_NO_CALLBACK);
  return true;
}

int CNetSocket::QueueOrRefuse(CNetFun* rec) {
  int64_t check_at = 0;
  const int r = callee_queue_.Push(rec, CalleeTask, this, rpcwire::loop::NowUs(), &check_at);
  if (check_at != 0) rpcwire::loop::Arm(this, check_at);
  if (r >= 0) return 0;
  write_trace(rpcwire::TRACE_ERROR, kSource, 684, "CNetSocket::ProcessCallback",
              "pool_thread return error.%d", r);
  // Answered at once with a failure: a call left without a reply would keep its caller
  // waiting for as long as it is willing to, for ever with no timeout.
  ScopedLock guard(lock);
  rec->ClearParams();
  ReplyAtOnceLocked(rec, ERR_FAILED);
  return r;
}

void CNetSocket::OnDue(int64_t now_us) {
  int64_t check_at = 0;
  CNetFun* refused = callee_queue_.Check(now_us, CalleeTask, this, &check_at);
  if (check_at != 0) rpcwire::loop::Arm(this, check_at);
  // After the look at the queue: a task that left replies unwritten while calls waited may be
  // blocked in its next callback now, and these replies are not to wait for it (see CalleeTask).
  WriteQueued();
  if (refused == nullptr) return;
  write_trace(rpcwire::TRACE_ERROR, kSource, 684, "CNetSocket::ProcessCallback",
              "pool_thread return error.%d", ERR_FAILED);
  ScopedLock guard(lock);
  // The call waited on this thread's own turns, between which the connection may have been lost
  // and made again: an answer goes only to the connection the call came on.
  const int index = static_cast<int>(refused - callee_slots);
  if (!IsRunning() || !IsConnected() || !requests_.IsLive(index)) {
    refused->Release();
    return;
  }
  refused->ClearParams();
  ReplyAtOnceLocked(refused, ERR_FAILED);
}

void CNetSocket::ReplyAtOnceLocked(CNetFun* rec, int result) {
  rec->result = result;
  // The record is released once its reply is written or has failed.
  rec->reply_out = 1;
  SendRecordLocked(rec);
}

int CNetSocket::ProcessCall(CNetFun* rec) {
  const int32_t ts = rec->time_stamp;
  rpcwire_process_fn fn;
  void* data;
  {
    ScopedLock guard(lock);
    fn = callback;
    data = user_data;
  }
  const int b = fn != nullptr ? fn(rec, rec->name, data) : ERR_NO_CALLBACK;
  if (t_serving != nullptr && t_serving->destroyed) return ERR_NOT_CONNECTED;  // channel freed
  ScopedLock guard(lock);
  const int index = static_cast<int>(rec - callee_slots);
  // A channel that lost its connection during the callback may have a new one by now, whose
  // peer never made this call: the reply must not go there.
  if (!IsRunning() || !IsConnected() || !requests_.IsLive(index)) {
    // No reply can go out; release the record here, or a channel that reconnects would run out
    // of callee records one lost call at a time.
    if (rec->time_stamp == ts) rec->Release();
    return ERR_NOT_CONNECTED;
  }
  if (rec->time_stamp != ts) return 0;
  rec->result = b;
  rec->PrepareSend();
  rec->reply_out = 1;
  {
    // The record stays in use until its reply is written (or has failed): nothing else takes or
    // changes it meanwhile (a resend of its call counts as being served), and whichever thread
    // finishes the write releases it. This thread never waits for a peer that does not read.
    ScopedUnlock unlocked(lock);
    const uint16_t record_id = rec->id;  // the record may be released once its reply is written
    const int r = SendRecord(rec, true);
    write_trace(rpcwire::TRACE_DETAIL, nullptr, 0, nullptr, "CNetFun::SendData(%d) = %d", record_id,
                r);
  }
  return 0;
}

int CalleeTask(void* arg) {
  CNetSocket* channel = static_cast<CNetSocket*>(arg);
  ServeFrame frame{channel, false, t_serving};
  t_serving = &frame;
  // Replies left in the send queue unwritten while the next calls are served: one write then
  // carries several, instead of a write (and a wake-up of the peer) per call. They stay unwritten
  // only while the I/O thread has a look at the callee queue due, which writes them should the
  // next callback block; the task writes them itself before a call without such a look, after
  // kRepliesPerWrite of them, and before it ends.
  int unwritten = 0;
  CNetFun* rec = channel->callee_queue_.Next(false);
  while (rec != nullptr) {
    if (channel->IsRunning()) {
      channel->ProcessCall(rec);
    } else {
      // The channel is being destroyed and waits for this task: drop the call unserved.
      ScopedLock guard(channel->lock);
      rec->Release();
    }
    if (frame.destroyed) break;  // the callback freed the channel, which counted this task
    bool looked_at = false;
    CNetFun* next =
        ++unwritten < kRepliesPerWrite ? channel->callee_queue_.TryNext(&looked_at) : nullptr;
    if (next == nullptr || !looked_at) {
      channel->WriteQueued();
      unwritten = 0;
    }
    rec = next != nullptr ? next : channel->callee_queue_.Next(true);
  }
  t_serving = frame.outer;
  return 0;
}
