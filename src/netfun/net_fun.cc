// The call record's parameter operations: push, pop, their six-slot forms and buffer growth.
#include "netfun/net_fun.h"

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <new>

#include "netfun/net_socket.h"
#include "osbase.h"
#include "rpcwire.h"
#include "trace/trace.h"

using rpcwire::kBufferStep;
using rpcwire::kHeaderLen;
using rpcwire::kMaxFrameLen;
using rpcwire::kMaxParams;

namespace {
constexpr const char* kSource = "netfun";
// The zero point of ClockTicks, set once during static initialization; the steady clock keeps
// later changes of the wall clock out of the differences.
const auto kProcessStart = std::chrono::steady_clock::now();
}  // namespace

uint32_t rpcwire::ClockTicks() {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                  kProcessStart)
                .count();
  // The cast keeps the low 32 bits, so the value wraps after about 49.7 days. Unsigned subtraction
  // still gives the right span across the wrap: from 4294967290 to 10 is 16 ms.
  return static_cast<uint32_t>(ms);
}

// The buffer comes from malloc and goes back through free, while the table comes from new[]; the
// two must not be swapped. An event of -1 means that none was created.
CNetFun::~CNetFun() {
  std::free(buffer);
  delete[] param_table;
  if (reply_event != -1) {
    sys_CloseHandle(reply_event);
    reply_event = -1;
  }
}

// Grows and never shrinks. Up to data_len bytes, the head and the parameters so far, must survive
// the move; with no buffer there is nothing to keep. The owner is passed only for sizes above
// kShrinkAbove, the same bound past which ShrinkIfLarge gives buffers up.
bool CNetFun::Resize(int size) {
  if (size <= capacity) return true;
  write_trace(rpcwire::TRACE_MEMORY, nullptr, 0, nullptr, "CNetFun resize: %d", size);
  // A large buffer the channel kept from an earlier large call is already in memory.
  return CNetSocket::GrowBuffer(&buffer, &capacity, size, buffer != nullptr ? data_len : 0,
                                size > rpcwire::kShrinkAbove ? owner : nullptr);
}

int CNetFun::PushParam(const void* data, int length) {
  return AddParam(data, length, false);
}

// Each call moves data_len past one prefix and its bytes, so a received frame must be indexed in
// order, with the length its prefix holds.
int CNetFun::IndexParam(int length) {
  return AddParam(nullptr, length, true);
}

// Every check comes before the first change, so a refused parameter leaves the earlier ones
// intact. With a 3-character name data_len starts at 23: pushing 5 bytes puts the length at 23-26
// and the data at 27-31, records {27, 5} and leaves data_len at 32. The table must exist already,
// which Take sees to.
int CNetFun::AddParam(const void* data, int length, bool in_place) {
  // In place, the prefix and the bytes already lie at data_len, where a received frame put them:
  // they pass the same checks and only the table learns of them.
  if (length < 0) {
    write_trace(rpcwire::TRACE_ERROR, kSource, 233, "CNetFun::PushParam",
                "%s push param the len is less more 0 - %d.", name, length);
    return ERR_FAILED;
  }
  if (param_count >= kMaxParams) {
    write_trace(rpcwire::TRACE_ERROR, kSource, 239, "CNetFun::PushParam",
                "%s push param the count is over limit .cur=%d.", name, param_count);
    return ERR_OVER_LIMIT;
  }
  // Summed in 64 bits because a length near INT32_MAX would overflow an int before the limit could
  // be tested.
  const int64_t new_len = static_cast<int64_t>(data_len) + 4 + length;
  if (new_len > kMaxFrameLen) {
    // The limit is far below INT32_MAX, so a value past it still prints as what it is.
    write_trace(rpcwire::TRACE_ERROR, kSource, 246, "CNetFun::PushParam",
                "%s push param the buffer is over limit .cur=%d.", name,
                static_cast<int>(new_len > INT32_MAX ? INT32_MAX : new_len));
    return ERR_OVER_LIMIT;
  }
  // Room for the check behind the data, so a send never has to grow the buffer. Bytes that are
  // already in place lie inside the buffer, check included.
  if (new_len + rpcwire::kCheckLen > capacity) {
    // Growing could not supply bytes that never arrived, so a length reaching past the buffer is
    // an error in the frame.
    if (in_place) return ERR_PARSE;
    if (!Resize(static_cast<int>(new_len) + rpcwire::kCheckLen)) return ERR_FAILED;
  }
  write_trace(rpcwire::TRACE_DETAIL, nullptr, 0, nullptr, "PushParam(%s) len = %d", name, length);
  if (!in_place) rpcwire::Store32(buffer + data_len, static_cast<uint32_t>(length));
  data_len += 4;
  // An offset is stored, not a pointer, because a later push may move the buffer.
  param_table[param_count] = ParamEntry{data_len, length};
  ++param_count;
  // An empty parameter still takes a table entry and its 4-byte prefix, but its data pointer is
  // never read.
  if (length > 0) {
    if (!in_place) std::memcpy(buffer + data_len, data, static_cast<size_t>(length));
    data_len += length;
  }
  return 0;
}

