// CNetSocket, the channel: one TCP connection with its call records, lock and worker thread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>

#include "netfun/frame.h"
#include "netfun/locks.h"
#include "netfun/net_fun.h"
#include "netfun/thread_annotations.h"
#include "osbase.h"
#include "rpcwire.h"
#include "trace/trace.h"

namespace rpcwire {

// The process-wide highest slot index handed out so far, in any channel; each rise is traced.
void RaiseMaxSlotIndex(int index);
int MaxSlotIndex();

// True while a channel owns the conx handle: from its successful Start until it closes the handle
// on destruction. A handle belongs to one channel alone, so Start refuses an owned one. Any thread.
bool HandleOwned(int handle);

// Test seam: from now on a buffer that would grow (by allocation, not by a kept buffer) beyond
// `bytes` fails to grow, as when the memory cannot be had; a negative value lifts the limit.
void SetBufferGrowthLimitForTesting(int64_t bytes);

}  // namespace rpcwire

// Threads: the worker thread (the only reader of the socket: receive loop, reply matching,
// callee record taking), pool threads (process callbacks and their replies) and application
// threads (outgoing calls, exports, destruction).
//
// `lock` guards the taking and releasing of records, conn_state's change to 0, the callback pair,
// reply matching and every send, so frames from different threads never interleave. Lock order:
// the proxy's lock before a channel's lock, never after; `lock` before `send_mu_`, and
// `tasks_mutex_` taken alone. The process-wide lock of the owned handles is taken alone too (or
// under the proxy's lock), and conx's own locks only under it. `running`, `conn_state` and
// `sock_fd` are atomics read without the lock. `recv_buffer` and `capacity` belong to the worker
// thread alone.
//
// The lock each member needs is written on its declaration, and Clang's thread-safety analysis
// checks every use. `lock` is re-entrant, but the analysis counts it held or not: a function that
// takes it has a `...Locked` form beside it for a thread that holds it already, and a holder calls
// that form instead of entering the lock a second time.
class CNetSocket {
 public:
  // Construction never throws; a channel whose lock or receive buffer could not be had is
  // incomplete and must not start: make channels that will run with Create.
  CNetSocket();
  // A new channel with its lock and receive buffer, or null when either cannot be had.
  // Never throws.
  static CNetSocket* Create();
  // Stops the worker, wakes waiting callers, waits for the pool tasks serving this channel (a
  // callback that releases its own channel is not waited for and is told not to touch it again),
  // then frees everything. Takes no lock of the caller's.
  virtual ~CNetSocket();
  CNetSocket(const CNetSocket&) = delete;
  CNetSocket& operator=(const CNetSocket&) = delete;

