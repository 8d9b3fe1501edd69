// Certificates made on the spot for tests of TLS and trust: keys, roots,
// intermediates and leaves with chosen names, dates, extensions and issuers,
// through OpenSSL's own API. Nothing here is a secret; everything lives only
// as long as the test.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <openssl/evp.h>
#include <openssl/x509.h>

namespace tovik::testpki {

using DER = std::vector<std::uint8_t>;

struct KeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct X509Free {
  void operator()(X509* cert) const { X509_free(cert); }
};
using Key = std::shared_ptr<EVP_PKEY>;

enum class KeyType { ecP256, rsa2048, rsa1024, ed25519 };
Key makeKey(KeyType type = KeyType::ecP256);

// Seconds since 1970 (UTC), so that dates far outside the clock's range can
// be written.
std::int64_t now();
inline constexpr std::int64_t kDay = 86400;

// What a test certificate is to hold; issue() makes it.
struct Plan {
  std::string commonName;
  std::optional<std::string> organization{};
  std::vector<std::string> dnsNames{};     // subjectAltName DNS entries, in order
  std::vector<std::string> ipAddresses{};  // subjectAltName IP entries (text), after the DNS ones
  std::int64_t notBefore = now() - kDay;
  std::int64_t notAfter = now() + 30 * kDay;
  bool isCA = false;
  // Extended key usage: serverAuth (the default), clientAuth only, or none.
  enum class Usage { server, clientOnly, none } usage = Usage::server;
  bool version1 = false;  // no extensions at all, no version field
  KeyType keyType = KeyType::ecP256;
  Key key{};  // use this key instead of a new one
  std::int64_t serial = 0;  // 0: a fresh one
};

class Certificate {
 public:
  Certificate(std::shared_ptr<X509> cert, Key key) : cert_(std::move(cert)), key_(std::move(key)) {}

  X509* x509() const { return cert_.get(); }
  EVP_PKEY* key() const { return key_.get(); }
  const Key& sharedKey() const { return key_; }
  DER der() const;
  std::string pem() const;
  std::string keyPEM() const;
  void writePEM(const std::filesystem::path& path) const;

 private:
  std::shared_ptr<X509> cert_;
  Key key_;
};

// Signed by `issuer` with its key; self-signed without one.
Certificate issue(const Plan& plan, const Certificate* issuer = nullptr);

inline Plan rootPlan(std::string name) {
  Plan s{std::move(name)};
  s.isCA = true;
  s.usage = Plan::Usage::none;
  s.notBefore = now() - 365 * kDay;
  s.notAfter = now() + 3650 * kDay;
  return s;
}

inline Plan serverPlan(std::string host) {
  Plan s{host};
  s.dnsNames = {std::move(host)};
  return s;
}

// A root, an intermediate and a leaf for `host`, as a server would send them
// (leaf first).
struct Chain {
  Certificate root;
  Certificate intermediate;
  Certificate leaf;

  std::vector<DER> sent() const { return {leaf.der(), intermediate.der(), root.der()}; }
};
Chain makeChain(const std::string& host, const std::string& prefix = "Test");

}  // namespace tovik::testpki
