// The channel's connection and receive loop: start, connect with retry, reassemble and route
// frames.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <thread>

#include "loop/io_loop.h"

#include "conx.h"
#include "netfun/net_socket.h"
#include "netfun/tls_link.h"
#include "trace/trace.h"

using rpcwire::FrameHeader;
using rpcwire::kHeaderLen;
using rpcwire::kMaxRecvFailures;
using rpcwire::ScopedLock;

namespace {
constexpr const char* kSource = "netfun";
// Memory that grew for large frames is given back after this many periods (of 50 ms) in a row
// without a byte: a second. Between the calls of a stream of large calls a channel can be quiet
// for longer than one period, and giving the memory back then would make every call fault it in
// again.
constexpr int kQuietTicks = 20;
// One period of an I/O thread spends at most this long in conx's connection steps (each may wait
// a few milliseconds for a connect under way); the channels left over try in the next period, so
// thousands of channels connecting at once never hold up the reading of those connected.
constexpr uint32_t kConnectBudgetMs = 10;

struct ConnectBudget {
  uint32_t period = 0;  // the period's clock when it began
  uint32_t spent = 0;
};
thread_local ConnectBudget t_budget;
}  // namespace

int CNetSocket::Start(int handle, int timeout_ms) {
  if (IsRunning()) return ERR_STATE;
  // From here the handle is this channel's alone: a second channel on it would read the same
  // socket and close it when released.
  const int taken = TakeHandle(handle);
  if (taken != 0) return taken;
  timeout = timeout_ms;
  {
    ScopedLock guard(lock);
    for (CNetFun& rec : caller_slots) rec.Release();
    for (CNetFun& rec : callee_slots) rec.Release();
  }
  started_at_.store(rpcwire::ClockTicks(), std::memory_order_relaxed);
  running.store(1, std::memory_order_release);
  if (!rpcwire::loop::Attach(this)) {
    running.store(0, std::memory_order_release);
    DropHandle(false);
    return ERR_FAILED;
  }
  return 0;
}

bool CNetSocket::OnTick(uint32_t now_ms) {
  if (!IsRunning()) {
    rpcwire::loop::Watch(this, -1, false, false);
    return false;
  }
  if (!IsConnected()) {
    if (tls_ != nullptr && tls_->handshaking()) {
      TlsTick(rpcwire::ClockTicks());
      return true;
    }
    TryConnect(now_ms);
    return true;
  }
  if (send_queue_.StalledFor(static_cast<uint32_t>(OSBASE_SEND_STALL_MS))) {
    // A peer that takes no byte for the whole bound has stopped reading: the connection is given
    // up, so that its frames fail, its callee records come free and the channel can reconnect.
    write_trace(rpcwire::TRACE_ERROR, kSource, 643, "CNetSocket::Send",
                "socket:%d send stalled for %d ms, connection dropped.", conx_handle,
                OSBASE_SEND_STALL_MS);
    ProcessDisconn();
    rpcwire::loop::Watch(this, -1, false, false);
    return true;
  }
  if (read_held_.load(std::memory_order_acquire)) {
    // Poked when a callee record came free: the held request goes on, then reading resumes.
    read_held_.store(false, std::memory_order_release);
    RouteReceived();
    // What the session opened no further waits there, with no new byte to wake the reading.
    if (tls_ != nullptr && IsConnected() && !read_held_.load(std::memory_order_acquire)) TlsOpen();
    if (IsConnected() && !read_held_.load(std::memory_order_acquire)) WatchSocket(true);
    return true;
  }
  if (recv_used_ == 0 && !tidy_ && ++quiet_ticks_ >= kQuietTicks) tidy_ = ShrinkIdleBuffers();
  return true;
}

