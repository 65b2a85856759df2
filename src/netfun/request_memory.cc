// What a channel remembers of its incoming calls, and the classification of resent requests.
#include "netfun/request_memory.h"

#include <cstring>

#include "rpcwire.h"

namespace rpcwire {

RequestMemory::Repeat RequestMemory::See(const FrameHeader& header, const char* call_name,
                                         bool first, const CNetFun* callees) {
  const int slot_id = header.id % kCallerSlots;  // below 64 already, as received
  SlotCalls& slot = slot_calls_[slot_id];
  if (header.result != ERR_WAIT_REPLY) {
    // The caller has taken its record for a new call: whatever came before on the slot is over.
    // Counted once per request, however often it is looked at while it waits for a record.
    if (first) {
      ++slot.era;
      slot.answered = false;
    }
    return Repeat::kNone;
  }
  for (int i = 0; i < kCalleeSlots; ++i) {
    const CNetFun& rec = callees[i];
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

void RequestMemory::Begin(int index, int slot_id, bool live) {
  callee_calls_[index] = CalleeCall{slot_calls_[slot_id % kCallerSlots].era, live};
}

void RequestMemory::NoteAnswered(int index, const CNetFun& rec) {
  SlotCalls& slot = slot_calls_[rec.id % kCallerSlots];
  if (callee_calls_[index].era != slot.era) return;
  slot.answered = true;
  slot.time_stamp = rec.time_stamp;
  std::memcpy(slot.name, rec.name, sizeof slot.name);
}

void RequestMemory::Forget() {
  for (SlotCalls& slot : slot_calls_) slot.answered = false;
  for (CalleeCall& call : callee_calls_) call.live = false;
}

}  // namespace rpcwire
