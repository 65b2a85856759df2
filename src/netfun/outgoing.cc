// Outgoing calls: taking a caller record, sending and waiting with resends, releasing it.
#include <cstring>

#include "netfun/net_socket.h"
#include "trace/trace.h"

using rpcwire::ScopedLock;

namespace {
constexpr const char* kSource = "netfun";
constexpr int kSlotWaitMs = 20;       // poll interval while all caller records are taken
constexpr int kReplyWaitMs = 50;      // one slice of the wait for a reply
constexpr uint32_t kReportMs = 5000;  // "not reply" reminders every 5 s since the last send

// A name is usable when it has 1 to 31 characters.
int NameLength(const char* call_name) {
  if (call_name == nullptr) return -1;
  const void* nul = std::memchr(call_name, '\0', rpcwire::kNameSize);
  if (nul == nullptr) return -1;
  const int n = static_cast<int>(static_cast<const char*>(nul) - call_name);
  return n == 0 ? -1 : n;
}
}  // namespace

bool CNetSocket::MakeCallerRecords() {
  ScopedLock guard(lock);
  return caller_slots.Make(this);
}

CNetFun* CNetSocket::GetRpcWire(const char* call_name) {
  const int name_len = NameLength(call_name);
  if (name_len < 0) return nullptr;
  if (!IsRunning()) return nullptr;
  for (;;) {
    if (!IsConnected()) return nullptr;
    CNetFun* taken = nullptr;
    {
      ScopedLock guard(lock);
      if (!caller_slots.Make(this)) {
        write_trace(rpcwire::TRACE_ERROR, kSource, 38, "CNetSocket::GetRpcWire",
                    "%s caller record cannot be prepared.", call_name);
        return nullptr;
      }
      for (int i = 0; i < rpcwire::kCallerSlots; ++i) {
        CNetFun& rec = caller_slots[i];
        // A record freed while its request still waited in the send queue is taken once the
        // request is out: the queue reads its buffer until then.
        if (rec.in_use || rec.in_flight.load(std::memory_order_acquire) != 0) continue;
        if (!rec.Take(call_name, name_len, true)) {
          write_trace(rpcwire::TRACE_ERROR, kSource, 38, "CNetSocket::GetRpcWire",
                      "%s caller record cannot be prepared.", call_name);
          return nullptr;
        }
        rec.id = static_cast<uint16_t>(i);
        // A stamp unique to this taking: a late reply to the record's previous call, resent or
        // abandoned within the same millisecond, must not complete this one.
        uint32_t stamp = rpcwire::ClockTicks();
        const uint32_t previous = static_cast<uint32_t>(rec.time_stamp);
        if (static_cast<int32_t>(stamp - previous) <= 0) stamp = previous + 1;
        rec.time_stamp = static_cast<int32_t>(stamp);
        rpcwire::RaiseMaxSlotIndex(i);
        taken = &rec;
        break;
      }
    }
    if (taken != nullptr) {
      write_trace(rpcwire::TRACE_DETAIL, nullptr, 0, nullptr, "%s GetRpcWire return %d.", call_name,
                  taken->id);
      return taken;
    }
    sys_Sleep(kSlotWaitMs);
    write_trace(rpcwire::TRACE_PROGRESS, nullptr, 0, nullptr, "%s GetRpcWire sleep 20.", call_name);
    if (!IsRunning()) return nullptr;
  }
}

int CNetSocket::FreeFun(int slot) {
  if (slot < 0 || slot >= rpcwire::kCallerSlots) return ERR_BAD_ID;
  ScopedLock guard(lock);
  if (caller_slots.get() != nullptr) caller_slots[slot].Release();
  return 0;
}

int CNetSocket::CallOutcomeLocked(const CNetFun& rec, int32_t stamp, uint32_t lost_at_send) {
  int r;
  if (!IsRunning() || !IsConnected()) {
    r = ERR_NOT_CONNECTED;
  } else if (rec.time_stamp != stamp) {
    // The channel may have reconnected before this thread woke: the loss of the connection the
    // request went out on still ends the call. ProcessDisconn left ERR_NOT_CONNECTED in a record
    // that was waiting; a record taken again since its release holds another call's state.
    return lost_connections_ != lost_at_send ? ERR_NOT_CONNECTED : ERR_WAIT_REPLY;
  } else {
    r = rec.result;
  }
  // A call ended by a loss whose request never left whole (still queued, or failed with the
  // write that carried it) failed to be sent; one whose request went out ended with the
  // connection. Whether the channel has reconnected since makes no difference.
  if (r == ERR_NOT_CONNECTED && rec.time_stamp == stamp &&
      (rec.in_flight.load(std::memory_order_acquire) != 0 ||
       rec.sent_ok.load(std::memory_order_acquire) == 0)) {
    r = ERR_SEND;
  }
  return r;
}

