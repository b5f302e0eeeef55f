#include "transport/pem_identity.h"

#include <algorithm>
#include <functional>
#include <limits>
#include <string>

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/pem.h>

namespace corvane::transport {
namespace {

enum class BlockKind { Certificate, Pkcs8Key, Pkcs1Key, Sec1Key, NotAnIdentity };

struct KnownLabel {
  std::string_view label;
  BlockKind kind;
};

// Labels not listed here are skipped (for example "EC PARAMETERS", which
// `openssl ecparam -genkey` writes before the key).
constexpr KnownLabel k_known_labels[] = {
    {"CERTIFICATE", BlockKind::Certificate},
    {"PRIVATE KEY", BlockKind::Pkcs8Key},
    {"RSA PRIVATE KEY", BlockKind::Pkcs1Key},
    {"EC PRIVATE KEY", BlockKind::Sec1Key},
    {"ENCRYPTED PRIVATE KEY", BlockKind::NotAnIdentity},
    {"X509 CRL", BlockKind::NotAnIdentity},
    {"CERTIFICATE REQUEST", BlockKind::NotAnIdentity},
    {"NEW CERTIFICATE REQUEST", BlockKind::NotAnIdentity},
    {"PUBLIC KEY", BlockKind::NotAnIdentity},
    {"RSA PUBLIC KEY", BlockKind::NotAnIdentity},
};

const KnownLabel* find_label(std::string_view label) {
  const auto* found = std::ranges::find(k_known_labels, label, &KnownLabel::label);
  return found == std::end(k_known_labels) ? nullptr : found;
}

// One decoded PEM block. The DER bytes may be key material: they are wiped
// when the block goes away.
class PemBlock {
public:
  PemBlock(char* label, char* headers, unsigned char* der, long size)
      : m_label(label), m_headers(headers), m_der(der), m_size(size) {}
  PemBlock(const PemBlock&) = delete;
  PemBlock& operator=(const PemBlock&) = delete;
  ~PemBlock() {
    OPENSSL_free(m_label);
    OPENSSL_free(m_headers);
    OPENSSL_clear_free(m_der, static_cast<std::size_t>(m_size));
  }

  std::string_view label() const { return m_label; }
  bool has_headers() const { return m_headers != nullptr && *m_headers != '\0'; }
  const unsigned char* der() const { return m_der; }
  long size() const { return m_size; }

private:
  char* m_label;
  char* m_headers;
  unsigned char* m_der;
  long m_size;
};

// Calls `visit` for each block in file order. A block the PEM reader cannot
// take apart (bad base64, a missing or mismatched end line) is an error;
// "no start line" after the last block is the normal end.
std::expected<void, Error> for_each_block(std::string_view pem,
                                          const std::function<std::expected<void, Error>(const PemBlock&)>& visit) {
  if (pem.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
    return std::unexpected(Error{"PEM file too large"});
  }
  BioPtr bio{BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()))};
  if (!bio) {
    return std::unexpected(Error{"out of memory"});
  }
  for (;;) {
    char* label = nullptr;
    char* headers = nullptr;
    unsigned char* der = nullptr;
    long size = 0;
    ERR_clear_error();
    if (PEM_read_bio(bio.get(), &label, &headers, &der, &size) == 0) {
      const unsigned long error = ERR_peek_last_error();
      ERR_clear_error();
      if (ERR_GET_LIB(error) == ERR_LIB_PEM && ERR_GET_REASON(error) == PEM_R_NO_START_LINE) {
        return {};
      }
      return std::unexpected(Error{"malformed PEM block"});
    }
    const PemBlock block{label, headers, der, size};
    auto visited = visit(block);
    // Decoders leave their complaints on the thread's error queue, where the
    // TLS layer would later find them.
    ERR_clear_error();
    CORVANE_TRY(visited);
  }
}

// The DER content must be exactly one value of the block's kind.
X509Ptr decode_certificate(const PemBlock& block) {
  const unsigned char* cursor = block.der();
  X509Ptr certificate{d2i_X509(nullptr, &cursor, block.size())};
  return cursor == block.der() + block.size() ? std::move(certificate) : nullptr;
}

EvpPkeyPtr decode_key(const PemBlock& block, BlockKind kind) {
  const unsigned char* cursor = block.der();
  EvpPkeyPtr key;
  if (kind == BlockKind::Pkcs8Key) {
    std::unique_ptr<PKCS8_PRIV_KEY_INFO, CRelease<&PKCS8_PRIV_KEY_INFO_free>> info{
        d2i_PKCS8_PRIV_KEY_INFO(nullptr, &cursor, block.size())};
    if (info) {
      key.reset(EVP_PKCS82PKEY(info.get()));
    }
  } else {
    const int type = kind == BlockKind::Pkcs1Key ? EVP_PKEY_RSA : EVP_PKEY_EC;
    key.reset(d2i_PrivateKey(type, nullptr, &cursor, block.size()));
  }
  return cursor == block.der() + block.size() ? std::move(key) : nullptr;
}

} // namespace

std::expected<ClientIdentity, Error> read_client_identity(std::string_view pem) {
  ClientIdentity identity;
  const auto walked = for_each_block(pem, [&](const PemBlock& block) -> std::expected<void, Error> {
    const KnownLabel* known = find_label(block.label());
    if (known == nullptr) {
      return {};
    }
    if (known->kind == BlockKind::NotAnIdentity) {
      return std::unexpected(Error{"a block labelled " + std::string(block.label()) + " has no place in an identity"});
    }
    // Proc-Type and DEK-Info headers mark a key encrypted the traditional way.
    if (block.has_headers()) {
      return std::unexpected(Error{"encrypted key or PEM headers in the " + std::string(block.label()) + " block"});
    }
    if (known->kind == BlockKind::Certificate) {
      auto certificate = decode_certificate(block);
      if (!certificate) {
        return std::unexpected(Error{"malformed certificate"});
      }
      identity.chain.push_back(std::move(certificate));
      return {};
    }
    auto key = decode_key(block, known->kind);
    if (!key) {
      return std::unexpected(Error{"malformed " + std::string(block.label())});
    }
    identity.key = std::move(key);
    return {};
  });
  CORVANE_TRY(walked);
  if (identity.chain.empty()) {
    return std::unexpected(Error{"no certificate"});
  }
  if (!identity.key) {
    return std::unexpected(Error{"no private key"});
  }
  return identity;
}

std::expected<std::vector<X509Ptr>, Error> read_certificates(std::string_view pem) {
  std::vector<X509Ptr> certificates;
  const auto walked = for_each_block(pem, [&](const PemBlock& block) -> std::expected<void, Error> {
    if (block.label() != "CERTIFICATE") {
      return {};
    }
    auto certificate = block.has_headers() ? nullptr : decode_certificate(block);
    if (!certificate) {
      return std::unexpected(Error{"malformed certificate"});
    }
    certificates.push_back(std::move(certificate));
    return {};
  });
  CORVANE_TRY(walked);
  return certificates;
}

} // namespace corvane::transport
