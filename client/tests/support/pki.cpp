/*
 * Makes throwaway X.509 certificates and keys in memory with OpenSSL and turns them into the PEM
 * text and configuration that TLS tests need. TestPki::generate issues each authority before what
 * it signs, through issue_certificate, which creates a key, fills in the certificate and signs it
 * last. The Credential methods encode through a memory BIO, and config writes the results into a
 * scratch directory. A failure caught by check becomes a std::runtime_error.
 */
#include "support/pki.h"

#include <stdexcept>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>

namespace corvane::support {
namespace {

using transport::BioPtr;
using transport::CRelease;
using transport::EvpPkeyPtr;
using transport::X509Ptr;

// Takes the oldest error off OpenSSL's queue; the reason is null when the queue is empty or the
// code has no text, hence the fallback.
void check(bool ok, const char* what) {
  if (!ok) {
    const char* reason = ERR_reason_error_string(ERR_get_error());
    throw std::runtime_error(std::string("test PKI: ") + what + " failed: " + (reason ? reason : "no reason"));
  }
}

BioPtr memory_bio() {
  BioPtr bio{BIO_new(BIO_s_mem())};
  check(bio != nullptr, "BIO_new");
  return bio;
}

// The data pointer leads into the BIO's own buffer, which has no terminating NUL and goes away
// with the BIO, so the bytes are copied by size.
std::string text_of(BIO* bio) {
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<std::size_t>(size));
}

EvpPkeyPtr generate_key(KeyType type) {
  EvpPkeyPtr key{type == KeyType::EcP256 ? EVP_EC_gen("P-256") : EVP_RSA_gen(2048)};
  check(key != nullptr, "key generation");
  return key;
}

// `value` is in OpenSSL's configuration syntax, such as "critical,CA:TRUE". X509_add_ext appends a
// copy (-1 means at the end), so the extension made here is still freed here.
void add_extension(X509* certificate, X509V3_CTX* context, int nid, const std::string& value) {
  std::unique_ptr<X509_EXTENSION, CRelease<&X509_EXTENSION_free>> extension{
      X509V3_EXT_conf_nid(nullptr, context, nid, value.c_str())};
  check(extension && X509_add_ext(certificate, extension.get(), -1) == 1, "adding an extension");
}

std::string alt_names(const CertificateProfile& profile) {
  std::string names;
  for (const auto& name : profile.dns_names) {
    names += (names.empty() ? "DNS:" : ",DNS:") + name;
  }
  for (const auto& address : profile.ip_addresses) {
    names += (names.empty() ? "IP:" : ",IP:") + address;
  }
  return names;
}

} // namespace

std::string Credential::certificate_pem() const {
  auto bio = memory_bio();
  check(PEM_write_bio_X509(bio.get(), certificate.get()) == 1, "writing a certificate");
  return text_of(bio.get());
}

std::string Credential::key_pem(KeyEncoding encoding) const {
  static const char k_pass[] = "test pass phrase";
  auto bio = memory_bio();
  auto* pass = reinterpret_cast<unsigned char*>(const_cast<char*>(k_pass));
  const int pass_size = static_cast<int>(sizeof k_pass - 1);
  // Stays 0 for a value that no case handles, so the check after the switch throws.
  int written = 0;
  switch (encoding) {
  case KeyEncoding::Pkcs8:
    written = PEM_write_bio_PrivateKey(bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr);
    break;
  case KeyEncoding::Traditional:
    written = PEM_write_bio_PrivateKey_traditional(bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr);
    break;
  case KeyEncoding::EncryptedPkcs8:
    // With no key string and no callback, OpenSSL reads the last argument as a NUL-terminated pass
    // phrase; the traditional writer below gets a pointer and a length instead.
    written = PEM_write_bio_PKCS8PrivateKey(bio.get(), key.get(), EVP_aes_128_cbc(), nullptr, 0, nullptr,
                                            const_cast<char*>(k_pass));
    break;
  case KeyEncoding::EncryptedTraditional:
    written = PEM_write_bio_PrivateKey_traditional(bio.get(), key.get(), EVP_aes_128_cbc(), pass, pass_size, nullptr,
                                                   nullptr);
    break;
  }
  check(written == 1, "writing a key");
  return text_of(bio.get());
}

