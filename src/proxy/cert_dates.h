// The validity dates of a PEM certificate, read from its DER form without a TLS library, so that
// the proxy can refuse an expired certificate at its start rather than at every handshake.
#pragma once

#include <cstdint>
#include <string>

namespace rpcwire {
namespace proxy {

// The dates of the first certificate in the PEM file `path`, in seconds since 1970-01-01 UTC.
// False, with the reason in `why`, when the file cannot be read or holds no certificate whose
// validity can be found. Any thread; reads the file.
bool CertificateDates(const std::string& path, int64_t* not_before, int64_t* not_after,
                      std::string* why);

// `when` (seconds since 1970-01-01 UTC) as "2020-01-31 00:00:00 UTC".
std::string UtcText(int64_t when);

}  // namespace proxy
}  // namespace rpcwire
