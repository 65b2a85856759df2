// A TLS engine that cannot tell its certificate's dates, for the proxy's test that such an engine
// keeps a TLS proxy from starting: loaded by name in place of the real one, it takes every call
// from the real engine it depends on, but for tlse_config_cert_dates, which answers as for a
// config without a certificate.
#include <cstdint>

#include "tlsengine.h"

extern "C" TLSENGINE_API int tlse_config_cert_dates(const tlse_config*, int64_t*, int64_t*) {
  return TLSE_ERR_ARG;
}
