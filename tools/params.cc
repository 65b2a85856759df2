// Moving parameters between a call record and strings, empty parameters included.
#include "params.h"

namespace rpcwire_cli {

int PushOne(CNetFun* rec, const void* data, int size) {
  // An empty parameter still needs a pointer: a null one would end the list.
  static const char empty = 0;
  return rpcwire_push_param(rec, size > 0 ? data : &empty, size, nullptr, 0, nullptr, 0, nullptr, 0,
                            nullptr, 0, nullptr, 0);
}

int PushAll(CNetFun* rec, const std::vector<std::string>& params, size_t* failed) {
  for (size_t i = 0; i < params.size(); ++i) {
    const int r = PushOne(rec, params[i].data(), static_cast<int>(params[i].size()));
    if (r != 0) {
      if (failed != nullptr) *failed = i + 1;
      return r;
    }
  }
  return 0;
}

int PopAll(CNetFun* rec, std::vector<std::string>* out) {
  out->clear();
  const int count = rpcwire_get_param_count(rec);
  for (int i = 0; i < count; ++i) {
    std::string param(static_cast<size_t>(rpcwire_get_cur_param_size(rec)), '\0');
    // A pop refuses a destination of size 0 even for an empty parameter: give it one byte.
    char scratch = 0;
    const bool empty = param.empty();
    const int r = rpcwire_pop_param(rec, empty ? &scratch : &param[0],
                                    empty ? 1 : static_cast<int>(param.size()), nullptr, 0, nullptr,
                                    0, nullptr, 0, nullptr, 0, nullptr, 0);
    if (r != 0) return r;
    out->push_back(std::move(param));
  }
  return 0;
}

}  // namespace rpcwire_cli
