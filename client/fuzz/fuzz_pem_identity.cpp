// The identity reader on any bundle content: an identity it accepts has a
// certificate and a key; the same bytes read as trust anchors never crash.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "transport/pem_identity.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view pem(reinterpret_cast<const char*>(data), size);
  const auto identity = corvane::transport::read_client_identity(pem);
  if (identity && (identity->chain.empty() || !identity->key)) {
    std::abort();
  }
  (void)corvane::transport::read_certificates(pem);
  return 0;
}
