// A call record's parameters to and from strings: the command's one place for pushing and popping.
#pragma once

#include <string>
#include <vector>

#include "rpcwire.h"

namespace rpcwire_cli {

// Appends one parameter of `size` bytes; size 0 is an empty parameter. Returns the push's result.
int PushOne(CNetFun* rec, const void* data, int size);

// Appends each of `params` in order. Returns 0, or the first failing push's result and the
// (1-based) number of the parameter in *failed.
int PushAll(CNetFun* rec, const std::vector<std::string>& params, size_t* failed);

// Pops every parameter the record holds into `out` (cleared first), in order, empty ones
// included. Returns 0, or the failing pop's result with the parameters before it in `out`.
int PopAll(CNetFun* rec, std::vector<std::string>* out);

}  // namespace rpcwire_cli