void CNetSocket::TryConnect(uint32_t now_ms) {
  // The old socket leaves the readiness set before conx may close it, and no write may still be
  // under way on it.
  rpcwire::loop::Watch(this, -1, false, false);
  if (send_queue_.Writing()) return;  // the next period tries
  // Backing off a failed handshake (the TLS times are all on the channel's clock).
  if (tls_ != nullptr && !tls_->MayConnect(rpcwire::ClockTicks())) return;
  if (t_budget.period != now_ms) {
    t_budget.period = now_ms;
    t_budget.spent = 0;
  }
  if (t_budget.spent >= kConnectBudgetMs) {
    rpcwire::loop::PassedOver(this);
    return;
  }
  const uint32_t began = rpcwire::ClockTicks();
  const int rc = conx_conn(conx_handle);
  t_budget.spent += rpcwire::ClockTicks() - began;
  awaiting_peer_ = false;
  if (rc != 0) {
    // A listening channel waits for its peer on the listening socket (conx hands it out only to
    // wait on; a client has none): a peer that comes between two periods is taken at once, not
    // up to a period later with its connection, its TLS hello or its first call waiting.
    const int listening = conx_get_socket(conx_handle);
    if (listening >= 0) {
      awaiting_peer_ = true;
      rpcwire::loop::Watch(this, listening, true, false);
    }
    return;
  }
  const int sock = conx_get_socket(conx_handle);
  if (sock < 0 || !rpcwire::loop::SetNonBlocking(sock)) return;
  recv_used_ = 0;
  quiet_ticks_ = 0;
  tidy_ = false;
  held_seen_ = false;
  recv_failures_ = 0;
  read_held_.store(false, std::memory_order_release);
  if (tls_ != nullptr) {
    TlsConnected(sock, rpcwire::ClockTicks());
    return;
  }
  // The socket is published before the state, so no sender uses a stale one, and watched before
  // either, so that a write the socket refuses finds the I/O thread ready to go on with it.
  sock_fd.store(sock, std::memory_order_release);
  WatchSocket(true);
  conn_state.store(1, std::memory_order_release);
  ever_connected_.store(1, std::memory_order_release);
  write_trace(rpcwire::TRACE_PROGRESS, nullptr, 0, nullptr, "RpcWire(%d) Connected.", conx_handle);
}

void CNetSocket::WatchSocket(bool read) {
  send_queue_.Watch(read);
}

void CNetSocket::OnReadable() {
  if (!IsConnected() || !IsRunning()) {
    if (tls_ != nullptr && tls_->handshaking() && IsRunning()) {
      TlsStep(true);
      return;
    }
    if (awaiting_peer_ && IsRunning()) {
      TryConnect(rpcwire::ClockTicks());
      return;
    }
    // A connection lost elsewhere (a failed send) still reports its socket readable: it leaves
    // the set until the next connection.
    rpcwire::loop::Watch(this, -1, false, false);
    return;
  }
  if (tls_ != nullptr) {
    TlsReadable();
    return;
  }
  const int fd = sock_fd.load(std::memory_order_acquire);
  const int n = sys_Recv(fd, recv_buffer + recv_used_, capacity - recv_used_);
  if (n == ERR_NOT_CONNECTED || (n <= 0 && ++recv_failures_ >= kMaxRecvFailures)) {
    ProcessDisconn();
    rpcwire::loop::Watch(this, -1, false, false);
    return;
  }
  if (n <= 0) return;  // nothing after all (the readiness was stale)
  write_trace(rpcwire::TRACE_PROGRESS, nullptr, 0, nullptr, "socket:%d recv len=%d", conx_handle,
              n);
  recv_failures_ = 0;
  recv_used_ += n;
  tidy_ = false;
  quiet_ticks_ = 0;
  RouteReceived();
  if (read_held_.load(std::memory_order_acquire) && IsConnected()) WatchSocket(false);
}

void CNetSocket::ProcessRecvMsg() {
  if (!IsConnected() || !IsRunning()) return;
  const int n = Recv(recv_buffer + recv_used_, capacity - recv_used_);
  if (n == ERR_NOT_CONNECTED) {
    ProcessDisconn();
    return;
  }
  if (n > 0) {
    recv_used_ += n;
    RouteReceived();
  } else if (read_held_.exchange(false)) {
    RouteReceived();
  }
}