std::string Credential::public_key_pem() const {
  auto bio = memory_bio();
  check(PEM_write_bio_PUBKEY(bio.get(), key.get()) == 1, "writing a public key");
  return text_of(bio.get());
}

// Reuses the certificate's subject and signs with the credential's own key, as a request must be.
// X509_REQ_sign returns the signature's size, hence the test for more than 0.
std::string Credential::request_pem() const {
  std::unique_ptr<X509_REQ, CRelease<&X509_REQ_free>> request{X509_REQ_new()};
  check(request && X509_REQ_set_subject_name(request.get(), X509_get_subject_name(certificate.get())) == 1 &&
            X509_REQ_set_pubkey(request.get(), key.get()) == 1 &&
            X509_REQ_sign(request.get(), key.get(), EVP_sha256()) > 0,
        "making a certificate request");
  auto bio = memory_bio();
  check(PEM_write_bio_X509_REQ(bio.get(), request.get()) == 1, "writing a certificate request");
  return text_of(bio.get());
}

std::string Credential::subject() const { return subject_of(certificate.get()); }

std::string subject_of(const X509* certificate) {
  auto bio = memory_bio();
  X509_NAME_print_ex(bio.get(), X509_get_subject_name(certificate), 0, XN_FLAG_RFC2253);
  return text_of(bio.get());
}

// Lists the peer's own subject first; a null `ssl` or a peer without a certificate gives an empty
// list. Both getters only lend their pointers, so nothing is freed here.
std::vector<std::string> peer_chain(const SSL* ssl) {
  std::vector<std::string> chain;
  if (ssl == nullptr) {
    return chain;
  }
  if (const X509* own = SSL_get0_peer_certificate(ssl); own != nullptr) {
    chain.push_back(subject_of(own));
  }
  // On the server side the chain the peer sent comes without its own certificate.
  if (const STACK_OF(X509)* rest = SSL_get_peer_cert_chain(ssl); rest != nullptr) {
    for (int i = 0; i < sk_X509_num(rest); ++i) {
      chain.push_back(subject_of(sk_X509_value(rest, i)));
    }
  }
  return chain;
}

