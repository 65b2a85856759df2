// Win32 critical sections and events.
#include <windows.h>

#include <new>

#include "handles.h"
#include "osbase.h"
#include "osbase_os.h"
#include "win_waitable.h"

namespace osbase {
namespace {

// A CRITICAL_SECTION, re-entrant by nature.
class Lock : public Object {
 public:
  Lock() : Object(Kind::kLock) { InitializeCriticalSection(&cs_); }
  ~Lock() override { DeleteCriticalSection(&cs_); }
  void Enter() { EnterCriticalSection(&cs_); }
  void Leave() { LeaveCriticalSection(&cs_); }

 private:
  CRITICAL_SECTION cs_;
};

// A native event; the object owns the handle and closes it when the last user lets go.
class Event : public NativeWaitable {
 public:
  explicit Event(HANDLE h) : NativeWaitable(Kind::kEvent, h) {}
  void Set() { SetEvent(native()); }
  void Reset() { ResetEvent(native()); }
};

}  // namespace

std::shared_ptr<Object> NewLock() {
  return std::make_shared<Lock>();
}

void EnterLock(Object& lock) {
  static_cast<Lock&>(lock).Enter();
}

void LeaveLock(Object& lock) {
  static_cast<Lock&>(lock).Leave();
}

std::shared_ptr<Object> NewEvent(bool manual_reset, bool signalled) {
  HANDLE h = CreateEventA(nullptr, manual_reset ? TRUE : FALSE, signalled ? TRUE : FALSE, nullptr);
  if (h == nullptr) return nullptr;
  try {
    return std::make_shared<Event>(h);
  } catch (const std::bad_alloc&) {
    CloseHandle(h);
    throw;
  }
}

void SignalEvent(Object& event) {
  static_cast<Event&>(event).Set();
}

void ClearEvent(Object& event) {
  static_cast<Event&>(event).Reset();
}

}  // namespace osbase
