// Critical sections and events: the exported functions, over the per-OS locks and events.
#include <new>

#include "handles.h"
#include "osbase.h"
#include "osbase_os.h"

using osbase::Kind;

// Exposes locks and events to C callers as integer handles. The create calls register a new object
// and return its handle; the others pass a handle together with the kind they expect, then hand
// the object found to the per-OS code. Creators turn bad_alloc into OSBASE_NO_HANDLE.
extern "C" OSBASE_API int64_t sys_InitializeCriticalSection(void) {
  try {
    std::shared_ptr<osbase::Object> lock = osbase::NewLock();
    return lock ? osbase::AddHandle(std::move(lock)) : OSBASE_NO_HANDLE;
  } catch (const std::bad_alloc&) {
    return OSBASE_NO_HANDLE;
  }
}

extern "C" OSBASE_API void sys_EnterCriticalSection(int64_t lock) {
  if (auto l = osbase::FindHandle(lock, Kind::kLock)) osbase::EnterLock(*l);
}

// The POSIX lock is recursive: after two enters, a thread must leave twice before another can get
// in.
extern "C" OSBASE_API void sys_LeaveCriticalSection(int64_t lock) {
  if (auto l = osbase::FindHandle(lock, Kind::kLock)) osbase::LeaveLock(*l);
}

extern "C" OSBASE_API void sys_DeleteCriticalSection(int64_t lock) {
  osbase::RemoveHandle(lock, Kind::kLock);
}

extern "C" OSBASE_API int64_t sys_CreateEvent(int manual_reset, int initial_state,
                                              const char* name) {
  if (name != nullptr) return OSBASE_NO_HANDLE;  // named events would be shared between processes
  try {
    // With manual_reset 0, a successful wait clears the signal.
    std::shared_ptr<osbase::Object> event = osbase::NewEvent(manual_reset != 0, initial_state != 0);
    return event ? osbase::AddHandle(std::move(event)) : OSBASE_NO_HANDLE;
  } catch (const std::bad_alloc&) {
    return OSBASE_NO_HANDLE;
  }
}

extern "C" OSBASE_API int sys_SetEvent(int64_t event) {
  auto e = osbase::FindHandle(event, Kind::kEvent);
  if (!e) return ERR_INVALID_HANDLE;
  // `e` holds the reference that keeps the event alive until its waiters have been notified.
  osbase::SignalEvent(*e);
  return 0;
}

extern "C" OSBASE_API int sys_ResetEvent(int64_t event) {
  auto e = osbase::FindHandle(event, Kind::kEvent);
  if (!e) return ERR_INVALID_HANDLE;
  osbase::ClearEvent(*e);
  return 0;
}
