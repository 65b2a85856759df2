// CNetSocket, the channel: one TCP connection with its call records, send queue and incoming
// calls, served by one of the process's I/O threads.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>

#include "loop/io_loop.h"
#include "netfun/buffers.h"
#include "netfun/callee_queue.h"
#include "netfun/frame.h"
#include "netfun/locks.h"
#include "netfun/net_fun.h"
#include "netfun/request_memory.h"
#include "netfun/send_queue.h"
#include "netfun/thread_annotations.h"
#include "osbase.h"
#include "rpcwire.h"
#include "trace/trace.h"

namespace rpcwire {

class TlsLink;

// The process-wide highest slot index handed out so far, in any channel; each rise is traced.
void RaiseMaxSlotIndex(int index);
int MaxSlotIndex();

// True while a channel owns the conx handle: from its successful Start until it closes the handle
// on destruction. A handle belongs to one channel alone, so Start refuses an owned one. Any thread.
bool HandleOwned(int handle);

// Receives in a row that give neither bytes nor a loss, on a socket said to be readable, before
// the connection counts as broken (it would otherwise be reported readable for ever): the same
// for the plain receive loop and the TLS one.
constexpr int kMaxRecvFailures = 64;

}  // namespace rpcwire

// The channel in parts, each with one owner and one lock:
// - the connection and its receive loop (recv_loop.cc): connecting, reading, reassembling and
//   routing frames. `recv_buffer`, `capacity` and the receive state belong to the I/O thread
//   alone; `running`, `conn_state` and `sock_fd` are atomics read without a lock.
// - the call records and the callback pair, under `lock`: the taking and releasing of records,
//   conn_state's change to 0, reply matching, and what the channel remembers of its incoming calls
//   (RequestMemory `requests_`, which tells a resent request from a new one).
// - the send queue (SendQueue `send_queue_`, its own mutex): frames queued by any thread and
//   written in order by whichever finds no writer at work, so frames from different threads never
//   interleave.
// - the callee queue (CalleeQueue `callee_queue_`, its own mutex): the incoming calls waiting for
//   this channel's pool tasks, and the count of those tasks that destruction waits for.
// - the large buffer kept between large calls (SpareBuffer `spare_`, its own mutex).
// - outgoing calls (outgoing.cc), on the caller records.
//
// Threads: the channel's I/O thread (shared with other channels: the only reader of the socket,
// connecting, reply matching, callee record taking, the timers), pool threads (process callbacks
// and their replies) and application threads (outgoing calls, exports, destruction). Any of them
// may write queued frames; none ever waits for the socket to take them.
//
// Lock order: the proxy's lock before a channel's `lock`, never after; `lock` before the send
// queue's mutex, and that before the I/O threads' own locks; the callee queue's mutex is taken
// without `lock` (the pool's own lock under it); the spare buffer's mutex last, with nothing
// under it. The process-wide lock of the owned handles is taken alone too (or under the proxy's
// lock), and conx's own locks only under it.
//
// The lock each member needs is written on its declaration, and Clang's thread-safety analysis
// checks every use; the units' own fields are private and guarded by their own mutexes. `lock` is
// re-entrant, but the analysis counts it held or not: a function that takes it has a `...Locked`
// form beside it for a thread that holds it already, and a holder calls that form instead of
// entering the lock a second time.
// A channel's caller records, made together on its first outgoing call: a channel that never
// calls out (most of a proxy's peers) keeps none, 8 KiB less for each. Made under the channel's
// lock and never freed before the channel, so a thread that has seen them (an acquire load) may use
// them as the records' own rules allow. Ranges over nothing while none are made.
class CallerRecords {
 public:
  CallerRecords() = default;
  ~CallerRecords() { delete[] records_.load(std::memory_order_relaxed); }
  CallerRecords(const CallerRecords&) = delete;
  CallerRecords& operator=(const CallerRecords&) = delete;

  // The records, or null while none are made.
  CNetFun* get() const { return records_.load(std::memory_order_acquire); }
  // Makes the records of `owner` unless made already; under the owner's lock. False when the
  // memory cannot be had.
  bool Make(CNetSocket* owner);
  CNetFun* begin() const { return get(); }
  CNetFun* end() const {
    CNetFun* r = get();
    return r != nullptr ? r + rpcwire::kCallerSlots : nullptr;
  }
  // Only once made.
  CNetFun& operator[](int i) const { return get()[i]; }

