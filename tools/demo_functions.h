// Small functions that `rpcwire proxy` can register, to try calls without writing a service.
#pragma once

#include "rpcwire_proxy.h"

namespace rpcwire_cli {

// "echo": answers with the parameters it was given, unchanged and in order.
int EchoFunction(CNetFun* rec);
// "add": two 4-byte integers in, their 4-byte sum out (wrapping at 32 bits).
int AddFunction(CNetFun* rec);
// "time": the proxy's clock as UTC text "YYYY-MM-DDTHH:MM:SSZ" with its NUL.
int TimeFunction(CNetFun* rec);
// "peers": one text parameter "IP:PORT" per peer connected to the proxy, the caller included.
int PeersFunction(CNetFun* rec);

}  // namespace rpcwire_cli