  // ---- Connection and receive loop.
  // Attaches a conx handle and starts the worker thread. 0, ERR_STATE when started already or
  // when another channel owns the handle, ERR_INVALID_HANDLE when conx does not know the handle,
  // ERR_FAILED when no thread can be had (the channel is then unchanged, and the handle stays
  // the caller's).
  int Start(int handle, int timeout_ms) EXCLUDES(lock);
  static int WorkThread(void* channel);
  void ProcessRecvMsg() EXCLUDES(lock);
  // What the bytes at hand in the receive buffer amount to.
  enum class Bytes {
    kFrame,     // a whole frame with a valid head and check starts them
    kNeedMore,  // a frame starts them but has not all come (or not even its header)
    kInvalid,   // they start with a head that no frame can have
    kNoMemory,  // the buffer is full of a frame and cannot grow for the rest
  };
  // Classifies `count` bytes that start a frame; for kFrame and a kNeedMore with a header, fills
  // the header and the frame's length on the stream (len + 4). Never kNoMemory.
  static Bytes ClassifyBytes(const uint8_t* data, int count, rpcwire::FrameHeader* header,
                             int* total);
  // Grows a receive buffer full of `held` bytes of a frame of `total` bytes by at most its
  // size again: kNeedMore, or kNoMemory when the memory cannot be had.
  Bytes MakeRoom(int total, int held);
  // Traces an invalid head with the bytes it drops and the peer that sent them. Worker thread.
  void TraceInvalidHead(int dropped);
  // Gives the memory that grew for a large frame or call back once the channel is idle: the
  // receive buffer and every free callee record return to their base size. False while a callee
  // record still serves a call (to be looked at again).
  bool ShrinkIdleBuffers() EXCLUDES(lock);
  int ProcessOneMsg(const rpcwire::FrameHeader& header, const uint8_t* frame) EXCLUDES(lock);
  // Grows recv_buffer to at least `needed` bytes (in steps of 4096), keeping what it holds.
  bool Resize(int needed, int keep);  // false when the memory cannot be had
  // Loads the parameters of a received frame into an emptied record. `params` points behind the
  // name; the frame's parameter area ends at offset header.len from the frame's start.
  static int ParseParam(const rpcwire::FrameHeader& header, CNetFun* rec, const uint8_t* params);
  // ParseParam for the frame being routed by the worker: a large frame that starts the receive
  // buffer is not copied — the record takes the receive buffer with the frame in it (AdoptFrame)
  // and its parameters are indexed where they lie.
  int LoadParams(const rpcwire::FrameHeader& header, CNetFun* rec, const uint8_t* params);

  // ---- Sending, receiving, incoming calls.
  // Sends one frame, without the channel lock (a send that finds the connection lost takes it to
  // mark the loss). A frame that finds another thread writing is queued (by pointer, not copied)
  // and leaves with that thread's next write, so frames from different threads neither interleave
  // nor split one another. Returns when the frame is out or has failed, with the result of the
  // write that carried it.
  int Send(const void* data, int length) EXCLUDES(lock, send_mu_) {
    return SendFrame(data, length, nullptr);
  }
  // Send for a record's frame: `in_flight`, when given, is cleared (release) once the write that
  // carried the frame has ended, whatever its result.
  int SendFrame(const void* data, int length, std::atomic<uint8_t>* in_flight)
      EXCLUDES(lock, send_mu_);
  // SendFrame for a holder of the lock, which marks a loss it finds with the lock it holds.
  int SendFrameLocked(const void* data, int length, std::atomic<uint8_t>* in_flight) REQUIRES(lock)
      EXCLUDES(send_mu_);
  // CNetFun::SendData for a holder of the lock: writes the record's header and check and sends its
  // frame (caller records are then left awaiting their reply).
  int SendRecordLocked(CNetFun* rec) REQUIRES(lock) EXCLUDES(send_mu_);
  int Recv(void* buf, int size) EXCLUDES(lock, send_mu_);
  // Marks the connection lost and releases the waiting callers, then waits (bounded by the
  // send-stall limit) for a write still under way on the old socket. Every loss is traced once,
  // as a warning with its location, whatever ended the connection (the peer, a failed send or
  // receive, our own stop): operators keep that level to see connections go.
  void ProcessDisconn() EXCLUDES(lock, send_mu_);
  // ProcessDisconn for a holder of the lock.
  void ProcessDisconnLocked() REQUIRES(lock) EXCLUDES(send_mu_);
  // Takes a free callee record (under the lock) or gives null; never waits. `finishing`, when
  // given, is set when a taken record is only writing its reply and will be free shortly.
  CNetFun* AllocCalleeFun(const char* call_name, bool* finishing = nullptr) EXCLUDES(lock);
  // AllocCalleeFun for a holder of the lock.
  CNetFun* AllocCalleeFunLocked(const char* call_name, bool* finishing = nullptr) REQUIRES(lock);
  int ProcessCallback(const rpcwire::FrameHeader& header, const char* call_name,
                      const uint8_t* params) EXCLUDES(lock, tasks_mutex_);
  int ProcessCall(CNetFun* rec) EXCLUDES(lock);
  int RegistFun(rpcwire_process_fn fn, void* data) EXCLUDES(lock);

