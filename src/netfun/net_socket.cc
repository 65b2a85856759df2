// The channel object: construction, destruction, sending, the lost connection and incoming calls.
#include "netfun/net_socket.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "conx.h"
#include "trace/trace.h"

using rpcwire::ScopedLock;

namespace {

constexpr const char* kSource = "netfun";
// One slice of the worker's wait for bytes: how soon it notices a stop while the peer is quiet.
constexpr int kRecvWaitMs = 50;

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

}  // namespace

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
  lock = sys_InitializeCriticalSection();
  for (int i = 0; i < rpcwire::kCallerSlots; ++i) {
    caller_slots[i].id = static_cast<uint16_t>(i);
    caller_slots[i].owner = this;
    callee_slots[i].id = static_cast<uint16_t>(rpcwire::kCallerSlots + i);
    callee_slots[i].owner = this;
  }
}

CNetSocket* CNetSocket::Create() {
  CNetSocket* channel = new (std::nothrow) CNetSocket();
  if (channel == nullptr) return nullptr;
  // Without its lock every guard of the channel would be a no-op: refuse rather than run unlocked.
  if (channel->lock == OSBASE_NO_HANDLE || channel->recv_buffer == nullptr) {
    write_trace(rpcwire::TRACE_ERROR, kSource, 560, "CNetSocket::Create",
                "no memory for a channel's lock or receive buffer.");
    delete channel;
    return nullptr;
  }
  return channel;
}

void CNetSocket::Stop() {
  // A worker told to end by RequestStop is still waited for here.
  if (running.exchange(0) == 0 && thread == -1) return;
  ProcessDisconn(rpcwire::TRACE_PROGRESS);
  sys_WaitForSingleObject(thread, -1);
  sys_CloseHandle(thread);
  thread = -1;
  ScopedLock guard(lock);
  callback = nullptr;
  user_data = nullptr;
}

CNetSocket::~CNetSocket() {
  Stop();
  // No new task can be queued now that the worker has ended. Wait for those queued or running;
  // the ones on this thread's own stack (this destructor runs inside a callback of this channel)
  // cannot finish first, so they are told instead that the channel is gone.
  int own = 0;
  for (ServeFrame* f = t_serving; f != nullptr; f = f->outer) {
    if (f->channel == this) {
      f->destroyed = true;
      ++own;
    }
  }
  {
    std::unique_lock<std::mutex> guard(tasks_mutex_);
    tasks_done_.wait(guard, [&] { return tasks_ <= own; });
  }
  conx_close(conx_handle);
  std::free(recv_buffer);
  sys_DeleteCriticalSection(lock);
}

bool CNetSocket::IsServedByThisThread() const {
  for (const ServeFrame* f = t_serving; f != nullptr; f = f->outer) {
    if (f->channel == this) return true;
  }
  return false;
}

bool CNetSocket::IsDead(uint32_t bound_ms) const {
  if (!IsRunning()) return true;
  if (IsConnected()) return false;
  if (ever_connected_.load(std::memory_order_acquire)) return true;
  return rpcwire::ClockTicks() - started_at_.load(std::memory_order_relaxed) > bound_ms;
}

int CNetFun::SendData() {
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
  const int r = owner->Send(buffer, data_len + rpcwire::kCheckLen);
  if (active != 0) {
    // Whatever the send gave: a caller now waits, and a lost connection releases it.
    result = ERR_WAIT_REPLY;
    sys_ResetEvent(reply_event);
    awaiting_reply = 1;
  }
  write_trace(rpcwire::TRACE_DETAIL, nullptr, 0, nullptr, "CNetFun::SendData(%d,%s) = %d", id, name,
              r);
  return r;
}

int CNetSocket::Send(const void* data, int length) {
  if (!IsConnected()) return ERR_NOT_CONNECTED;
  const int r = sys_Send(sock_fd.load(std::memory_order_acquire), data, length);
  if (r <= 0) {
    if (r == ERR_NOT_CONNECTED) ProcessDisconn();
    return r;
  }
  if (r != length) {
    write_trace(rpcwire::TRACE_ERROR, kSource, 643, "CNetSocket::Send",
                "socket:%d send len=%d ret=%d", conx_handle, length, r);
    return ERR_SEND;
  }
  return r;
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
    ProcessDisconn(rpcwire::TRACE_PROGRESS);
  }
  return n;
}

void CNetSocket::ProcessDisconn(int level) {
  if (!IsConnected()) return;
  ScopedLock guard(lock);
  // Tested again under the lock: two threads that both saw the loss trace it once.
  if (!IsConnected()) return;
  write_trace(level, kSource, 582, "CNetSocket::ProcessDisconn", "rpcwire(%d) disconn",
              conx_handle);
  conn_state.store(0, std::memory_order_release);
  ++lost_connections_;
  for (CNetFun& rec : caller_slots) {
    // A caller still waiting wakes to this result even when the worker reconnects before it runs.
    if (rec.awaiting_reply) rec.result = ERR_NOT_CONNECTED;
    rec.Release();
  }
  for (SlotCalls& slot : slot_calls_) slot.answered = false;
  for (CalleeCall& call : callee_calls_) call.live = false;
}

int CNetSocket::RegistFun(rpcwire_process_fn fn, void* data) {
  ScopedLock guard(lock);
  callback = fn;
  user_data = data;
  return 0;
}

CNetFun* CNetSocket::AllocCalleeFun(const char* call_name) {
  ScopedLock guard(lock);
  for (int i = 0; i < rpcwire::kCalleeSlots; ++i) {
    CNetFun& rec = callee_slots[i];
    if (rec.in_use) continue;
    if (!rec.Take(call_name, static_cast<int>(std::strlen(call_name)), false)) return nullptr;
    rpcwire::RaiseMaxSlotIndex(i);
    return &rec;
  }
  return nullptr;
}

