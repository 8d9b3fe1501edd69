// The DER reader and the public-key pin on arbitrary bytes: never a crash,
// elements always inside their input, and wherever OpenSSL also reads a
// certificate, the pin of the key that OpenSSL finds.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include <openssl/x509.h>

#include "TovikEngines/pins/DERReader.hpp"
#include "TovikEngines/pins/PublicKeyPin.hpp"

namespace {

void walk(std::span<const std::uint8_t> bytes, int depth) {
  tovik::DERReader reader(bytes);
  std::size_t before = reader.offset();
  while (auto element = reader.next()) {
    const auto* start = bytes.data() + before;
    if (element->encoded.data() != start || reader.offset() != before + element->encoded.size() ||
        element->content.data() + element->content.size() != start + element->encoded.size() ||
        reader.offset() > bytes.size())
      std::abort();
    // Constructed elements are walked like a certificate's are.
    if (depth < 8 && (element->tag & 0x20)) walk(element->content, depth + 1);
    before = reader.offset();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const std::uint8_t> bytes(data, size);
  walk(bytes, 0);
  auto pin = tovik::publicKeyPin(bytes);

  const unsigned char* p = data;
  X509* cert = d2i_X509(nullptr, &p, static_cast<long>(size));
  if (!cert) return 0;
  // OpenSSL reads more leniently than the walk (a primitive SEQUENCE, say)
  // and writes a key back in its own form, so it decides nothing alone; but
  // where both read a certificate and the key stands in it as OpenSSL writes
  // it, the walk must have found that key.
  unsigned char* key = nullptr;
  int keyLength = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(cert), &key);
  if (pin && p == data + size && keyLength > 0 && std::search(data, data + size, key, key + keyLength) != data + size &&
      *pin != tovik::CertificatePin::fromSubjectPublicKeyInfo(key, static_cast<std::size_t>(keyLength)))
    std::abort();
  OPENSSL_free(key);
  X509_free(cert);
  return 0;
}
