// The command's own look at TLS: whether the material makes a configuration, and a handshake of
// its own with a peer whose TLS channel does not connect, so that the failure is told in words.
// The channel's reasons are traced where the command cannot read them (its library traces only
// into a proxy's journal); this handshake uses the same engine, so it meets the same verdict.
#pragma once

#include <string>

#include "cli.h"

namespace rpcwire_cli {

// What a TLS client or the proxy's listener uses: PEM file names ("" when not given) and, for a
// client, the name the peer's certificate must show ("" for the address dialled).
struct TlsMaterial {
  std::string ca;
  std::string cert;
  std::string key;
  std::string name;
  int verify_client = 0;  // a listener's: 0 none, 1 optional, 2 required
};

// Why the material cannot make a client's (listener false) or a listener's configuration, in
// the engine's words, or (a listener) why its certificate must not be served now, out of its
// validity period as the engine read it and the proxy judges it; "" when it can. Loads the
// engine by name the first time.
std::string TlsMaterialProblem(const TlsMaterial& m, bool listener);

// One TLS handshake as a client with `peer`, bounded by timeout_ms: "" when it completed and the
// peer did not refuse our certificate right after, else why not ("unknown CA: ...", "did not
// answer the TLS handshake within 2000 ms (not a TLS proxy?)", ...).
std::string TlsHandshakeProblem(const Address& peer, const TlsMaterial& m, int timeout_ms);

}  // namespace rpcwire_cli
