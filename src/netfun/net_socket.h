// CNetSocket, the channel: one TCP connection with its call records, lock and worker thread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "netfun/frame.h"
#include "netfun/net_fun.h"
#include "osbase.h"
#include "rpcwire.h"

namespace rpcwire {

// Holds an osbase critical section for a scope. The channel's lock is re-entrant, so a send that
// finds the connection gone may take it again in ProcessDisconn.
class ScopedLock {
 public:
  explicit ScopedLock(int64_t lock) : lock_(lock) { sys_EnterCriticalSection(lock_); }
  ~ScopedLock() {
    if (lock_ != -1) sys_LeaveCriticalSection(lock_);
  }
  // Leaves the lock before the end of the scope.
  void Unlock() {
    sys_LeaveCriticalSection(lock_);
    lock_ = -1;
  }
  ScopedLock(const ScopedLock&) = delete;
  ScopedLock& operator=(const ScopedLock&) = delete;

 private:
  int64_t lock_;
};

// The process-wide highest slot index handed out so far, in any channel; each rise is traced.
void RaiseMaxSlotIndex(int index);
int MaxSlotIndex();

}  // namespace rpcwire

// Threads: the worker thread (the only reader of the socket: receive loop, reply matching,
// callee record taking), pool threads (process callbacks and their replies) and application
// threads (outgoing calls, exports, destruction).
//
// `lock` guards the taking and releasing of records, conn_state's change to 0, the callback pair,
// reply matching and every send, so frames from different threads never interleave. Lock order:
// the proxy's lock before a channel's lock, never after. `running`, `conn_state` and `sock_fd` are
// atomics read without the lock. `recv_buffer` and `capacity` belong to the worker thread alone.
class CNetSocket {
 public:
  CNetSocket();
  // Stops the worker, wakes waiting callers, waits for the pool tasks serving this channel (a
  // callback that releases its own channel is not waited for and is told not to touch it again),
  // then frees everything. Takes no lock of the caller's.
  virtual ~CNetSocket();
  CNetSocket(const CNetSocket&) = delete;
  CNetSocket& operator=(const CNetSocket&) = delete;

  // ---- Connection and receive loop.
  // Attaches a conx handle and starts the worker thread. 0, ERR_STATE when started already,
  // ERR_INVALID_HANDLE when conx does not know the handle (the channel is then unchanged).
  int Start(int handle, int timeout_ms);
  static int WorkThread(void* channel);
  void ProcessRecvMsg();
  int ProcessOneMsg(const rpcwire::FrameHeader& header, const uint8_t* frame);
  bool Resize(int needed, int keep);  // false when the memory cannot be had
  // Loads the parameters of a received frame into an emptied record. `params` points behind the
  // name; the frame's parameter area ends at offset header.len from the frame's start.
  static int ParseParam(const rpcwire::FrameHeader& header, CNetFun* rec, const uint8_t* params);

  // ---- Sending, receiving, incoming calls.
  // Sends one frame. Takes no lock of the channel's and may run with or without it: a frame that
  // finds another thread writing is queued (by pointer, not copied) and leaves with that thread's
  // next write, so frames from different threads neither interleave nor split one another. Returns
  // when the frame is out or has failed, with the result of the write that carried it.
  int Send(const void* data, int length) { return SendFrame(data, length, nullptr); }
  // Send for a record's frame: `in_flight`, when given, is cleared (release) once the write that
  // carried the frame has ended, whatever its result.
  int SendFrame(const void* data, int length, std::atomic<uint8_t>* in_flight);
  int Recv(void* buf, int size);
  void ProcessDisconn();
  CNetFun* AllocCalleeFun(const char* call_name);
  int ProcessCallback(const rpcwire::FrameHeader& header, const char* call_name,
                      const uint8_t* params);
  int ProcessCall(CNetFun* rec);
  int RegistFun(rpcwire_process_fn fn, void* data);

  // ---- Outgoing calls.
  CNetFun* GetRpcWire(const char* call_name);
  int FreeFun(int slot);
  int RunFun(int slot);
  CNetFun* Call(const char* call_name, const void* d1, int l1, const void* d2, int l2,
                const void* d3, int l3, const void* d4, int l4, const void* d5, int l5,
                const void* d6, int l6);

