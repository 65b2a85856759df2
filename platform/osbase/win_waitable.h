// The Windows side of a handle that can be waited for: an event or a thread, both a native HANDLE
// that WaitForSingleObject takes and CloseHandle ends.
#pragma once

#include <windows.h>

#include "handles.h"
#include "osbase.h"

namespace osbase {

class NativeWaitable : public Waitable {
 public:
  NativeWaitable(Kind kind, HANDLE h) : Waitable(kind), h_(h) {}
  ~NativeWaitable() override { CloseHandle(h_); }
  int Wait(int ms) override {
    const DWORD rc = WaitForSingleObject(h_, ms < 0 ? INFINITE : static_cast<DWORD>(ms));
    if (rc == WAIT_OBJECT_0) return 0;
    if (rc == WAIT_TIMEOUT) return OSBASE_WAIT_TIMEOUT;
    return ERR_FAILED;
  }

 protected:
  HANDLE native() const { return h_; }

 private:
  const HANDLE h_;
};

}  // namespace osbase
