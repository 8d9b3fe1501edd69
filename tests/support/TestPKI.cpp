/*
 * Builds X.509 certificates and their keys in memory and writes them out as DER or PEM. The main
 * work is in issue(), which takes or makes a key, fills a new certificate from a Plan, adds the
 * extensions and signs last, with the issuer's key or its own. makeChain() calls it three times
 * and passes each CA on as the issuer of the next certificate. A step that check() finds failed
 * ends in a std::runtime_error naming that step.
 */
#include "tests/support/TestPKI.hpp"

#include <atomic>
#include <chrono>
#include <fstream>
#include <stdexcept>

#include <openssl/bio.h>
#include <openssl/ec.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509v3.h>

namespace tovik::testpki {

namespace {

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test PKI: ") + what);
}

// The pointer belongs to the BIO and the bytes have no closing NUL, so they are copied by length
// while the BIO is alive.
std::string bioText(BIO* bio) {
  char* data = nullptr;
  long size = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<std::size_t>(size));
}

void addExtension(X509* cert, X509* issuer, int nid, const char* value) {
  // OpenSSL needs both certificates because some values are computed: "hash" reads the subject's
  // public key, "keyid:always" the issuer's key identifier.
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  check(ext != nullptr, "extension");
  // The certificate stores its own copy, appended because of the -1, so ext must still be freed
  // here.
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

void setTime(ASN1_TIME* field, std::int64_t seconds) {
  check(ASN1_TIME_set(field, static_cast<time_t>(seconds)) != nullptr, "time");
}

}  // namespace

Key makeKey(KeyType type) {
  EVP_PKEY* key = nullptr;
  switch (type) {
    case KeyType::ecP256:
      key = EVP_EC_gen("P-256");
      break;
    case KeyType::rsa2048:
      key = EVP_RSA_gen(2048);
      break;
    case KeyType::rsa1024:
      key = EVP_RSA_gen(1024);
      break;
    case KeyType::ed25519:
      key = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
      break;
  }
  check(key != nullptr, "key");
  return Key(key, KeyFree());
}

std::int64_t now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

DER Certificate::der() const {
  // The first call only measures. The second moves p past what it wrote, so p is separate from the
  // vector's own pointer.
  int size = i2d_X509(cert_.get(), nullptr);
  check(size > 0, "der");
  DER out(static_cast<std::size_t>(size));
  unsigned char* p = out.data();
  i2d_X509(cert_.get(), &p);
  return out;
}

std::string Certificate::pem() const {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  check(PEM_write_bio_X509(bio.get(), cert_.get()) == 1, "pem");
  return bioText(bio.get());
}

std::string Certificate::keyPEM() const {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  check(PEM_write_bio_PrivateKey(bio.get(), key_.get(), nullptr, nullptr, 0, nullptr, nullptr) == 1, "key pem");
  return bioText(bio.get());
}

void Certificate::writePEM(const std::filesystem::path& path) const {
  std::ofstream out(path, std::ios::binary);
  out << pem();
  check(static_cast<bool>(out), "write");
}

Certificate issue(const Plan& plan, const Certificate* issuer) {
  static std::atomic<std::int64_t> serials{1000};
  Key key = plan.key ? plan.key : makeKey(plan.keyType);
  std::shared_ptr<X509> cert(X509_new(), X509Free());
  X509* x = cert.get();
  check(X509_set_version(x, plan.version1 ? X509_VERSION_1 : X509_VERSION_3) == 1, "version");
  // A plan serial of 0 draws the next number from the counter, starting at 1000; being atomic, it
  // gives no number twice even across threads.
  ASN1_INTEGER_set_int64(X509_get_serialNumber(x), plan.serial ? plan.serial : serials++);
  setTime(X509_getm_notBefore(x), plan.notBefore);
  setTime(X509_getm_notAfter(x), plan.notAfter);
  check(X509_set_pubkey(x, key.get()) == 1, "pubkey");

  // This is the certificate's own name object, edited in place. It must be complete before the
  // issuer name is set, since a self-signed certificate copies it from here.
  X509_NAME* name = X509_get_subject_name(x);
  if (plan.organization)
    X509_NAME_add_entry_by_txt(name, "O", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>(plan.organization->c_str()), -1, -1, 0);
  if (!plan.commonName.empty())
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(plan.commonName.c_str()),
                               -1, -1, 0);
  X509* signer = issuer ? issuer->x509() : x;
  check(X509_set_issuer_name(x, X509_get_subject_name(signer)) == 1, "issuer");

  if (!plan.version1) {
    addExtension(x, signer, NID_basic_constraints, plan.isCA ? "critical,CA:TRUE" : "critical,CA:FALSE");
    addExtension(x, signer, NID_key_usage,
                 plan.isCA ? "critical,keyCertSign,cRLSign" : "critical,digitalSignature,keyEncipherment");
    if (plan.usage == Plan::Usage::server) addExtension(x, signer, NID_ext_key_usage, "serverAuth");
    if (plan.usage == Plan::Usage::clientOnly) addExtension(x, signer, NID_ext_key_usage, "clientAuth");
    addExtension(x, signer, NID_subject_key_identifier, "hash");
    if (issuer) addExtension(x, signer, NID_authority_key_identifier, "keyid:always");
    std::string san;
    for (const auto& dns : plan.dnsNames) san += (san.empty() ? "" : ",") + std::string("DNS:") + dns;
    for (const auto& ip : plan.ipAddresses) san += (san.empty() ? "" : ",") + std::string("IP:") + ip;
    if (!san.empty()) addExtension(x, signer, NID_subject_alt_name, san.c_str());
  }

  EVP_PKEY* signingKey = issuer ? issuer->key() : key.get();
  // Ed25519 does its own hashing and OpenSSL refuses a separate digest for it. The signing key
  // decides this, not the key being certified.
  const EVP_MD* digest = EVP_PKEY_get_id(signingKey) == EVP_PKEY_ED25519 ? nullptr : EVP_sha256();
  check(X509_sign(x, signingKey, digest) > 0, "sign");
  return Certificate(std::move(cert), std::move(key));
}

Chain makeChain(const std::string& host, const std::string& prefix) {
  Certificate root = issue(rootPlan(prefix + " Root CA"));
  // The root plan also suits an intermediate, as it sets the CA extensions; passing &root below is
  // what makes it one.
  Plan middle = rootPlan(prefix + " Intermediate CA");
  Certificate intermediate = issue(middle, &root);
  Certificate leaf = issue(serverPlan(host), &intermediate);
  return Chain{std::move(root), std::move(intermediate), std::move(leaf)};
}

}  // namespace tovik::testpki