  // Stops the channel without freeing it: the worker ends, the connection counts as lost and every
  // waiting caller wakes with ERR_NOT_CONNECTED. Idempotent; the destructor runs it first.
  void Stop();

  // True once the worker connected and later lost the connection, or when `bound_ms` passed since
  // Start without a connection: such a channel counts as dead.
  bool IsDead(uint32_t bound_ms) const;

  // True when the calling thread is serving an incoming call of this channel (in a callback).
  bool IsServedByThisThread() const;

  bool IsConnected() const { return conn_state.load(std::memory_order_acquire) == 1; }
  bool IsRunning() const { return running.load(std::memory_order_acquire) != 0; }

  std::atomic<uint8_t> running{0};
  std::atomic<int32_t> conn_state{0};
  int32_t conx_handle = 0;
  std::atomic<int32_t> sock_fd{0};
  int32_t timeout = -1;  // written by Start before the worker exists, read-only afterwards
  int64_t thread = -1;
  int64_t lock = -1;
  rpcwire_process_fn callback = nullptr;  // guarded by lock, together with user_data
  void* user_data = nullptr;
  uint8_t* recv_buffer = nullptr;  // worker thread only
  int32_t capacity = 0;            // worker thread only
  CNetFun caller_slots[rpcwire::kCallerSlots];
  CNetFun callee_slots[rpcwire::kCalleeSlots];

 private:
  friend int CalleeTask(void* channel);
  // For the pool tasks of this channel: the next waiting incoming call, or null when none waits
  // (the task then ends and must not touch the channel again); CallDone after each call.
  CNetFun* NextCall();
  void CallDone();

  // One frame in the send queue, on the stack of the thread that sends it.
  struct SendItem {
    const uint8_t* data;
    int length;
    int result;  // the frame's send result, once done
    bool done;   // written or failed; the owner may return
    bool lead;   // the owner is to take over the writing, starting with its own list
    std::atomic<uint8_t>* in_flight;
    SendItem* next;
  };
  // Writes the queued lists while there are any, then gives the send path up (or passes it on to
  // a queued thread after kMaxRounds). Called with send_mu_ held, by the thread that writes.
  void LeadSends(std::unique_lock<std::mutex>& lk);
  // Writes one list of frames in order: runs of small frames gathered in staging_, other frames
  // straight from their owners' buffers. Sets each item's result. Without send_mu_.
  void WriteList(SendItem* list);
  int WriteFrame(const void* data, int length);

  // The send queue. Two lists take turns: one collects arriving frames while the other is being
  // written, and each has its own condition, so a write's end wakes only the threads it carried.
  std::mutex send_mu_;
  std::condition_variable send_done_[2];
  SendItem* send_head_[2] = {nullptr, nullptr};  // guarded by send_mu_
  SendItem* send_tail_[2] = {nullptr, nullptr};  // guarded by send_mu_
  int send_open_ = 0;                            // the list that collects; guarded by send_mu_
  bool sending_ = false;                         // a thread writes; guarded by send_mu_
  uint8_t* staging_ = nullptr;                   // the writing thread's alone

  // Pool tasks that serve a call of this channel, queued or running; guarded by tasks_mutex_.
  std::mutex tasks_mutex_;
  std::condition_variable tasks_done_;
  int tasks_ = 0;
  // Incoming calls waiting for a task, first in first out, and the tasks that are between two
  // calls (or not yet started) and so will take one without blocking; guarded by tasks_mutex_.
  CNetFun* serve_head_ = nullptr;
  CNetFun* serve_tail_ = nullptr;
  int serve_queued_ = 0;
  int free_runners_ = 0;
  // Counts the connections this channel has lost; a caller compares the count at its send with
  // the count when it wakes, so a reconnection in between cannot pass for the old connection.
  uint32_t lost_connections_ = 0;  // guarded by lock
  std::atomic<uint32_t> started_at_{0};
  std::atomic<uint8_t> ever_connected_{0};
};

// A pool task serving a channel's incoming calls: runs ProcessCall for each waiting call in turn,
// or drops the calls when the channel is being destroyed, and ends when none waits.
int CalleeTask(void* channel);
