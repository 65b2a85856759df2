// Win32 threads and sleeping.
#include <process.h>
#include <windows.h>

#include <chrono>
#include <memory>
#include <new>

#include "handles.h"
#include "osbase.h"
#include "win_waitable.h"

namespace osbase {
namespace {

struct Start {
  osbase_thread_fn entry;
  void* arg;
  bool cancelled;  // written before the thread is resumed, which orders it before the read
};

unsigned __stdcall Run(void* p) {
  std::unique_ptr<Start> start(static_cast<Start*>(p));
  // sys_CreateThread reports failure when it cannot make the handle, and its caller then frees
  // what `arg` points to: then the thread ends without running the entry.
  if (!start->cancelled) start->entry(start->arg);
  return 0;
}

// The handle's side of a thread: closing the native handle leaves the thread running, detached.
class Thread : public NativeWaitable {
 public:
  explicit Thread(HANDLE h) : NativeWaitable(Kind::kThread, h) {}
};

}  // namespace
}  // namespace osbase

using osbase::Start;
using osbase::Thread;

extern "C" OSBASE_API int64_t sys_CreateThread(osbase_thread_fn entry, void* arg, int flags) {
  if (entry == nullptr || flags != 0) return OSBASE_NO_HANDLE;
  std::unique_ptr<Start> start(new (std::nothrow) Start{entry, arg, false});
  if (!start) return OSBASE_NO_HANDLE;
  // _beginthreadex rather than CreateThread: the C run-time sets up its per-thread data for it.
  // Suspended until its handle exists.
  const uintptr_t h =
      _beginthreadex(nullptr, 0, osbase::Run, start.get(), CREATE_SUSPENDED, nullptr);
  if (h == 0) return OSBASE_NO_HANDLE;
  const HANDLE native = reinterpret_cast<HANDLE>(h);
  Start* const started = start.release();  // the thread owns it now
  std::shared_ptr<Thread> thread;
  int64_t handle = OSBASE_NO_HANDLE;
  try {
    thread = std::make_shared<Thread>(native);
    handle = osbase::AddHandle(thread);
  } catch (const std::bad_alloc&) {
  }
  started->cancelled = handle == OSBASE_NO_HANDLE;
  ResumeThread(native);                        // `started` belongs to the thread from here on
  if (thread == nullptr) CloseHandle(native);  // no Thread object owns it
  return handle;
}

extern "C" OSBASE_API void sys_Sleep(int ms) {
  if (ms <= 0) {
    Sleep(0);
    return;
  }
  // Sleep may wake a little early at the timer's granularity, and GetTickCount64 is just as
  // coarse; sleeping on against the precise steady clock keeps the promise of "at least".
  using Clock = std::chrono::steady_clock;
  const Clock::time_point until = Clock::now() + std::chrono::milliseconds(ms);
  for (Clock::time_point now = Clock::now(); now < until; now = Clock::now()) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - now).count();
    Sleep(static_cast<DWORD>(left));
  }
}
