// Win32 critical sections and events.
#include <windows.h>

#include <new>

#include "handles.h"
#include "osbase.h"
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
}  // namespace osbase

using osbase::Event;
using osbase::Kind;
using osbase::Lock;

extern "C" OSBASE_API int64_t sys_InitializeCriticalSection(void) {
  try {
    return osbase::AddHandle(std::make_shared<Lock>());
  } catch (const std::bad_alloc&) {
    return OSBASE_NO_HANDLE;
  }
}

extern "C" OSBASE_API void sys_EnterCriticalSection(int64_t lock) {
  if (auto l = osbase::Find<Lock>(lock, Kind::kLock)) l->Enter();
}

extern "C" OSBASE_API void sys_LeaveCriticalSection(int64_t lock) {
  if (auto l = osbase::Find<Lock>(lock, Kind::kLock)) l->Leave();
}

extern "C" OSBASE_API void sys_DeleteCriticalSection(int64_t lock) {
  osbase::RemoveHandle(lock, Kind::kLock);
}

extern "C" OSBASE_API int64_t sys_CreateEvent(int manual_reset, int initial_state,
                                              const char* name) {
  if (name != nullptr) return OSBASE_NO_HANDLE;  // named events would be shared between processes
  HANDLE h =
      CreateEventA(nullptr, manual_reset ? TRUE : FALSE, initial_state ? TRUE : FALSE, nullptr);
  if (h == nullptr) return OSBASE_NO_HANDLE;
  try {
    return osbase::AddHandle(std::make_shared<Event>(h));
  } catch (const std::bad_alloc&) {
    CloseHandle(h);
    return OSBASE_NO_HANDLE;
  }
}

extern "C" OSBASE_API int sys_SetEvent(int64_t event) {
  auto e = osbase::Find<Event>(event, Kind::kEvent);
  if (!e) return ERR_INVALID_HANDLE;
  e->Set();
  return 0;
}

extern "C" OSBASE_API int sys_ResetEvent(int64_t event) {
  auto e = osbase::Find<Event>(event, Kind::kEvent);
  if (!e) return ERR_INVALID_HANDLE;
  e->Reset();
  return 0;
}
