#pragma once

#include <expected>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "transport/c_handles.h"

namespace corvane::transport {

// The client's certificate chain and private key from one PEM file.
struct ClientIdentity {
  // In file order, so the client's own certificate comes first.
  std::vector<X509Ptr> chain;
  // The last private key of the file.
  EvpPkeyPtr key;
};

// Walks the PEM blocks in file order: certificates go into the chain,
// PKCS #8, PKCS #1 and SEC 1 keys are collected and the last one is kept.
// Text outside blocks and blocks with labels of no interest are skipped; a
// malformed block, an encrypted key, a certificate request, a revocation list
// or a public key makes the identity invalid, as does a file without a
// certificate or without a key. The error says why, for tests; users are only
// told that the key could not be read.
std::expected<ClientIdentity, Error> read_client_identity(std::string_view pem);

// Every certificate of a PEM file, in file order. Other blocks and text are
// ignored; a malformed block fails.
std::expected<std::vector<X509Ptr>, Error> read_certificates(std::string_view pem);

} // namespace corvane::transport