  // ---- Outgoing calls.
  CNetFun* GetRpcWire(const char* call_name) EXCLUDES(lock);
  int FreeFun(int slot) EXCLUDES(lock);
  // Sends the record's request and waits for its reply, resending after `timeout`. With
  // bound_ms >= 0 the wait ends after that long with ERR_WAIT_REPLY (the record still waits).
  int RunFun(int slot, int bound_ms = -1) EXCLUDES(lock);
  CNetFun* Call(const char* call_name, const void* d1, int l1, const void* d2, int l2,
                const void* d3, int l3, const void* d4, int l4, const void* d5, int l5,
                const void* d6, int l6, int bound_ms = -1) EXCLUDES(lock);

  // Stops the channel without freeing it: the worker ends, the connection counts as lost and every
  // waiting caller wakes with ERR_NOT_CONNECTED. Idempotent; the destructor runs it first.
  void Stop() EXCLUDES(lock);
  // Tells the worker to end without waiting for it (it does within one 50 ms slice), so that many
  // channels can wind down together; Stop then only waits for what is left.
  void RequestStop() { running.store(0, std::memory_order_release); }

  // The channel keeps one large buffer (above kShrinkAbove) that a record or the receive loop gave
  // up, so that a stream of large calls reuses memory that is already there instead of giving it
  // back and faulting it in again for every call; it goes when the channel is idle. PutSpare
  // keeps the larger of the buffer given and the one kept and frees the other; TakeSpare hands
  // the kept buffer over when it holds at least `needed` bytes (null otherwise). Any thread; the
  // buffers are malloc'd and freed outside the spare's own lock.
  void PutSpare(uint8_t* buf, int size) EXCLUDES(spare_mu_);
  uint8_t* TakeSpare(int needed, int* size) EXCLUDES(spare_mu_);
  void DropSpare() EXCLUDES(spare_mu_);
  // Grows a malloc'd buffer of *size bytes, whose first `keep` bytes matter, to at least `needed`
  // bytes: with spare_from's kept buffer when it is that large, or else by realloc in steps of
  // kBufferStep. False, with nothing changed, when the memory cannot be had.
  static bool GrowBuffer(uint8_t** buffer, int32_t* size, int needed, int keep,
                         CNetSocket* spare_from);

  // Bridged message deliveries to this peer in flight, kept by the proxy's message bridge.
  std::atomic<int> deliveries{0};

  // True once the worker connected and later lost the connection, or when `bound_ms` passed since
  // Start without a connection: such a channel counts as dead.
  bool IsDead(uint32_t bound_ms) const;

  // True when the calling thread is serving an incoming call of this channel (in a callback).
  bool IsServedByThisThread() const;

  bool IsConnected() const { return conn_state.load(std::memory_order_acquire) == 1; }
  bool IsRunning() const { return running.load(std::memory_order_acquire) != 0; }

  std::atomic<uint8_t> running{0};
  std::atomic<int32_t> conn_state{0};
  int32_t conx_handle = 0;  // written by Start before the worker exists, read-only afterwards
  std::atomic<int32_t> sock_fd{0};
  // The channel lock. Outside the channel it is taken to release a record (CNetFun::Release) or
  // to look at the records' state.
  rpcwire::CriticalSection lock;
  uint8_t* recv_buffer = nullptr;  // worker thread only; malloc'd, so it can grow in place
  int32_t capacity = 0;            // worker thread only
  // The frame being routed: its offset in recv_buffer and the bytes held there; set by the
  // worker before it routes each frame; a record that takes the frame swaps recv_buffer.
  int32_t recv_at_ = 0;
  int32_t recv_held_ = 0;
  // The records' `in_use` and `awaiting_reply` are guarded by `lock`. The analysis cannot check
  // that: a record's fields cannot name the lock of the channel that holds the record.
  CNetFun caller_slots[rpcwire::kCallerSlots];
  CNetFun callee_slots[rpcwire::kCalleeSlots];