// Returns the parameter's length, so 0 is a successful pop of an empty one. When dest is too
// small, pop_index stays put and the same parameter can be popped again with more room.
int CNetFun::PopParam(void* dest, int size) {
  if (dest == nullptr || size <= 0) return ERR_FAILED;
  if (param_count == 0) {
    write_trace(rpcwire::TRACE_ERROR, kSource, 273, "CNetFun::PopParam",
                "%s get param the cur count is zero.", name);
    return ERR_FAILED;
  }
  const ParamEntry& entry = param_table[pop_index];
  const int n = entry.length;
  if (n > size) {
    write_trace(rpcwire::TRACE_ERROR, kSource, 280, "CNetFun::PopParam",
                "%s push param the buffer is not large .input = %d, cur=%d.", name, n, size);
    return ERR_FAILED;
  }
  write_trace(rpcwire::TRACE_DETAIL, nullptr, 0, nullptr, "PopParam(%s) pop param len = %d.", name,
              n);
  if (n > 0) std::memcpy(dest, buffer + entry.offset, static_cast<size_t>(n));
  ++pop_index;
  if (pop_index == param_count) {
    // The last pop empties the record, so the same record carries the reply's parameters next.
    ClearParams();
    write_trace(rpcwire::TRACE_DETAIL, nullptr, 0, nullptr, "PopParam(%s) all param pop finish.",
                name);
  }
  return n;
}

// The first null slot ends the list: with d2 null, d3 is ignored even if set, and the result is 0.
// A failure part way leaves the parameters before it in the record.
int CNetFun::PushParams(const void* d1, int l1, const void* d2, int l2, const void* d3, int l3,
                        const void* d4, int l4, const void* d5, int l5, const void* d6, int l6) {
  const void* data[6] = {d1, d2, d3, d4, d5, d6};
  const int lengths[6] = {l1, l2, l3, l4, l5, l6};
  if (d1 == nullptr) return ERR_FAILED;
  for (int i = 0; i < 6; ++i) {
    if (data[i] == nullptr) return 0;
    const int r = PushParam(data[i], lengths[i]);
    if (i == 5) return r;  // the sixth slot's own code is passed on
    if (r != 0) return ERR_FAILED;
  }
  return 0;
}

int CNetFun::PushStrings(const char* s1, const char* s2, const char* s3, const char* s4,
                         const char* s5, const char* s6) {
  const char* strings[6] = {s1, s2, s3, s4, s5, s6};
  if (s1 == nullptr) return ERR_FAILED;
  for (int i = 0; i < 6; ++i) {
    if (strings[i] == nullptr) return 0;
    const size_t len = std::strlen(strings[i]) + 1;  // the terminator travels too
    // A length too big for an int could wrap to a small one in the cast. One byte past the frame
    // limit stands in for it, which AddParam refuses before it reads the string.
    const int r =
        PushParam(strings[i], len > static_cast<size_t>(kMaxFrameLen) ? kMaxFrameLen + 1
                                                                      : static_cast<int>(len));
    if (i == 5) return r;
    if (r != 0) return ERR_FAILED;
  }
  return 0;
}