int CNetSocket::RunFun(int slot, int bound_ms) {
  uint32_t send_time = rpcwire::ClockTicks();
  const uint32_t began = send_time;
  if (!IsRunning() || !IsConnected()) return ERR_NOT_CONNECTED;
  if (slot < 0 || slot >= rpcwire::kCallerSlots) return ERR_BAD_ID;
  CNetFun& rec = caller_slots[slot];
  int sent;
  uint32_t lost_at_send;
  int32_t stamp;
  {
    ScopedLock guard(lock);
    rec.PrepareSend();
    lost_at_send = lost_connections_;
    stamp = rec.time_stamp;
  }
  // Outside the lock: the record is this thread's, and no reply can touch it before the request
  // is out. Other threads take records, match replies and queue their frames meanwhile.
  sent = rec.SendPrepared();
  if (sent <= 0) return ERR_SEND;
  if (!IsRunning()) return ERR_NOT_CONNECTED;

  uint32_t report_at = kReportMs;
  int report_seconds = 5;
  for (;;) {
    if (!IsConnected()) break;
    if (sys_WaitForSingleObject(rec.reply_event, kReplyWaitMs) == 0) {
      // The I/O thread signals a matched reply after leaving the lock, so a signal meant for this
      // record's previous call (ended by a lost connection in between) may come late. This call
      // still waits then: its own completion or release clears awaiting_reply first.
      ScopedLock guard(lock);
      if (rec.time_stamp != stamp || !rec.in_use || !rec.awaiting_reply)
        return CallOutcomeLocked(rec, stamp, lost_at_send);
      sys_ResetEvent(rec.reply_event);
      continue;
    }
    if (bound_ms >= 0 && rpcwire::ClockTicks() - began > static_cast<uint32_t>(bound_ms)) {
      ScopedLock guard(lock);
      // Matched meanwhile: the answer counts after all.
      if (rec.time_stamp == stamp && rec.in_use && !rec.awaiting_reply)
        return CallOutcomeLocked(rec, stamp, lost_at_send);
      return ERR_WAIT_REPLY;
    }
    const uint32_t elapsed = rpcwire::ClockTicks() - send_time;
    bool resent = false;
    if (timeout != -1 && elapsed > static_cast<uint32_t>(timeout)) {
      // Resend only if the reply has not been matched meanwhile: the resend resets the result
      // and the event, which would swallow a completed reply.
      ScopedLock guard(lock);
      // A request still waiting in the send queue goes out once, when the peer reads again.
      if (rec.awaiting_reply && rec.in_flight.load(std::memory_order_acquire) == 0) {
        send_time = rpcwire::ClockTicks();
        const int r = SendRecordLocked(&rec);
        write_trace(rpcwire::TRACE_PROGRESS, nullptr, 0, nullptr, "%s(%d) repeat call send = %d.",
                    rec.name, rec.id, r);
        resent = true;
      }
    }
    if (!resent && elapsed > report_at) {
      write_trace(rpcwire::TRACE_PROGRESS, nullptr, 0, nullptr, "%s(%d) %ds not reply.", rec.name,
                  rec.id, report_seconds);
      report_at += kReportMs;
      report_seconds += 5;
    }
    if (!IsRunning()) break;
  }
  ScopedLock guard(lock);
  return CallOutcomeLocked(rec, stamp, lost_at_send);
}

CNetFun* CNetSocket::Call(const char* call_name, const void* d1, int l1, const void* d2, int l2,
                          const void* d3, int l3, const void* d4, int l4, const void* d5, int l5,
                          const void* d6, int l6, int bound_ms) {
  if (!IsRunning()) return nullptr;
  CNetFun* rec = GetRpcWire(call_name);
  if (rec == nullptr) {
    write_trace(rpcwire::TRACE_ERROR, kSource, 529, "CNetSocket::Call",
                "%s GetRpcWire return null.", call_name != nullptr ? call_name : "(null)");
    return nullptr;
  }
  if (d1 != nullptr) {
    const int r = rec->PushParams(d1, l1, d2, l2, d3, l3, d4, l4, d5, l5, d6, l6);
    if (r != 0) {
      write_trace(rpcwire::TRACE_ERROR, kSource, 539, "CNetSocket::Call",
                  "%s CallNetFun push param return error.%d", call_name, r);
      FreeFun(rec->id);
      return nullptr;
    }
  }
  const int r = RunFun(rec->id, bound_ms);
  if (r == 0) return rec;
  write_trace(rpcwire::TRACE_ERROR, kSource, 548, "CNetSocket::Call", "%s return error.%d",
              call_name, r);
  FreeFun(rec->id);
  return nullptr;
}
