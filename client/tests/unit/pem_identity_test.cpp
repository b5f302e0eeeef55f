/*
 * Checks how PEM text becomes a client identity, that is a certificate chain with a private key,
 * or a plain list of certificates. The tests take real credentials from a generated PKI, join
 * their PEM blocks in different orders, relabel or damage some, and compare the subjects, the key
 * or the exact error text. The two readers differ in strictness: blocks that an identity refuses,
 * such as a CRL, are skipped when only certificates are wanted, while a malformed block fails
 * both.
 */
#include "transport/pem_identity.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "support/pki.h"
#include "support/pki_fixture.h"

namespace corvane::transport {
namespace {

using support::Credential;
using support::KeyEncoding;
using support::TestPki;
using testing::ElementsAre;
using testing::ElementsAreArray;

// The same block under another label.
std::string relabel(const std::string& pem, const std::string& from, const std::string& to) {
  // The base64 body stays as it was, so a relabelled block is still well-formed PEM whose content
  // no longer fits its label. `from` must be the label of a block in `pem`, because the position
  // found is used unchecked. The dashes after the label keep CERTIFICATE from matching CERTIFICATE
  // REQUEST.
  std::string result = pem;
  const std::string markers[] = {"-----BEGIN ", "-----END "};
  for (const auto& marker : markers) {
    const auto at = result.find(marker + from + "-----");
    result.replace(at + marker.size(), from.size(), to);
  }
  return result;
}

std::string with_crlf(const std::string& text) {
  std::string result;
  for (const char c : text) {
    result += c == '\n' ? "\r\n" : std::string(1, c);
  }
  return result;
}

// Keeps the order of the chain, so that the tests can compare order as well as content.
std::vector<std::string> subjects(const std::vector<X509Ptr>& chain) {
  std::vector<std::string> result;
  for (const auto& certificate : chain) {
    result.push_back(support::subject_of(certificate.get()));
  }
  return result;
}

// The test PKI and a client with an RSA key, which only these tests need.
struct IdentityPki : TestPki {
  Credential rsa;

