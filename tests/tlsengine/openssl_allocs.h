// Counts OpenSSL's allocations while a test asks. In a file of its own: OpenSSL's headers and
// rpcwire's result table both name ERR_STATE.
#pragma once

namespace tlstest {

// True when the counter took the place of OpenSSL's allocator (it can only before OpenSSL's
// first allocation, so it is installed before main).
bool AllocationCounterInstalled();

// Starts (on) or stops counting; returns the allocations counted since the last start.
long CountAllocations(bool on);

}  // namespace tlstest