 private:
  std::atomic<CNetFun*> records_{nullptr};
};

class CNetSocket : public rpcwire::loop::Client {
 public:
  // Construction never throws; a channel whose lock or receive buffer could not be had is
  // incomplete and must not start: make channels that will run with Create.
  CNetSocket();
  // A new channel with its lock and receive buffer, or null when either cannot be had.
  // Never throws.
  static CNetSocket* Create();
  // Leaves the I/O thread, wakes waiting callers, waits for the pool tasks serving this channel (a
  // callback that releases its own channel is not waited for and is told not to touch it again),
  // then frees everything. Takes no lock of the caller's.
  ~CNetSocket() override;
  CNetSocket(const CNetSocket&) = delete;
  CNetSocket& operator=(const CNetSocket&) = delete;

  // ---- Connection and receive loop.
  // Makes the channel speak TLS over its connections with `tls`, which it owns from here. Before
  // Start.
  void UseTls(rpcwire::TlsLink* tls);
  // Attaches a conx handle and hands the channel to an I/O thread, which connects it at once. 0,
  // ERR_STATE when started already or when another channel owns the handle, ERR_INVALID_HANDLE
  // when conx does not know the handle, ERR_FAILED when no I/O thread can be had (the channel is
  // then unchanged, and the handle stays the caller's).
  int Start(int handle, int timeout_ms) EXCLUDES(lock);
  // The I/O thread's work for this channel (rpcwire::loop::Client): connecting and the timers,
  // one receive, writing what the send queue holds.
  bool OnTick(uint32_t now_ms) override EXCLUDES(lock);
  void OnReadable() override EXCLUDES(lock);
  void OnWritable() override EXCLUDES(lock);
  // Calls have waited behind this channel's busy pool tasks: asks for one more task when they
  // waited long enough, or answers the oldest with ERR_FAILED when the pool has none to give.
  void OnDue(int64_t now_us) override EXCLUDES(lock);
  void OnDetached() override;
  // One receive of at most 50 ms and the routing of what it completes, for a thread that drives
  // a channel that was not started (the fuzz harness).
  void ProcessRecvMsg() EXCLUDES(lock);
  // Loads the parameters of a received frame into an emptied record. `params` points behind the
  // name; the frame's parameter area ends at offset header.len from the frame's start.
  static int ParseParam(const rpcwire::FrameHeader& header, CNetFun* rec, const uint8_t* params);

  // ---- Sending, the lost connection, callee records.
  // Sends a prepared record's frame: it goes out at once, from this thread, when the socket takes
  // it and no other frame waits; otherwise it waits in the send queue (by pointer, not copied)
  // for the thread that writes or for the I/O thread, so frames neither interleave nor split one
  // another and no thread ever waits for the peer to read. The record's `in_flight` is cleared
  // once its frame is written or failed. A reply's record (reply_out) is finished then, by
  // whichever thread wrote it: noted as answered when written, and released. Returns the frame's
  // length once written or queued, ERR_NOT_CONNECTED when there is no connection (a reply's
  // record is finished at once then too).
  // With `behind` the frame only joins the queue: it goes out with the next write (WriteQueued).
  int SendRecord(CNetFun* rec, bool behind = false) EXCLUDES(lock);
  // Writes what the send queue holds from this thread, unless another thread writes already.
  void WriteQueued() EXCLUDES(lock);
  // CNetFun::SendData for a holder of the lock: writes the record's header and check and sends its
  // frame (caller records are then left awaiting their reply).
  int SendRecordLocked(CNetFun* rec) REQUIRES(lock);
  // Marks the connection lost, fails the queued frames and releases the waiting callers. Every
  // loss is traced once, as a warning with its location, whatever ended the connection (the peer,
  // a failed send or receive, a send stalled beyond its bound, our own stop): operators keep that
  // level to see connections go.
  void ProcessDisconn() EXCLUDES(lock);
  // ProcessDisconn for a holder of the lock.
  void ProcessDisconnLocked() REQUIRES(lock);
  // Takes a free callee record (under the lock) or gives null; never waits. `finishing`, when
  // given, is set when a taken record is only writing its reply and will be free shortly.
  CNetFun* AllocCalleeFun(const char* call_name, bool* finishing = nullptr) EXCLUDES(lock);
  // AllocCalleeFun for a holder of the lock.
  CNetFun* AllocCalleeFunLocked(const char* call_name, bool* finishing = nullptr) REQUIRES(lock);
  int RegistFun(rpcwire_process_fn fn, void* data) EXCLUDES(lock);