CNetSocket::Bytes CNetSocket::ClassifyBytes(const uint8_t* data, int count, FrameHeader* h,
                                            int* total) {
  if (count <= kHeaderLen) return Bytes::kNeedMore;  // a header alone starts nothing
  *h = rpcwire::DecodeHeader(data);
  if (h->len == 0 || h->len > static_cast<uint32_t>(rpcwire::kMaxFrameLen)) return Bytes::kInvalid;
  *total = static_cast<int>(h->len) + rpcwire::kCheckLen;
  if (count < *total) return Bytes::kNeedMore;
  const uint32_t check = rpcwire::Load32(data + h->len);
  if (check != rpcwire::FrameCheck(h->len, h->paramcnt, h->id, h->result)) return Bytes::kInvalid;
  return Bytes::kFrame;
}

void CNetSocket::RouteReceived() {
  const int used = recv_used_;
  // Every complete frame held is routed, then what remains moves to the front once, so the cost
  // stays linear in the bytes received however many frames one read holds.
  int start = 0;
  int total = 0;
  int held = used;
  Bytes kind;
  FrameHeader h;
  while ((kind = ClassifyBytes(recv_buffer + start, held - start, &h, &total)) == Bytes::kFrame) {
    recv_at_ = start;
    recv_held_ = held;
    const uint8_t* routed_in = recv_buffer;
    if (ProcessOneMsg(h, recv_buffer + start) == kHeld) {
      // The frame stays first in the buffer until a callee record comes free.
      kind = Bytes::kNeedMore;
      break;
    }
    if (recv_buffer != routed_in) {
      // A record took the buffer with the frame; what came behind it starts the new one.
      held -= total;
      start = 0;
    } else {
      start += total;
    }
  }
  if (kind == Bytes::kInvalid) {
    // The frames before the invalid head were routed; every byte from it on is dropped.
    TraceInvalidHead(held - start);
    recv_used_ = 0;
    return;
  }
  if (start > 0) {
    if (held > start) mem_forward(recv_buffer + start, held - start, start);
    held -= start;
  }
  recv_used_ = held;
  if (read_held_.load(std::memory_order_acquire)) return;
  if (held == capacity) kind = MakeRoom(total, held);
  if (kind == Bytes::kNoMemory) {
    // The rest of the frame is still on its way, and nothing tells where it ends but the frame
    // itself: read on, and its bytes would be taken for headers. The connection goes instead,
    // and the peer sees its call end with it.
    write_trace(rpcwire::TRACE_ERROR, kSource, 816, "CNetSocket::ProcessRecvMsg",
                "recv buffer cannot grow beyond %d bytes for a frame of %d, connection dropped.",
                capacity, total);
    recv_used_ = 0;
    ProcessDisconn();
  }
}

void CNetSocket::TraceInvalidHead(int dropped) {
  char ip[16] = "?";
  uint16_t port = 0;
  if (conx_get_addr(conx_handle, ip, &port) != 0) std::memcpy(ip, "?", 2);
  write_trace(rpcwire::TRACE_WARNING, kSource, 809, "CNetSocket::ProcessRecvMsg",
              "recv a msg, but the head not valid. rpcwire(%d) drops %d bytes from %s:%u.",
              conx_handle, dropped, ip, static_cast<unsigned>(port));
}

CNetSocket::Bytes CNetSocket::MakeRoom(int total, int held) {
  // Only as much room as the bytes already held justify: the frame's length field is a promise
  // the peer may never keep. Doubling keeps the copying linear in the frame's size while the
  // buffer never runs more than twice ahead of what actually came.
  const int64_t next = std::min<int64_t>(total, 2 * static_cast<int64_t>(held));
  return Resize(static_cast<int>(next), held) ? Bytes::kNeedMore : Bytes::kNoMemory;
}

