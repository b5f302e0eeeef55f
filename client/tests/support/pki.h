#pragma once

#include <string>
#include <vector>

#include "config/config.h"
#include "support/child_process.h"
#include "transport/c_handles.h"

namespace corvane::support {

enum class KeyType { EcP256, Rsa2048 };

enum class KeyEncoding {
  Pkcs8,                // "PRIVATE KEY"
  Traditional,          // "EC PRIVATE KEY" (SEC 1) or "RSA PRIVATE KEY" (PKCS #1)
  EncryptedPkcs8,       // "ENCRYPTED PRIVATE KEY"
  EncryptedTraditional, // traditional, with Proc-Type and DEK-Info headers
};

// A certificate and its private key.
struct Credential {
  transport::X509Ptr certificate;
  transport::EvpPkeyPtr key;

  std::string certificate_pem() const;
  std::string key_pem(KeyEncoding encoding = KeyEncoding::Pkcs8) const;
  std::string public_key_pem() const;
  // A certificate request for the same subject and key.
  std::string request_pem() const;
  // RFC 2253 form, e.g. "CN=corvane test client".
  std::string subject() const;
};

struct CertificateProfile {
  std::string common_name{};
  bool is_ca = false;
  std::vector<std::string> dns_names{};
  std::vector<std::string> ip_addresses{};
  // Valid only for a day that has passed.
  bool expired = false;
  // Valid only from tomorrow on.
  bool not_yet_valid = false;
  KeyType key_type = KeyType::EcP256;
};

// A new key and a certificate for it, signed by `issuer`, or self-signed when
// there is none.
Credential issue_certificate(const CertificateProfile& profile, const Credential* issuer = nullptr);

std::string subject_of(const X509* certificate);

// Subjects of the certificates the peer of a TLS connection sent, its own first.
std::vector<std::string> peer_chain(const SSL* ssl);

// A throwaway PKI for a test run.
struct TestPki {
  // The client's `ca_certs`, and the CA that the test server checks client certificates against.
  Credential root;
  Credential intermediate; // issued by root
  Credential client;       // issued by intermediate
  Credential server;       // localhost and 127.0.0.1, issued by root
  Credential wrong_host_server;
  Credential expired_server;
  Credential other_ca;        // unrelated to root
  Credential other_ca_server; // localhost and 127.0.0.1, issued by other_ca

  static TestPki generate();

  // Client certificate, intermediate, client key: a complete `client_bundle`.
  std::string client_bundle_pem() const;

  // Writes ca.pem (the root) and client.pem (the bundle) into `dir` and
  // names them in a configuration for `address`.
  config::Config config(const ScratchDir& dir, std::string address) const;
};

} // namespace corvane::support
