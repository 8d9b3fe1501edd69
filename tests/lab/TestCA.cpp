// The lab's certificate authority: openssl req/x509 from argument vectors, and the pin read with libcrypto.
#include "tests/lab/TestCA.hpp"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/sha.h>
#include <openssl/x509.h>

#include <cstdio>
#include <memory>
#include <vector>

namespace tovik::lab {

namespace fs = std::filesystem;

namespace {

// Shared by the CA and the certificates it issues. -nodes leaves the key unencrypted, so openssl
// never stops to ask for a passphrase.
const std::vector<std::string> newKey = {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"};

// Takes the first list by value, so newKey can be the second one and stay unchanged.
std::vector<std::string> joined(std::vector<std::string> first, const std::vector<std::string>& second) {
  first.insert(first.end(), second.begin(), second.end());
  return first;
}

}  // namespace

// The parameter is empty once moved, so the file paths are built from the member folder_. This
// relies on folder_ being declared before certificate_ and key_.
TestCA::TestCA(Lab& lab, fs::path folder, const std::string& commonName)
    : lab_(lab), folder_(std::move(folder)), certificate_(folder_ / "ca.pem"), key_(folder_ / "ca.key") {
  // With -x509 the request command writes a self-signed certificate at once. CA:TRUE and
  // keyCertSign are what let a verifier accept it as the issuer of others.
  lab_.mustRun(Program{.argv = joined(joined({"openssl", "req", "-x509"}, newKey),
                                      {"-keyout", key_.string(), "-out", certificate_.string(), "-days", "2", "-subj",
                                       "/CN=" + commonName, "-addext", "basicConstraints=critical,CA:TRUE", "-addext",
                                       "keyUsage=critical,keyCertSign,cRLSign"})});
}

// Works in two openssl runs: the first makes a key and a request, the second signs the request
// with the CA's key. The extensions are added at signing, from the file written first. Calling it
// again with the same name overwrites the earlier files.
TestCA::Issued TestCA::issue(const std::string& name, const std::string& commonName, const std::string& extensions) {
  Issued issued{folder_ / (name + ".pem"), folder_ / (name + ".key")};
  fs::path request = folder_ / (name + ".csr");
  fs::path extensionFile = folder_ / (name + ".ext");
  lab_.writeFile(extensionFile, extensions);
  lab_.mustRun(
      Program{.argv = joined(joined({"openssl", "req"}, newKey), {"-keyout", issued.key.string(), "-out",
                                                                  request.string(), "-subj", "/CN=" + commonName})});
  // -CAcreateserial makes the CA's serial number file when there is none yet; later calls go on
  // from it.
  lab_.mustRun(Program{.argv = {"openssl", "x509", "-req", "-in", request.string(), "-CA", certificate_.string(),
                                "-CAkey", key_.string(), "-CAcreateserial", "-days", "2", "-extfile",
                                extensionFile.string(), "-out", issued.certificate.string()}});
  return issued;
}

std::string TestCA::pin(const fs::path& certificate) {
  std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(certificate.c_str(), "r"), std::fclose);
  if (!file) throw LabError("cannot read " + certificate.string());
  std::unique_ptr<X509, void (*)(X509*)> x509(PEM_read_X509(file.get(), nullptr, nullptr, nullptr), X509_free);
  if (!x509) throw LabError("no certificate in " + certificate.string());
  // A null pointer makes i2d_X509_PUBKEY allocate the buffer itself, which is why it is released
  // with OPENSSL_free below.
  unsigned char* der = nullptr;
  int length = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(x509.get()), &der);
  if (length <= 0) throw LabError("cannot encode the public key of " + certificate.string());
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(der, std::size_t(length), digest);
  OPENSSL_free(der);
  // Base64 turns each 3 bytes into 4 characters, rounded up: 32 digest bytes give 4 * 11 = 44, and
  // one more holds the terminating zero that EVP_EncodeBlock writes. The count it returns leaves
  // that zero out.
  unsigned char text[4 * ((SHA256_DIGEST_LENGTH + 2) / 3) + 1];
  int written = EVP_EncodeBlock(text, digest, SHA256_DIGEST_LENGTH);
  return "pin-sha256:" + std::string(reinterpret_cast<char*>(text), std::size_t(written));
}

}  // namespace tovik::lab