 private:
  friend int CalleeTask(void* channel);
  // For the pool tasks of this channel: the next waiting incoming call, or null when none waits
  // (the task then ends and must not touch the channel again); CallDone after each call.
  CNetFun* NextCall() EXCLUDES(tasks_mutex_);
  void CallDone() EXCLUDES(tasks_mutex_);
  // RunFun's result once its wait for caller record `rec` has ended: `stamp` and `lost_at_send`
  // are the record's stamp and the count of lost connections at its send.
  int CallOutcomeLocked(const CNetFun& rec, int32_t stamp, uint32_t lost_at_send) REQUIRES(lock);
  // SendFrame without the handling of a loss: `lost` is set when the write found the connection
  // lost, so the caller marks the loss in the form its locks allow.
  int SendQueued(const void* data, int length, std::atomic<uint8_t>* in_flight, bool* lost)
      EXCLUDES(send_mu_);
  // The part of ProcessDisconn under the lock: marks the connection lost once.
  void MarkLostLocked() REQUIRES(lock);
  // Takes `handle` for this channel (conx_handle), unless another channel owns it (ERR_STATE) or
  // conx does not know it (ERR_INVALID_HANDLE). Creating thread, before the worker exists.
  int TakeHandle(int handle);
  // Gives the taken handle up: closed with conx_close, or left open and the caller's again.
  void DropHandle(bool close);
  // The part of ProcessDisconn after it: waits for a write under way to end.
  void AwaitWriteEnd() EXCLUDES(send_mu_);

  int32_t timeout = -1;       // written by Start before the worker exists, read-only afterwards
  bool owns_handle_ = false;  // conx_handle is this channel's; written by Start and destruction
  int64_t thread = -1;        // the worker; written by Start and Stop only
  rpcwire_process_fn callback GUARDED_BY(lock) = nullptr;  // together with user_data
  void* user_data GUARDED_BY(lock) = nullptr;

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
  // a queued thread after kMaxRounds). Called with send_mu_ held, by the thread that writes; it
  // leaves send_mu_ while it writes and holds it again when it returns.
  void LeadSends() REQUIRES(send_mu_);
  // Writes one list of frames in order: runs of small frames gathered in staging_, other frames
  // straight from their owners' buffers. Sets each item's result. Without send_mu_.
  void WriteList(SendItem* list) EXCLUDES(send_mu_);
  int WriteFrame(const void* data, int length);

  // Frames from this size on are handed to their record with the receive buffer instead of being
  // copied into it. The fuzz build lowers it, so that its small inputs take that path too.
#ifndef RPCWIRE_ADOPT_ABOVE
#define RPCWIRE_ADOPT_ABOVE (64 * 1024)
#endif
  static constexpr int kAdoptAbove = RPCWIRE_ADOPT_ABOVE;
  // Indexes the parameters that lie in rec's buffer from data_len on (`left` bytes up to the
  // frame's len), checking them as ParseParam does.
  static int IndexParams(const rpcwire::FrameHeader& header, CNetFun* rec, int64_t left);
  // Swaps the receive buffer holding the routed frame (at its start) with rec's buffer, which
  // takes the bytes received behind the frame. False, with nothing changed, when the frame is
  // small, does not start the buffer, or rec's layout differs from the frame's.
  bool AdoptFrame(const rpcwire::FrameHeader& header, CNetFun* rec);

