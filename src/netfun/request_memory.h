// RequestMemory, what a channel remembers of the incoming calls on its connection: which call
// each callee record serves and which call each caller slot had answered last, so that a resent
// request is not run twice.
#pragma once

#include <cstdint>

#include "netfun/frame.h"
#include "netfun/net_fun.h"

namespace rpcwire {

// A caller resends a request unchanged (slot id, stamp, name, and the result ERR_WAIT_REPLY that
// its first send left) until the reply comes, and over one connection every copy arrives. A resend
// equal to a call this connection is still serving, or to the last call answered on its slot, is
// not run again: its effects would happen twice, and the one reply answers every copy. A first
// send is always a new call, even with a stamp seen before: a peer stamping with a millisecond
// clock may give two quick calls on one slot the same stamp, and a record run a second time keeps
// its stamp. A copy that was dropped (no free callee record, the pool refused) leaves nothing
// behind, so its resend runs.
//
// Not locked itself: the channel keeps it under its own lock (the one that guards the callee
// records' `in_use`), and every method runs with that lock held.
class RequestMemory {
 public:
  enum class Repeat { kNone, kServing, kAnswered };

  // Classifies a received request against the channel's callee records (`callees`, kCalleeSlots
  // of them); a first send opens a new era of its slot, which ends every older call there.
  // `first` is false when the same request is looked at again (it waited for a record).
  Repeat See(const FrameHeader& header, const char* call_name, bool first, const CNetFun* callees);
  // Callee record `index` has been taken for a request on caller slot `slot_id`: it serves a call
  // of the slot's current era, and of the current connection when `live`.
  void Begin(int index, int slot_id, bool live);
  // True while callee record `index` serves a call of the current connection.
  bool IsLive(int index) const { return callee_calls_[index].live; }
  // Notes callee record `index` (`rec`), whose reply has just gone out, as its slot's last
  // answered call, unless a newer call has started there.
  void NoteAnswered(int index, const CNetFun& rec);
  // The connection is lost: every answer is forgotten and every call being served ends, so none
  // is matched on, or answered on, the next connection.
  void Forget();

 private:
  struct SlotCalls {
    uint32_t era;   // raised by each first send on the slot
    bool answered;  // time_stamp and name hold the slot's last answered call of this era
    int32_t time_stamp;
    char name[kNameSize];
  };
  struct CalleeCall {
    uint32_t era;  // the era of its slot in which the record was taken
    bool live;     // it serves a call of the current connection
  };
  // By caller slot id and by callee record.
  SlotCalls slot_calls_[kCallerSlots] = {};
  CalleeCall callee_calls_[kCalleeSlots] = {};
};

}  // namespace rpcwire
