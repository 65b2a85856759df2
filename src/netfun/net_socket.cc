// The channel object: construction, destruction, sending, the lost connection and incoming calls.
#include "netfun/net_socket.h"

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
  recv_buffer = new (std::nothrow) uint8_t[rpcwire::kBufferStep];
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
  if (running.exchange(0) == 0) return;
  ProcessDisconn();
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
  delete[] recv_buffer;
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
    ProcessDisconn();
  }
  return n;
}

void CNetSocket::ProcessDisconn() {
  if (!IsConnected()) return;
  ScopedLock guard(lock);
  // Tested again under the lock: two threads that both saw the loss trace it once.
  if (!IsConnected()) return;
  write_trace(rpcwire::TRACE_WARNING, kSource, 582, "CNetSocket::ProcessDisconn",
              "rpcwire(%d) disconn", conx_handle);
  conn_state.store(0, std::memory_order_release);
  for (CNetFun& rec : caller_slots) rec.Release();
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

int CNetSocket::ProcessCallback(const rpcwire::FrameHeader& header, const char* call_name,
                                const uint8_t* params) {
  CNetFun* rec = AllocCalleeFun(call_name);
  if (rec == nullptr) {
    write_trace(rpcwire::TRACE_ERROR, kSource, 661, "CNetSocket::ProcessCallback",
                "%s Get reply NetData return null.", call_name);
    return 0;
  }
  rec->id = header.id;
  rec->time_stamp = header.time_stamp;
  {
    ScopedLock guard(lock);
    if (callback == nullptr) {
      write_trace(rpcwire::TRACE_ERROR, kSource, 670, "CNetSocket::ProcessCallback",
                  "NO register process callback fun.");
      rec->result = ERR_NO_CALLBACK;
      rec->SendData();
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
  if (!IsRunning() || !IsConnected()) {
    // No reply can go out; release the record here, or a channel that reconnects would run out
    // of callee records one lost call at a time.
    if (rec->time_stamp == ts) rec->Release();
    return ERR_NOT_CONNECTED;
  }
  if (rec->time_stamp == ts) {
    rec->result = b;
    rec->SendData();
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