  // ---- Outgoing calls.
  // Makes the caller records unless made already (GetRpcWire does on the first call; a thread
  // that drives records of a channel that was not started does it first). False when the memory
  // cannot be had.
  bool MakeCallerRecords() EXCLUDES(lock);
  CNetFun* GetRpcWire(const char* call_name) EXCLUDES(lock);
  int FreeFun(int slot) EXCLUDES(lock);
  // Sends the record's request and waits for its reply, resending after `timeout`. With
  // bound_ms >= 0 the wait ends after that long with ERR_WAIT_REPLY (the record still waits).
  int RunFun(int slot, int bound_ms = -1) EXCLUDES(lock);
  CNetFun* Call(const char* call_name, const void* d1, int l1, const void* d2, int l2,
                const void* d3, int l3, const void* d4, int l4, const void* d5, int l5,
                const void* d6, int l6, int bound_ms = -1) EXCLUDES(lock);

  // Stops the channel without freeing it: it leaves its I/O thread, the connection counts as lost
  // and every waiting caller wakes with ERR_NOT_CONNECTED. Idempotent; the destructor runs it
  // first. Not on an I/O thread.
  void Stop() EXCLUDES(lock);
  // Tells the I/O thread to let the channel go without waiting for it, so that many channels can
  // wind down together; Stop then only waits for what is left.
  void RequestStop() {
    running.store(0, std::memory_order_release);
    rpcwire::loop::Poke(this);
  }

  // The channel keeps one large buffer that a record or the receive loop gave up (SpareBuffer);
  // PutSpare gives it one. Any thread.
  void PutSpare(uint8_t* buf, int size);
  // GrowBuffer (buffers.h) with spare_from's kept buffer, when spare_from is given.
  static bool GrowBuffer(uint8_t** buffer, int32_t* size, int needed, int keep,
                         CNetSocket* spare_from);

  // Bridged message deliveries to this peer in flight, kept by the proxy's message bridge.
  std::atomic<int> deliveries{0};

  // True once the channel connected and later lost the connection, or when `bound_ms` passed since
  // Start without a connection: such a channel counts as dead.
  bool IsDead(uint32_t bound_ms) const;

  // True when the calling thread is serving an incoming call of this channel (in a callback).
  bool IsServedByThisThread() const;

  bool IsConnected() const { return conn_state.load(std::memory_order_acquire) == 1; }
  bool IsRunning() const { return running.load(std::memory_order_acquire) != 0; }

  std::atomic<uint8_t> running{0};
  std::atomic<int32_t> conn_state{0};
  int32_t conx_handle = 0;  // written by Start before the I/O thread has it, read-only afterwards
  std::atomic<int32_t> sock_fd{0};
  // The channel lock. Outside the channel it is taken to release a record (CNetFun::Release) or
  // to look at the records' state.
  rpcwire::CriticalSection lock;
  uint8_t* recv_buffer = nullptr;  // I/O thread only; malloc'd, so it can grow in place
  int32_t capacity = 0;            // I/O thread only
  // The records' `in_use` and `awaiting_reply` are guarded by `lock`. The analysis cannot check
  // that: a record's fields cannot name the lock of the channel that holds the record. The caller
  // records are made on the first outgoing call (MakeCallerRecords).
  CallerRecords caller_slots;
  CNetFun callee_slots[rpcwire::kCalleeSlots];

 private:
  friend int CalleeTask(void* channel);
  int32_t timeout = -1;       // written by Start before the I/O thread has it, read-only afterwards
  bool owns_handle_ = false;  // conx_handle is this channel's; written by Start and destruction
  rpcwire_process_fn callback GUARDED_BY(lock) = nullptr;  // together with user_data
  void* user_data GUARDED_BY(lock) = nullptr;

