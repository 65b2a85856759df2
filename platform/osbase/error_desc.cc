// The table of result-code descriptions behind set_err_desc and get_err_descs.
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <new>
#include <string>

#include "osbase.h"

namespace {

constexpr size_t kMaxDesc = 255;  // the caller's buffer is 256 bytes with the terminator

struct BuiltIn {
  int code;
  const char* text;
};

// English texts for every code of rpcwire.h; a stored description takes precedence.
constexpr BuiltIn kBuiltIns[] = {
    {ERR_FAILED, "invalid argument or general failure"},
    {ERR_WAIT_REPLY, "the request is out and its reply has not come"},
    {ERR_INVALID_HANDLE, "missing object or handle, or service not running"},
    {ERR_NOT_CONNECTED, "channel stopped or not connected; connection lost"},
    {ERR_NO_CALLBACK, "the called side has no process callback"},
    {ERR_OVER_LIMIT, "parameter count or frame size limit exceeded"},
    {ERR_BAD_ID, "slot id outside 0-63"},
    {ERR_EXISTS, "function name already registered"},
    {ERR_STATE, "operation not allowed in the current state"},
    {ERR_BAD_IP, "invalid IP address string"},
    {ERR_SEND, "a send failed or was incomplete"},
    {ERR_PARSE, "received frame or parameters inconsistent"},
    {ERR_UNSUPPORTED, "function name not registered on the proxy"},
};

// Shared by every thread; `stored` is guarded by mu.
struct Table {
  std::mutex mu;
  std::map<int, std::string> stored;
};

// Never destroyed, so that threads still running during exit can use it.
Table& TheTable() {
  static Table* table = new Table;
  return *table;
}

void CopyOut(const char* text, size_t length, char* buffer) {
  if (length > kMaxDesc) length = kMaxDesc;
  std::memcpy(buffer, text, length);
  buffer[length] = '\0';
}

}  // namespace

extern "C" OSBASE_API int set_err_desc(int code, const char* text) {
  if (text == nullptr) return ERR_FAILED;
  Table& t = TheTable();
  try {
    std::string copy(text, strnlen(text, kMaxDesc));
    std::lock_guard<std::mutex> lock(t.mu);
    t.stored[code] = std::move(copy);
  } catch (const std::bad_alloc&) {
    return ERR_FAILED;
  }
  return 0;
}

extern "C" OSBASE_API int get_err_descs(int code, char buffer[256]) {
  if (buffer == nullptr) return ERR_FAILED;
  {
    Table& t = TheTable();
    std::lock_guard<std::mutex> lock(t.mu);
    auto it = t.stored.find(code);
    if (it != t.stored.end()) {
      CopyOut(it->second.data(), it->second.size(), buffer);
      return 0;
    }
  }
  for (const BuiltIn& b : kBuiltIns) {
    if (b.code == code) {
      CopyOut(b.text, std::strlen(b.text), buffer);
      return 0;
    }
  }
  std::snprintf(buffer, kMaxDesc + 1, "unknown result code %d", code);
  return ERR_FAILED;
}