bool CNetSocket::ShrinkIdleBuffers() {
  // Under the lock, though only the I/O thread uses the receive buffer: so that whoever reads the
  // sizes under it sees them settled.
  ScopedLock guard(lock);
  if (capacity > rpcwire::kShrinkAbove) {
    uint8_t* base = static_cast<uint8_t*>(std::malloc(rpcwire::kBufferStep));
    if (base != nullptr) {
      std::free(recv_buffer);
      recv_buffer = base;
      capacity = rpcwire::kBufferStep;
    }
  }
  // Callee records belong to the I/O thread between calls; one that is free is nobody's. One still
  // serving a call may grow yet, so it is looked at again at the next idle moment.
  bool done = true;
  for (CNetFun& rec : callee_slots) {
    if (rec.in_use)
      done = false;
    else
      rec.ShrinkIfLarge();
  }
  spare_.Drop();
  return done;
}

int CNetSocket::ProcessOneMsg(const FrameHeader& h, const uint8_t* frame) {
  if (h.id >= rpcwire::kCallerSlots || h.paramcnt > rpcwire::kMaxParams || h.len == 0 ||
      h.len > static_cast<uint32_t>(rpcwire::kMaxFrameLen) || h.name_len == 0 ||
      h.name_len > rpcwire::kMaxNameLen) {
    return ERR_FAILED;
  }
  // A frame too short for its own name is consumed like any other that breaks the limits:
  // nothing may be read outside its bytes.
  if (h.len < static_cast<uint32_t>(kHeaderLen + h.name_len)) return ERR_FAILED;
  char call_name[rpcwire::kNameSize] = {};
  std::memcpy(call_name, frame + kHeaderLen, h.name_len);
  write_trace(rpcwire::TRACE_DETAIL, nullptr, 0, nullptr,
              "CNetSocket::ProcessOneMsg(%s), id=%d active=%d paramcnt=%d len=%d time-stamp=%d",
              call_name, h.id, h.active, h.paramcnt, static_cast<int>(h.len), h.time_stamp);
  const uint8_t* params = frame + kHeaderLen + h.name_len;
  if (h.active != 0) return ProcessCallback(h, call_name, params);

  ScopedLock guard(lock);
  if (caller_slots.get() == nullptr) {
    // No call ever went out on this channel: the reply is one for a record never used, and is
    // dropped as such (a never-used record has stamp 0 and no name).
    if (h.time_stamp != 0) {
      write_trace(rpcwire::TRACE_ERROR, kSource, 734, "CNetSocket::ProcessOneMsg",
                  "%d() time-stamp not same. ", h.id);
      return ERR_PARSE;
    }
    write_trace(rpcwire::TRACE_ERROR, kSource, 741, "CNetSocket::ProcessOneMsg",
                "%d() not wait reply or not caller. ", h.id);
    return ERR_STATE;
  }
  CNetFun& rec = caller_slots[h.id];
  if (rec.time_stamp != h.time_stamp) {
    write_trace(rpcwire::TRACE_ERROR, kSource, 734, "CNetSocket::ProcessOneMsg",
                "%d(%s) time-stamp not same. ", h.id, rec.name);
    return ERR_PARSE;
  }
  if (!rec.awaiting_reply || !rec.active) {
    write_trace(rpcwire::TRACE_ERROR, kSource, 741, "CNetSocket::ProcessOneMsg",
                "%d(%s) not wait reply or not caller. ", h.id, rec.name);
    return ERR_STATE;
  }
  if (std::strcmp(call_name, rec.name) != 0) {
    write_trace(rpcwire::TRACE_ERROR, kSource, 748, "CNetSocket::ProcessOneMsg",
                "%d(%s) not this fun name, cur reply name is (%s)", h.id, rec.name, call_name);
    return ERR_STATE;
  }
  // The request's write may not have been seen to end yet (its writer is about to mark it), or a
  // copy resent meanwhile still waits in the send queue: either way its buffer is still being
  // read. The reply waits in the receive buffer until the write is done (the writer pokes this
  // thread), rather than this thread waiting for a queue that only it may be left to write.
  if (rec.in_flight.load(std::memory_order_seq_cst) != 0) {
    read_held_.store(true, std::memory_order_seq_cst);
    if (rec.in_flight.load(std::memory_order_seq_cst) != 0) return kHeld;
    read_held_.store(false, std::memory_order_seq_cst);
  }
  rec.ClearParams();
  rec.result = h.result;
  const int r = h.result == 0 ? LoadParams(h, &rec, params) : 0;
  // A reply whose parameters contradict its own header is a failed call: completing it with
  // result 0 would hand the caller a short parameter list as if it were the whole answer.
  if (r != 0) rec.result = r;
  rec.awaiting_reply = 0;
  // The caller wakes after the lock is left, so it does not run straight into it. The event
  // lives as long as the channel; a caller that finds it set late checks its record.
  const int64_t event = rec.reply_event;
  guard.Unlock();
  sys_SetEvent(event);
  return r;
}