  // ---- The I/O thread's side.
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
  // Traces an invalid head with the bytes it drops and the peer that sent them. I/O thread.
  void TraceInvalidHead(int dropped);
  // Gives the memory that grew for a large frame or call back once the channel is idle: the
  // receive buffer and every free callee record return to their base size. False while a callee
  // record still serves a call (to be looked at again).
  bool ShrinkIdleBuffers() EXCLUDES(lock);
  // Routes one whole frame: a request to ProcessCallback, a reply to the caller record waiting
  // for it. 0, kHeld when the frame is to wait in the receive buffer, or the error for which the
  // frame was dropped.
  int ProcessOneMsg(const rpcwire::FrameHeader& header, const uint8_t* frame) EXCLUDES(lock);
  // Grows recv_buffer to at least `needed` bytes (in steps of 4096), keeping what it holds.
  bool Resize(int needed, int keep);  // false when the memory cannot be had
  // ParseParam for the frame being routed by the I/O thread: a large frame that starts the receive
  // buffer is not copied — the record takes the receive buffer with the frame in it (AdoptFrame)
  // and its parameters are indexed where they lie.
  int LoadParams(const rpcwire::FrameHeader& header, CNetFun* rec, const uint8_t* params);
  // One receive of at most 50 ms into `buf`, for ProcessRecvMsg: the bytes received, 0, or an
  // error (a lost connection is marked).
  int Recv(void* buf, int size) EXCLUDES(lock);
  // The frame being routed: its offset in recv_buffer and the bytes held there; set by the
  // I/O thread before it routes each frame; a record that takes the frame swaps recv_buffer.
  int32_t recv_at_ = 0;
  int32_t recv_held_ = 0;

  // ---- TLS (tls_io.cc), I/O thread only. A TLS channel publishes conn_state = 1 only once its
  // handshake and the verification succeeded; until then the I/O thread alone uses the socket.
  // The TCP connection stands: a new session, and the handshake begins.
  void TlsConnected(int sock, uint32_t now_ms);
  // One step of the handshake: receives (when `readable`), feeds, runs the engine and sends what
  // it made, never waiting; publishes the connection once the handshake is complete.
  void TlsStep(bool readable);
  // The handshake's bound, on the period's tick.
  void TlsTick(uint32_t now_ms);
  // Ends a handshake that failed for `why` (null: traced by the caller): the alert leaves if it
  // can, the connection closes, and a client waits before it connects again.
  void TlsFail(const char* why);
  // An accepted connection's handshake under way, from the peer's first bytes (its session) to
  // the handshake's end, is listed with its I/O thread's; when the thread carries on its share of
  // kMaxHandshakes already, the oldest of them is ended first (TlsEndOldest).
  void TlsAdmit();
  // Leaves the thread's list, if listed: the handshake ended, or the channel leaves its thread.
  void TlsLeave();
  void TlsEndOldest();
  // The neighbours in the I/O thread's list of handshakes under way; the loop thread's alone.
  CNetSocket* hs_older_ = nullptr;
  CNetSocket* hs_newer_ = nullptr;
  bool hs_listed_ = false;
  // Receives ciphertext of a connected TLS channel and opens it (TlsOpen).
  void TlsReadable();
  // Opens what the session holds into recv_buffer behind the bytes held and routes the frames;
  // reading pauses with a held frame as on a plain channel.
  void TlsOpen();
  // The peer's address for traces.
  void TlsPeer(char ip[16], uint16_t* port);
  // A listener's trace of the peer its handshake admitted, with the name its certificate shows.
  void TraceAdmitted();
  rpcwire::TlsLink* tls_ = nullptr;  // null for a plain channel; set before Start

  // Tries conx's connection step once (the time it may take is shared out among the channels of
  // one period) and, once connected, starts watching the socket.
  void TryConnect(uint32_t now_ms) EXCLUDES(lock);
  // Watches the connected socket for reading or not, and for writing while the queue waits for
  // room.
  void WatchSocket(bool read);
  // Routes the complete frames among the `used` bytes held (after a receive, or again after a
  // held frame may go on) and keeps what is left for the next receive.
  void RouteReceived() EXCLUDES(lock);
  // ProcessCallback's answer for a request that cannot be taken yet: every callee record is busy
  // but one is only writing its reply. The frame stays in the receive buffer and reading pauses
  // until a record is released (the peer's back-pressure).
  static constexpr int kHeld = 1;
  int32_t recv_used_ = 0;               // bytes held in recv_buffer
  int quiet_ticks_ = 0;                 // periods in a row without a byte received
  bool tidy_ = false;                   // the buffers have been looked at since the last bytes came
  bool held_seen_ = false;              // the held frame's request has been classified already
  std::atomic<bool> read_held_{false};  // reading pauses for a held frame
  int recv_failures_ = 0;               // receives in a row that gave neither bytes nor a loss
  // A listening channel without a connection watches the listening socket: its peer is taken
  // when it arrives, not at the next period.
  bool awaiting_peer_ = false;

