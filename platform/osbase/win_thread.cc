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
};

unsigned __stdcall Run(void* p) {
  std::unique_ptr<Start> start(static_cast<Start*>(p));
  start->entry(start->arg);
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
  std::unique_ptr<Start> start(new (std::nothrow) Start{entry, arg});
  if (!start) return OSBASE_NO_HANDLE;
  // _beginthreadex rather than CreateThread: the C run-time sets up its per-thread data for it.
  const uintptr_t h = _beginthreadex(nullptr, 0, osbase::Run, start.get(), 0, nullptr);
  if (h == 0) return OSBASE_NO_HANDLE;
  start.release();  // the thread owns it now
  try {
    return osbase::AddHandle(std::make_shared<Thread>(reinterpret_cast<HANDLE>(h)));
  } catch (const std::bad_alloc&) {
    CloseHandle(reinterpret_cast<HANDLE>(h));
    return OSBASE_NO_HANDLE;
  }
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
