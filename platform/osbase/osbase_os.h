// What osbase needs from the OS: posix_*.cc and win_*.cc implement it, and the exported functions
// that are the same everywhere (sync.cc, library.cc) are written once over it.
#pragma once

#include <memory>
#include <string>

#include "handles.h"

namespace osbase {

// ---- Locks and events (posix_sync.cc, win_sync.cc) ----------------------------------------------

// A new re-entrant lock, an object of Kind::kLock; null when the OS cannot make one. May throw
// std::bad_alloc, leaving nothing behind.
std::shared_ptr<Object> NewLock();
// Enter blocks until the calling thread holds `lock` (a holder enters again at once); Leave leaves
// once. `lock` is an object that NewLock made.
void EnterLock(Object& lock);
void LeaveLock(Object& lock);

// A new unnamed event, a Waitable of Kind::kEvent: manual or auto reset, signalled or not; null
// when the OS cannot make one. May throw std::bad_alloc, leaving nothing behind.
std::shared_ptr<Object> NewEvent(bool manual_reset, bool signalled);
// Signal or reset an object that NewEvent made.
void SignalEvent(Object& event);
void ClearEvent(Object& event);

// ---- Dynamic loading (posix_library.cc, win_library.cc) ----------------------------------------

// What a bare name is completed with: the directory that holds osbase itself, with a trailing
// separator; empty when it cannot be found.
std::string OwnDirectory();
// True when `file_name` names a directory part (so it is not looked for beside osbase).
bool HasDirectoryPart(const char* file_name);
// The library at `path` loaded as an object of Kind::kLibrary, or null when it cannot be loaded.
// May throw std::bad_alloc, and unloads it then. `path` is beside osbase or has a directory part.
std::shared_ptr<Object> LoadLibraryAt(const std::string& path);
// The address of `name` in an object that LoadLibraryAt made, or null.
void* LibrarySymbol(Object& library, const char* name);

// ---- The processor -----------------------------------------------------------------------------

// Tells the processor that this thread is spinning, in the loops that watch a flag for a moment
// before they sleep.
inline void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

}  // namespace osbase
