// A TLS engine as one built before sessions told their own certificate's dates, for the proxy's
// test that such an engine keeps a TLS proxy from starting: loaded by name in place of the real
// one, it takes every call from the real engine it depends on, but for tlse_session_info, which
// fills only the fields an older engine knew (there is nothing in them a start needs).
#include <cstddef>
#include <cstring>

#include "tlsengine.h"

extern "C" TLSENGINE_API int tlse_session_info(const tlse_session* session, tlse_info* info) {
  if (session == nullptr || info == nullptr) return TLSE_ERR_ARG;
  std::memset(info, 0, offsetof(tlse_info, own_cert));
  return 0;
}