int CNetFun::PopParams(void* d1, int s1, void* d2, int s2, void* d3, int s3, void* d4, int s4,
                       void* d5, int s5, void* d6, int s6) {
  void* dests[6] = {d1, d2, d3, d4, d5, d6};
  const int sizes[6] = {s1, s2, s3, s4, s5, s6};
  if (d1 == nullptr) return ERR_FAILED;
  for (int i = 0; i < 6; ++i) {
    if (dests[i] == nullptr) return 0;
    // Parameters popped before a failing slot are already consumed; calling again continues at the
    // one that failed.
    if (PopParam(dests[i], sizes[i]) < 0) return ERR_FAILED;
  }
  return 0;
}

int CNetFun::PopStrings(char* d1, char* d2, char* d3, char* d4, char* d5, char* d6) {
  char* dests[6] = {d1, d2, d3, d4, d5, d6};
  if (d1 == nullptr) return ERR_FAILED;
  for (int i = 0; i < 6; ++i) {
    if (dests[i] == nullptr) return 0;
    const int n = PopParam(dests[i], rpcwire::kPopStringSize);
    if (n < 0) return ERR_FAILED;
    dests[i][n] = '\0';
  }
  return 0;
}

// Drops the contents along with the buffer, so it suits only a record between uses; Take calls it
// before it writes anything.
void CNetFun::ShrinkIfLarge() {
  if (capacity <= rpcwire::kShrinkAbove) return;
  write_trace(rpcwire::TRACE_MEMORY, nullptr, 0, nullptr, "CNetFun shrink: %d", capacity);
  if (owner != nullptr) {
    owner->PutSpare(buffer, capacity);
  } else {
    std::free(buffer);
  }
  buffer = static_cast<uint8_t*>(std::malloc(kBufferStep));
  // If malloc fails, a null buffer with capacity 0 is a consistent state: Take sees the null and
  // tries once more.
  capacity = buffer != nullptr ? kBufferStep : 0;
  data_len = 0;
}

// Everything that can fail comes before in_use is set, and whatever was allocated by then stays
// with the record for the next attempt. name_len is not checked here: the caller must keep it
// within the name field, terminator included.
bool CNetFun::Take(const char* call_name, int name_len, bool caller) {
  ShrinkIfLarge();
  if (buffer == nullptr) {
    buffer = static_cast<uint8_t*>(std::malloc(kBufferStep));
    if (buffer == nullptr) return false;
    capacity = kBufferStep;
  }
  if (param_table == nullptr) {
    // Allocated once at full size and kept until the destructor, so AddParam's count check is all
    // that bounds the index.
    param_table = new (std::nothrow) ParamEntry[kMaxParams]();
    if (param_table == nullptr) return false;
  }
  if (caller && reply_event == -1) {
    reply_event = sys_CreateEvent(1, 0, nullptr);
    if (reply_event == -1) return false;
  }
  in_use = 1;
  awaiting_reply = 0;
  reply_out = 0;
  pop_index = 0;
  param_count = 0;
  result = 0;
  active = caller ? 1 : 0;
  std::memset(name, 0, sizeof name);
  std::memcpy(name, call_name, static_cast<size_t>(name_len));
  head_len = kHeaderLen + name_len;
  data_len = head_len;
  // The name goes behind the space left for the 20-byte header, whose fields are not written here.
  // For "add" head_len is 23, and the first parameter's prefix starts there.
  std::memcpy(buffer + kHeaderLen, call_name, static_cast<size_t>(name_len));
  return true;
}

// Keeps the buffer, table and event for the next Take. The flags are cleared before the event is
// set, so a thread it wakes does not find the record still marked in use by this call.
void CNetFun::Release() {
  in_use = 0;
  awaiting_reply = 0;
  reply_out = 0;
  if (reply_event != -1) sys_SetEvent(reply_event);
}