// Without an issuer the certificate is self-signed: it names itself as issuer and is signed with
// its own new key.
Credential issue_certificate(const CertificateProfile& profile, const Credential* issuer) {
  Credential issued{X509Ptr{X509_new()}, generate_key(profile.key_type)};
  X509* certificate = issued.certificate.get();
  check(certificate != nullptr, "X509_new");

  // Random, so that certificates of one issuer get different serials; the shift below keeps the
  // number under 2^63.
  std::uint64_t serial = 0;
  check(RAND_bytes(reinterpret_cast<unsigned char*>(&serial), sizeof serial) == 1, "RAND_bytes");
  const long day = 24 * 3600;
  // Offsets from now in seconds. An expired certificate ran from two days ago to one day ago, a
  // not yet valid one starts tomorrow, any other started yesterday; `expired` wins if both are
  // set.
  const long not_before = profile.expired ? -2 * day : profile.not_yet_valid ? day : -day;
  const long not_after = profile.expired ? -day : 30 * day;
  check(X509_set_version(certificate, X509_VERSION_3) == 1 &&
            ASN1_INTEGER_set_uint64(X509_get_serialNumber(certificate), serial >> 1) == 1 &&
            X509_gmtime_adj(X509_getm_notBefore(certificate), not_before) != nullptr &&
            X509_gmtime_adj(X509_getm_notAfter(certificate), not_after) != nullptr &&
            X509_set_pubkey(certificate, issued.key.get()) == 1,
        "filling a certificate");

  // Points into the certificate, so the entry is added in place. This must precede the issuer
  // name, which a self-signed certificate copies from here.
  X509_NAME* subject = X509_get_subject_name(certificate);
  check(X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_UTF8,
                                   reinterpret_cast<const unsigned char*>(profile.common_name.c_str()), -1, -1, 0) == 1,
        "naming a certificate");
  const X509* issuer_certificate = issuer != nullptr ? issuer->certificate.get() : certificate;
  check(X509_set_issuer_name(certificate, X509_get_subject_name(issuer_certificate)) == 1, "setting the issuer");

  X509V3_CTX context;
  // Gives the extensions their sources: "hash" digests the public key set above, and
  // "keyid:always" needs the issuer's subject key identifier, which every certificate issued here
  // carries.
  X509V3_set_ctx(&context, const_cast<X509*>(issuer_certificate), certificate, nullptr, nullptr, 0);
  add_extension(certificate, &context, NID_basic_constraints, profile.is_ca ? "critical,CA:TRUE" : "critical,CA:FALSE");
  add_extension(certificate, &context, NID_key_usage,
                profile.is_ca ? "critical,keyCertSign,cRLSign" : "critical,digitalSignature,keyEncipherment");
  add_extension(certificate, &context, NID_subject_key_identifier, "hash");
  if (issuer != nullptr) {
    add_extension(certificate, &context, NID_authority_key_identifier, "keyid:always");
  }
  if (!profile.is_ca) {
    add_extension(certificate, &context, NID_ext_key_usage, "serverAuth,clientAuth");
  }
  if (const auto names = alt_names(profile); !names.empty()) {
    add_extension(certificate, &context, NID_subject_alt_name, names);
  }

  // Signing comes last because the signature covers all the fields and extensions; a later change
  // would invalidate it.
  EVP_PKEY* signing_key = issuer != nullptr ? issuer->key.get() : issued.key.get();
  check(X509_sign(certificate, signing_key, EVP_sha256()) > 0, "signing a certificate");
  return issued;
}

TestPki TestPki::generate() {
  TestPki pki;
  const std::vector<std::string> local_names{"localhost"};
  const std::vector<std::string> local_addresses{"127.0.0.1"};
  pki.root = issue_certificate({.common_name = "corvane test root", .is_ca = true});
  pki.intermediate = issue_certificate({.common_name = "corvane test intermediate", .is_ca = true}, &pki.root);
  pki.client = issue_certificate({.common_name = "corvane test client"}, &pki.intermediate);
  pki.server = issue_certificate(
      {.common_name = "localhost", .dns_names = local_names, .ip_addresses = local_addresses}, &pki.root);
  pki.wrong_host_server = issue_certificate(
      {.common_name = "wrong-host.test", .dns_names = {"wrong-host.test"}, .ip_addresses = {"192.0.2.1"}}, &pki.root);
  pki.expired_server = issue_certificate(
      {.common_name = "localhost", .dns_names = local_names, .ip_addresses = local_addresses, .expired = true},
      &pki.root);
  // An authority outside the ca.pem that config writes; its server has the same names as the good
  // one, so only the chain is at fault.
  pki.other_ca = issue_certificate({.common_name = "unrelated test CA", .is_ca = true});
  pki.other_ca_server = issue_certificate(
      {.common_name = "localhost", .dns_names = local_names, .ip_addresses = local_addresses}, &pki.other_ca);
  return pki;
}

// The client's own certificate must come first, followed by the intermediate that signed it, so
// that a peer knowing only the root can build the chain.
std::string TestPki::client_bundle_pem() const {
  return client.certificate_pem() + intermediate.certificate_pem() + client.key_pem();
}

config::Config TestPki::config(const ScratchDir& dir, std::string address) const {
  config::Config config;
  config.ca_certs = dir.write("ca.pem", root.certificate_pem());
  // Mode 0600 because the bundle contains the private key.
  config.client_bundle = dir.write("client.pem", client_bundle_pem(), 0600);
  config.address = std::move(address);
  return config;
}

} // namespace corvane::support