  // ---- Incoming calls.
  // Takes a received request: a repeat is not run again, a new call gets a callee record, its
  // parameters and a pool task, or a reply with an error. 0, kHeld when the frame is to wait for
  // a record, ERR_PARSE for parameters that contradict the header, pool_thread's error.
  int ProcessCallback(const rpcwire::FrameHeader& header, const char* call_name,
                      const uint8_t* params) EXCLUDES(lock);
  // Runs the callback for a queued call (on a pool task) and queues its reply behind (the task
  // writes it, or has it written, with WriteQueued), unless the connection the call came on is
  // gone.
  int ProcessCall(CNetFun* rec) EXCLUDES(lock);
  // ProcessCallback's steps, for a request the I/O thread routes.
  // True when the request repeats a call being served or answered on this connection (traced;
  // the copy is not run); otherwise it counts as seen, and a first send opens a new call.
  bool IsRepeatLocked(const rpcwire::FrameHeader& header, const char* call_name) REQUIRES(lock);
  // Takes a free callee record for the request, stamped as its call. Null with *held set when
  // none is free but one is only writing its reply: the frame is then held in the receive
  // buffer and reading pauses until a record comes free. Null alone when every record serves.
  CNetFun* TakeOrHoldLocked(const rpcwire::FrameHeader& header, const char* call_name, bool* held)
      REQUIRES(lock);
  // True when no callback is registered: the taken record is answered at once with
  // ERR_NO_CALLBACK.
  bool RefuseWithoutCallback(CNetFun* rec) EXCLUDES(lock);
  // Queues the loaded record for this channel's pool tasks: 0, or pool_thread's error when the
  // pool takes no task, and the record is then answered at once with ERR_FAILED.
  int QueueOrRefuse(CNetFun* rec) EXCLUDES(lock);
  // Sends rec's reply with `result` (and whatever parameters it holds); the record is released
  // once the reply is written or has failed.
  void ReplyAtOnceLocked(CNetFun* rec, int result) REQUIRES(lock);

  // ---- Finishing what the send queue is done with.
  // Finishes done records: a reply noted as answered when written, shrunk and released.
  void FinishSent(CNetFun* done) EXCLUDES(lock);
  void FinishSentLocked(CNetFun* done) REQUIRES(lock);
  // Writes what the queue holds from this thread, then finishes and marks a loss as the locks
  // allow.
  void FlushAndFinish() EXCLUDES(lock);
  void FlushAndFinishLocked() REQUIRES(lock);
  // The part of ProcessDisconn under the lock: marks the connection lost once.
  void MarkLostLocked() REQUIRES(lock);
  // RunFun's result once its wait for caller record `rec` has ended: `stamp` and `lost_at_send`
  // are the record's stamp and the count of lost connections at its send.
  int CallOutcomeLocked(const CNetFun& rec, int32_t stamp, uint32_t lost_at_send) REQUIRES(lock);
  // Takes `handle` for this channel (conx_handle), unless another channel owns it (ERR_STATE) or
  // conx does not know it (ERR_INVALID_HANDLE). Creating thread, before the I/O thread has it.
  int TakeHandle(int handle);
  // Gives the taken handle up: closed with conx_close, or left open and the caller's again.
  void DropHandle(bool close);

  // The frames waiting to be written; its own mutex guards it (taken under `lock` or alone).
  rpcwire::SendQueue send_queue_{this,        conn_state,   sock_fd,
                                 conx_handle, callee_slots, rpcwire::kCalleeSlots};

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

  // The incoming calls being served and the last answered on each caller slot, for telling a
  // resent request from a new one.
  rpcwire::RequestMemory requests_ GUARDED_BY(lock);

  // The large buffer kept between large calls; its own mutex guards it (taken last).
  rpcwire::SpareBuffer spare_;

  // The incoming calls waiting for this channel's pool tasks, and the count of those tasks; its
  // own mutex guards it (taken alone).
  rpcwire::CalleeQueue callee_queue_;
  // Counts the connections this channel has lost; a caller compares the count at its send with
  // the count when it wakes, so a reconnection in between cannot pass for the old connection.
  uint32_t lost_connections_ GUARDED_BY(lock) = 0;
  std::atomic<uint32_t> started_at_{0};
  std::atomic<uint8_t> ever_connected_{0};
};

// A pool task serving a channel's incoming calls: runs ProcessCall for each waiting call in turn,
// or drops the calls when the channel is being destroyed, and ends when none waits.
int CalleeTask(void* channel);