  // The RSA certificate is signed by the root, so the base PKI has to be complete before it can be
  // issued; until then `rsa` is empty.
  static IdentityPki generate() {
    IdentityPki pki{TestPki::generate(), {}};
    pki.rsa =
        support::issue_certificate({.common_name = "rsa client", .key_type = support::KeyType::Rsa2048}, &pki.root);
    return pki;
  }
};

class PemIdentityTest : public support::PkiFixture<IdentityPki> {
protected:
  static const Credential& rsa() { return pki().rsa; }
};

TEST_F(PemIdentityTest, TakesTheChainInFileOrderAndTheLastKey) {
  const std::string client = pki().client.certificate_pem();
  const std::string intermediate = pki().intermediate.certificate_pem();
  const std::string key = pki().client.key_pem();
  struct Case {
    std::string name;
    std::string pem;
    std::vector<std::string> chain;
    const Credential* key_of;
  };
  const std::vector<std::string> both{pki().client.subject(), pki().intermediate.subject()};
  // The last key wins and is not matched against the chain: in the final case the client's
  // certificate comes first, yet the server's key is expected. Unknown labels are skipped, so the
  // intermediate relabelled as EC PARAMETERS and TRUSTED CERTIFICATE leaves a chain of one. The
  // BEGIN NOTHING line lacks its closing dashes and counts as text.
  const Case cases[] = {
      {"PKCS #8 key", client + intermediate + key, both, &pki().client},
      {"SEC 1 key", client + intermediate + pki().client.key_pem(KeyEncoding::Traditional), both, &pki().client},
      {"PKCS #1 key", rsa().certificate_pem() + rsa().key_pem(KeyEncoding::Traditional), {rsa().subject()}, &rsa()},
      {"key before the certificates", key + client + intermediate, both, &pki().client},
      {"text around and between blocks, unknown labels",
       "issued for host 7\n" + client + "\nsee below\n" + relabel(intermediate, "CERTIFICATE", "EC PARAMETERS") +
           relabel(intermediate, "CERTIFICATE", "TRUSTED CERTIFICATE") + key + "-----BEGIN NOTHING\nend\n",
       {pki().client.subject()},
       &pki().client},
      {"CRLF line ends", with_crlf(client + key), {pki().client.subject()}, &pki().client},
      {"two keys", client + intermediate + pki().server.key_pem() + key, both, &pki().client},
      {"two keys the other way round", client + intermediate + key + pki().server.key_pem(), both, &pki().server},
  };
  for (const auto& [name, pem, chain, key_of] : cases) {
    const auto identity = read_client_identity(pem);
    ASSERT_TRUE(identity) << name << ": " << identity.error().message;
    EXPECT_THAT(subjects(identity->chain), ElementsAreArray(chain)) << name;
    // EVP_PKEY_eq returns 1 only for equal keys, 0 for different ones and a negative number for
    // keys it cannot compare, so a test for non-zero would let an RSA key pass for an EC one.
    EXPECT_EQ(EVP_PKEY_eq(identity->key.get(), key_of->key.get()), 1) << name;
  }
}

TEST_F(PemIdentityTest, RefusesIncompleteEncryptedMalformedAndForeignContent) {
  const std::string certificate = pki().client.certificate_pem();
  const std::string key = pki().client.key_pem();
  struct Case {
    std::string pem;
    std::string reason;
  };
  // Most of these start from a certificate and key that would be accepted, so the added block
  // alone causes the refusal. A missing certificate is reported before a missing key, as the empty
  // text shows. A good key after a malformed certificate does not save the identity.
  const Case cases[] = {
      {"", "no certificate"},
      {"just text\n", "no certificate"},
      {key, "no certificate"},
      {certificate, "no private key"},
      {certificate + pki().client.key_pem(KeyEncoding::EncryptedPkcs8),
       "a block labelled ENCRYPTED PRIVATE KEY has no place in an identity"},
      {certificate + pki().client.key_pem(KeyEncoding::EncryptedTraditional),
       "encrypted key or PEM headers in the EC PRIVATE KEY block"},
      {certificate + key + pki().client.public_key_pem(), "a block labelled PUBLIC KEY has no place in an identity"},
      {certificate + key + relabel(pki().client.public_key_pem(), "PUBLIC KEY", "RSA PUBLIC KEY"),
       "a block labelled RSA PUBLIC KEY has no place in an identity"},
      {certificate + key + pki().client.request_pem(),
       "a block labelled CERTIFICATE REQUEST has no place in an identity"},
      {certificate + key + relabel(pki().client.request_pem(), "CERTIFICATE REQUEST", "NEW CERTIFICATE REQUEST"),
       "a block labelled NEW CERTIFICATE REQUEST has no place in an identity"},
      {certificate + key + relabel(certificate, "CERTIFICATE", "X509 CRL"),
       "a block labelled X509 CRL has no place in an identity"},
      {certificate + key + "-----BEGIN CERTIFICATE-----\nnot base64!\n-----END CERTIFICATE-----\n",
       "malformed PEM block"},
      {certificate + key + "-----BEGIN CERTIFICATE-----\nAAAA\n", "malformed PEM block"},
      {certificate + key + "-----BEGIN CERTIFICATE-----\nAAAA\n-----END PRIVATE KEY-----\n", "malformed PEM block"},
      {certificate + relabel(key, "PRIVATE KEY", "CERTIFICATE") + key, "malformed certificate"},
      {certificate + relabel(certificate, "CERTIFICATE", "PRIVATE KEY"), "malformed PRIVATE KEY"},
      {certificate + relabel(certificate, "CERTIFICATE", "EC PRIVATE KEY"), "malformed EC PRIVATE KEY"},
  };
  for (const auto& [pem, reason] : cases) {
    // "valid" is none of the expected reasons, so content accepted by mistake fails the comparison
    // and prints its PEM.
    const auto identity = read_client_identity(pem);
    EXPECT_EQ(identity ? "valid" : identity.error().message, reason) << pem;
  }
}

TEST_F(PemIdentityTest, TrustAnchorsAreEveryCertificateOfTheFile) {
  const std::string root = pki().root.certificate_pem();
  const std::string other = pki().other_ca.certificate_pem();
  // The root's private key between the two certificates is passed over, and file order is kept.
  EXPECT_THAT(subjects(read_certificates("CA file\n" + root + pki().root.key_pem() + other).value()),
              ElementsAre(pki().root.subject(), pki().other_ca.subject()));
  // Finding no certificate is a success with an empty list here, whereas read_client_identity
  // reports it as an error.
  EXPECT_THAT(subjects(read_certificates(relabel(root, "CERTIFICATE", "X509 CRL") + "text").value()), ElementsAre());
  EXPECT_THAT(subjects(read_certificates("").value()), ElementsAre());
  // One damaged block fails the whole file, even after a good certificate, so no partial list is
  // returned.
  EXPECT_EQ(read_certificates(root + "-----BEGIN CERTIFICATE-----\n!!\n-----END CERTIFICATE-----\n").error().message,
            "malformed PEM block");
  EXPECT_EQ(read_certificates(relabel(pki().root.key_pem(), "PRIVATE KEY", "CERTIFICATE")).error().message,
            "malformed certificate");
}

} // namespace
} // namespace corvane::transport