  // The send queue. Two lists take turns: one collects arriving frames while the other is being
  // written, and each has its own condition, so a write's end wakes only the threads it carried.
  // The items a list holds are written only under send_mu_ too, but live on their owners' stacks,
  // out of the analysis' reach.
  rpcwire::Mutex send_mu_;
  std::condition_variable send_done_[2];
  SendItem* send_head_[2] GUARDED_BY(send_mu_) = {nullptr, nullptr};
  SendItem* send_tail_[2] GUARDED_BY(send_mu_) = {nullptr, nullptr};
  int send_open_ GUARDED_BY(send_mu_) = 0;     // the list that collects
  bool sending_ GUARDED_BY(send_mu_) = false;  // a thread writes
  uint8_t* staging_ = nullptr;                 // the writing thread's alone

  // Repeated requests. A caller resends a request unchanged (slot id, stamp, name, and the result
  // ERR_WAIT_REPLY that its first send left) until the reply comes, and over one connection every
  // copy arrives. A resend equal to a call this connection is still serving, or to the last call
  // answered on its slot, is not run again: its effects would happen twice, and the one reply
  // answers every copy. A first send is always a new call, even with a stamp seen before: a peer
  // stamping with a millisecond clock may give two quick calls on one slot the same stamp, and a
  // record run a second time keeps its stamp. A copy that was dropped (no free callee record, the
  // pool refused) leaves nothing behind, so its resend runs.
  enum class Repeat { kNone, kServing, kAnswered };
  // Classifies a received request; a first send opens a new era of its slot, which ends every
  // older call there. Worker thread, lock held.
  Repeat SeeRequest(const rpcwire::FrameHeader& header, const char* call_name, bool first)
      REQUIRES(lock);
  // Notes callee record i, whose reply has just gone out, as its slot's last answered call (if
  // no newer call has started there). Lock held.
  void NoteAnswered(int i) REQUIRES(lock);

  struct SlotCalls {
    uint32_t era;   // raised by each first send on the slot
    bool answered;  // time_stamp and name hold the slot's last answered call of this era
    int32_t time_stamp;
    char name[rpcwire::kNameSize];
  };
  struct CalleeCall {
    uint32_t era;  // the era of its slot in which the record was taken
    bool live;     // it serves a call of the current connection
  };
  // By caller slot id and by callee record; guarded by lock. Losing the connection forgets every
  // answer and ends every call being served, so none is matched on, or answered on, the next
  // connection.
  SlotCalls slot_calls_[rpcwire::kCallerSlots] GUARDED_BY(lock) = {};
  CalleeCall callee_calls_[rpcwire::kCalleeSlots] GUARDED_BY(lock) = {};

  rpcwire::Mutex spare_mu_;
  uint8_t* spare_ GUARDED_BY(spare_mu_) = nullptr;
  int32_t spare_capacity_ GUARDED_BY(spare_mu_) = 0;

  // Pool tasks that serve a call of this channel, queued or running.
  rpcwire::Mutex tasks_mutex_;
  std::condition_variable tasks_done_;
  int tasks_ GUARDED_BY(tasks_mutex_) = 0;
  // Incoming calls waiting for a task, first in first out (linked by the records' serve_next,
  // written under tasks_mutex_ too), and the tasks that are between two calls (or not yet
  // started) and so will take one without blocking.
  CNetFun* serve_head_ GUARDED_BY(tasks_mutex_) = nullptr;
  CNetFun* serve_tail_ GUARDED_BY(tasks_mutex_) = nullptr;
  int serve_queued_ GUARDED_BY(tasks_mutex_) = 0;
  int free_runners_ GUARDED_BY(tasks_mutex_) = 0;
  // Counts the connections this channel has lost; a caller compares the count at its send with
  // the count when it wakes, so a reconnection in between cannot pass for the old connection.
  uint32_t lost_connections_ GUARDED_BY(lock) = 0;
  std::atomic<uint32_t> started_at_{0};
  std::atomic<uint8_t> ever_connected_{0};
};

// A pool task serving a channel's incoming calls: runs ProcessCall for each waiting call in turn,
// or drops the calls when the channel is being destroyed, and ends when none waits.
int CalleeTask(void* channel);