CNetSocket::Repeat CNetSocket::SeeRequest(const rpcwire::FrameHeader& header,
                                          const char* call_name) {
  const int slot_id = header.id % rpcwire::kCallerSlots;  // below 64 already, as received
  SlotCalls& slot = slot_calls_[slot_id];
  if (header.result != ERR_WAIT_REPLY) {
    // The caller has taken its record for a new call: whatever came before on the slot is over.
    ++slot.era;
    slot.answered = false;
    return Repeat::kNone;
  }
  for (int i = 0; i < rpcwire::kCalleeSlots; ++i) {
    const CNetFun& rec = callee_slots[i];
    const CalleeCall& call = callee_calls_[i];
    if (rec.in_use && call.live && call.era == slot.era && rec.id == slot_id &&
        rec.time_stamp == header.time_stamp && std::strcmp(rec.name, call_name) == 0) {
      return Repeat::kServing;
    }
  }
  if (slot.answered && slot.time_stamp == header.time_stamp &&
      std::strcmp(slot.name, call_name) == 0) {
    return Repeat::kAnswered;
  }
  return Repeat::kNone;
}

void CNetSocket::NoteAnswered(int i) {
  const CNetFun& rec = callee_slots[i];
  SlotCalls& slot = slot_calls_[rec.id % rpcwire::kCallerSlots];
  if (callee_calls_[i].era != slot.era) return;
  slot.answered = true;
  slot.time_stamp = rec.time_stamp;
  std::memcpy(slot.name, rec.name, sizeof slot.name);
}

int CNetSocket::ProcessCallback(const rpcwire::FrameHeader& header, const char* call_name,
                                const uint8_t* params) {
  CNetFun* rec = nullptr;
  int index = -1;
  {
    // Only this thread takes callee records, so no other copy can start being served between
    // the test and the taking.
    ScopedLock guard(lock);
    const Repeat repeat = SeeRequest(header, call_name);
    if (repeat != Repeat::kNone) {
      write_trace(rpcwire::TRACE_DETAIL, nullptr, 0, nullptr,
                  repeat == Repeat::kServing
                      ? "%s(%d) time-stamp=%d is being served: the copy is not run."
                      : "%s(%d) time-stamp=%d was answered: the copy is not run.",
                  call_name, header.id, header.time_stamp);
      return 0;
    }
    rec = AllocCalleeFun(call_name);
    if (rec != nullptr) {
      rec->id = header.id;
      rec->time_stamp = header.time_stamp;
      index = static_cast<int>(rec - callee_slots);
      // A request still read after the loss was noticed belongs to no connection it could be
      // answered on.
      callee_calls_[index] =
          CalleeCall{slot_calls_[header.id % rpcwire::kCallerSlots].era, IsConnected()};
    }
  }
  if (rec == nullptr) {
    write_trace(rpcwire::TRACE_ERROR, kSource, 661, "CNetSocket::ProcessCallback",
                "%s Get reply NetData return null.", call_name);
    return 0;
  }
  {
    ScopedLock guard(lock);
    if (callback == nullptr) {
      write_trace(rpcwire::TRACE_ERROR, kSource, 670, "CNetSocket::ProcessCallback",
                  "NO register process callback fun.");
      rec->result = ERR_NO_CALLBACK;
      // A send that found the connection gone has already forgotten the connection's calls.
      if (rec->SendData() > 0) NoteAnswered(index);
      rec->Release();
      return 0;
    }
  }
  if (ParseParam(header, rec, params) != 0) {
    ScopedLock guard(lock);
    rec->Release();
    return ERR_PARSE;
  }
  write_trace(rpcwire::TRACE_DETAIL, nullptr, 0, nullptr, "ProcessCallback(%s) param count = %d.",
              call_name, rec->param_count);
  {
    std::lock_guard<std::mutex> guard(tasks_mutex_);
    ++tasks_;
  }
  const int r = pool_thread(CalleeTask, rec);
  if (r < 0) {
    write_trace(rpcwire::TRACE_ERROR, kSource, 684, "CNetSocket::ProcessCallback",
                "pool_thread return error.%d", r);
    {
      ScopedLock guard(lock);
      rec->Release();
    }
    TaskDone();
    return r;
  }
  return 0;
}

void CNetSocket::TaskDone() {
  std::lock_guard<std::mutex> guard(tasks_mutex_);
  --tasks_;
  tasks_done_.notify_all();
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
  if (!IsRunning() || !IsConnected() || !callee_calls_[index].live) {
    // No reply can go out; release the record here, or a channel that reconnects would run out
    // of callee records one lost call at a time.
    if (rec->time_stamp == ts) rec->Release();
    return ERR_NOT_CONNECTED;
  }
  if (rec->time_stamp == ts) {
    rec->result = b;
    // Only a reply that went out answers the call's resends; after a failed send a resend runs
    // the call again rather than waiting for an answer that never comes.
    if (rec->SendData() > 0) NoteAnswered(index);
    rec->Release();
  }
  return 0;
}

int CalleeTask(void* arg) {
  CNetFun* rec = static_cast<CNetFun*>(arg);
  CNetSocket* channel = rec->owner;
  ServeFrame frame{channel, false, t_serving};
  t_serving = &frame;
  if (channel->IsRunning()) {
    channel->ProcessCall(rec);
  } else {
    // The channel is being destroyed and waits for this task: drop the call unserved.
    ScopedLock guard(channel->lock);
    rec->Release();
  }
  t_serving = frame.outer;
  if (!frame.destroyed) channel->TaskDone();
  return 0;
}