bool CNetSocket::Resize(int needed, int keep) {
  if (needed <= capacity) return true;
  write_trace(rpcwire::TRACE_MEMORY, nullptr, 0, nullptr, "CNetSocket resize: %d", needed);
  // A kept buffer is memory the channel already holds: all of it may be used, whatever the frame
  // has proved.
  return GrowBuffer(&recv_buffer, &capacity, needed, keep, this);
}

int CNetSocket::ParseParam(const FrameHeader& h, CNetFun* rec, const uint8_t* params) {
  // The parameter area runs from behind the name to offset len of the frame. The whole frame is
  // here, so its size is known: the area moves in one copy and is then indexed where it lies.
  const int64_t left = static_cast<int64_t>(h.len) - kHeaderLen - h.name_len;
  if (left < 0) return ERR_PARSE;
  if (!rec->Resize(static_cast<int>(rec->data_len + left) + rpcwire::kCheckLen)) return ERR_FAILED;
  std::memcpy(rec->buffer + rec->data_len, params, static_cast<size_t>(left));
  return IndexParams(h, rec, left);
}

int CNetSocket::IndexParams(const FrameHeader& h, CNetFun* rec, int64_t left) {
  const uint8_t* at = rec->buffer + rec->data_len;
  for (int i = 0; i < h.paramcnt; ++i) {
    if (left < 4) return ERR_PARSE;
    const int32_t length = static_cast<int32_t>(rpcwire::Load32(at));
    at += 4;
    left -= 4;
    if (length > left) return ERR_PARSE;
    const int r = rec->IndexParam(length);
    if (r != 0) return r;
    at += length;
    left -= length;
  }
  if (static_cast<int64_t>(h.len) != rec->data_len) {
    write_trace(rpcwire::TRACE_ERROR, kSource, 571, "CNetSocket::ParseParam",
                "%d the head len %d not same data len %d.", h.id, rec->data_len,
                static_cast<int>(h.len));
    return ERR_PARSE;
  }
  return 0;
}

bool CNetSocket::AdoptFrame(const FrameHeader& h, CNetFun* rec) {
  const int total = static_cast<int>(h.len) + rpcwire::kCheckLen;
  if (recv_at_ != 0 || total < kAdoptAbove || rec->head_len != kHeaderLen + h.name_len ||
      rec->data_len != rec->head_len) {
    return false;
  }
  // The record's own buffer becomes the receive buffer, with the bytes that came behind the frame.
  const int rest = recv_held_ - total;
  uint8_t* spare = rec->buffer;
  int32_t spare_capacity = rec->capacity;
  // Only the header room of an emptied record is in it, and that is rewritten before any send.
  if (!GrowBuffer(&spare, &spare_capacity, rest, 0, nullptr)) return false;
  if (rest > 0) std::memcpy(spare, recv_buffer + total, static_cast<size_t>(rest));
  rec->buffer = recv_buffer;
  rec->capacity = capacity;
  recv_buffer = spare;
  capacity = spare_capacity;
  return true;
}

int CNetSocket::LoadParams(const FrameHeader& h, CNetFun* rec, const uint8_t* params) {
  if (AdoptFrame(h, rec)) return IndexParams(h, rec, static_cast<int64_t>(h.len) - rec->head_len);
  return ParseParam(h, rec, params);
}
