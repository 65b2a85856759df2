// Fuzzes a call record's parameter operations against a model of what it must hold: any sequence
// of pushes, pops, six-slot forms and exports keeps the record's layout and contents exact.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "netfun/net_socket.h"
#include "rpcwire.h"

namespace {

using rpcwire::kMaxFrameLen;
using rpcwire::kMaxParams;

// Reads the op stream; every read past the end gives zeros, so any input is a valid program.
struct Input {
  const uint8_t* p;
  size_t left;
  uint8_t U8() {
    if (left == 0) return 0;
    --left;
    return *p++;
  }
  uint16_t U16() { return static_cast<uint16_t>(U8() | (U8() << 8)); }
  std::string Bytes(size_t n) {
    if (n > left) n = left;
    std::string s(reinterpret_cast<const char*>(p), n);
    p += n;
    left -= n;
    return s;
  }
};

// The record's parameters as the design says they must be: all held ones and how many are popped.
struct Model {
  std::vector<std::string> held;
  size_t popped = 0;
  int64_t bytes = 0;  // of all held ones with their length prefixes, kept as they change
  // Kept up to date rather than summed on demand: a step may push 1,288 parameters, and summing
  // all held ones for each of them made the target spend most of its time in the model.
  int64_t Bytes() const { return bytes; }
  // What PushParam must answer, and the model after it.
  int Push(const std::string& s, int length, int32_t head_len) {
    if (length < 0) return ERR_FAILED;
    if (held.size() >= static_cast<size_t>(kMaxParams)) return ERR_OVER_LIMIT;
    if (head_len + Bytes() + 4 + length > kMaxFrameLen) return ERR_OVER_LIMIT;
    held.push_back(s);
    bytes += 4 + static_cast<int64_t>(s.size());
    return 0;
  }
  // What PopParam must answer for a destination of `size` bytes.
  int Pop(int size, std::string* out) {
    if (size <= 0 || popped == held.size()) return ERR_FAILED;
    const std::string& next = held[popped];
    if (static_cast<int>(next.size()) > size) return ERR_FAILED;
    *out = next;
    if (++popped == held.size()) {
      held.clear();
      popped = 0;
      bytes = 0;
    }
    return static_cast<int>(out->size());
  }
};

void Check(const CNetFun& rec, const Model& m) {
  if (rec.param_count != m.held.size() || rec.pop_index != m.popped) std::abort();
  if (rec.param_count > kMaxParams) std::abort();
  if (rec.data_len != rec.head_len + m.Bytes()) std::abort();
  if (rec.capacity < rec.data_len + rpcwire::kCheckLen) std::abort();
  int32_t at = rec.head_len;
  for (size_t i = 0; i < m.held.size(); ++i) {
    const ParamEntry& e = rec.param_table[i];
    if (e.offset != at + 4 || e.length != static_cast<int32_t>(m.held[i].size())) std::abort();
    if (rpcwire::Load32(rec.buffer + at) != m.held[i].size()) std::abort();
    if (std::memcmp(rec.buffer + e.offset, m.held[i].data(), m.held[i].size()) != 0) std::abort();
    at = e.offset + e.length;
  }
  const int cur = m.popped < m.held.size() ? static_cast<int>(m.held[m.popped].size()) : 0;
  CNetFun* r = const_cast<CNetFun*>(&rec);
  if (rpcwire_get_cur_param_size(r) != cur) std::abort();
  if (rpcwire_get_param_count(r) != static_cast<int>(m.held.size())) std::abort();
  if (rpcwire_get_param_size(r) != m.Bytes()) std::abort();
}

// A large source of zero bytes for pushes whose data is not worth taking from the input.
const std::string& Zeros() {
  static const std::string* zeros = new std::string(1 << 20, '\0');
  return *zeros;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Input in{data, size};
  static CNetSocket* channel = new CNetSocket();  // never started: records only
  if (!channel->MakeCallerRecords()) std::abort();
  CNetFun& rec = channel->caller_slots[0];
  const std::string name = "n" + std::to_string(in.U8() % 31 * 1000000);  // 1-9 characters
  if (!rec.Take(name.c_str(), static_cast<int>(name.size()), true)) std::abort();
  Model m;
  for (int step = 0; step < 256 && in.left > 0; ++step) {
    const uint8_t op = in.U8() % 9;
    switch (op) {
      case 0: {  // one parameter from the input
        const std::string s = in.Bytes(in.U8());
        const int want = m.Push(s, static_cast<int>(s.size()), rec.head_len);
        if (rec.PushParam(s.data(), static_cast<int>(s.size())) != want) std::abort();
        break;
      }
      case 1: {  // a length near or beyond a limit, from a source that is never read past
        const uint16_t pick = in.U16();
        int length;
        if (pick % 4 == 0) {
          length = -static_cast<int>(pick);
        } else if (pick % 4 == 1) {
          length = kMaxFrameLen - rec.data_len - 4 + (pick >> 2) % 3 - 1;  // just under, at, over
        } else {
          length = static_cast<int>(pick) * 16;  // up to 1 MB of zeros
        }
        const bool fits = length <= static_cast<int>(Zeros().size());
        if (!fits && length >= 0 && rec.data_len + 4 + static_cast<int64_t>(length) <= kMaxFrameLen)
          break;  // a legal push of more than the source holds would read past it: not a test
        const std::string s = fits && length > 0 ? Zeros().substr(0, length) : std::string();
        const int want = m.Push(s, length, rec.head_len);
        if (rec.PushParam(Zeros().data(), length) != want) std::abort();
        break;
      }
      case 2: {  // many empty parameters at once, to reach the count limit
        const int n = in.U16() % (kMaxParams + 8);
        for (int i = 0; i < n; ++i) {
          const int want = m.Push(std::string(), 0, rec.head_len);
          if (rec.PushParam(Zeros().data(), 0) != want) std::abort();
        }
        break;
      }
      case 3: {  // one pop into a destination of exactly the given size
        const int sz = in.U8() - 8;
        std::vector<char> dest(sz > 0 ? static_cast<size_t>(sz) : 1);
        std::string want;
        const int expect = m.Pop(sz, &want);
        const int got = rec.PopParam(dest.data(), sz);
        if (got != expect) std::abort();
        if (got > 0 && std::memcmp(dest.data(), want.data(), want.size()) != 0) std::abort();
        break;
      }
      case 4: {  // the six-slot push: a null slot ends the list, failures in 1-5 give ERR_FAILED
        const int n = in.U8() % 7;
        std::string s[6];
        const void* ptrs[6] = {};
        int lens[6] = {};
        for (int i = 0; i < n; ++i) {
          s[i] = in.Bytes(in.U8() % 32);
          ptrs[i] = s[i].data();
          lens[i] = (in.U8() & 0x80) != 0 ? -1 : static_cast<int>(s[i].size());
        }
        int want = n == 0 ? ERR_FAILED : 0;
        for (int i = 0; i < n; ++i) {
          const int r = m.Push(s[i], lens[i], rec.head_len);
          if (r != 0) {
            want = i == 5 ? r : ERR_FAILED;
            break;
          }
        }
        const int got =
            rpcwire_push_param(&rec, ptrs[0], lens[0], ptrs[1], lens[1], ptrs[2], lens[2], ptrs[3],
                               lens[3], ptrs[4], lens[4], ptrs[5], lens[5]);
        if (got != want) std::abort();
        break;
      }
      case 5: {  // the six-slot pop: each destination its own size
        const int n = in.U8() % 7;
        std::vector<char> bufs[6];
        void* ptrs[6] = {};
        int sizes[6] = {};
        for (int i = 0; i < n; ++i) {
          sizes[i] = in.U8() % 40;
          bufs[i].resize(sizes[i] > 0 ? static_cast<size_t>(sizes[i]) : 1);
          ptrs[i] = bufs[i].data();
        }
        int want = n == 0 ? ERR_FAILED : 0;
        std::string expect[6];
        for (int i = 0; i < n; ++i) {
          if (m.Pop(sizes[i], &expect[i]) < 0) {
            want = ERR_FAILED;
            break;
          }
        }
        const int got =
            rpcwire_pop_param(&rec, ptrs[0], sizes[0], ptrs[1], sizes[1], ptrs[2], sizes[2],
                              ptrs[3], sizes[3], ptrs[4], sizes[4], ptrs[5], sizes[5]);
        if (got != want) std::abort();
        for (int i = 0; i < n && !expect[i].empty(); ++i) {
          if (std::memcmp(bufs[i].data(), expect[i].data(), expect[i].size()) != 0) std::abort();
        }
        break;
      }
      case 6: {  // strings in and out: pushes carry the terminator, pops add one
        const int n = 1 + in.U8() % 6;
        std::string s[6];
        const char* ptrs[6] = {};
        for (int i = 0; i < n; ++i) {
          s[i] = in.Bytes(in.U8());
          s[i] = s[i].substr(0, std::strlen(s[i].c_str()));
          ptrs[i] = s[i].c_str();
        }
        int want = 0;
        for (int i = 0; i < n; ++i) {
          const int r = m.Push(s[i] + '\0', static_cast<int>(s[i].size()) + 1, rec.head_len);
          if (r != 0) {
            want = i == 5 ? r : ERR_FAILED;
            break;
          }
        }
        if (rpcwire_push_string(&rec, ptrs[0], ptrs[1], ptrs[2], ptrs[3], ptrs[4], ptrs[5]) != want)
          std::abort();
        break;
      }
      case 7: {
        const int n = 1 + in.U8() % 6;
        std::vector<char> bufs[6];
        char* ptrs[6] = {};
        for (int i = 0; i < n; ++i) {
          bufs[i].assign(rpcwire::kPopStringSize + 1, 'x');
          ptrs[i] = bufs[i].data();
        }
        int want = 0;
        std::string expect[6];
        for (int i = 0; i < n; ++i) {
          if (m.Pop(rpcwire::kPopStringSize, &expect[i]) < 0) {
            want = ERR_FAILED;
            break;
          }
        }
        if (rpcwire_pop_string(&rec, ptrs[0], ptrs[1], ptrs[2], ptrs[3], ptrs[4], ptrs[5]) != want)
          std::abort();
        for (int i = 0; i < n && want == 0; ++i) {
          if (std::memcmp(ptrs[i], expect[i].data(), expect[i].size()) != 0 ||
              ptrs[i][expect[i].size()] != '\0')
            std::abort();
        }
        break;
      }
      case 8:  // a fresh call on the same record keeps nothing of the last one
        if (!rec.Take("again", 5, true)) std::abort();
        m = Model();
        break;
    }
    Check(rec, m);
  }
  return 0;
}
