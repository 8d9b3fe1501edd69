/*
 * Descends through nested DER elements from the certificate to its to-be-signed part, then steps
 * over the fields before the public key, looking at their tags alone. The first missing or
 * unexpected element ends the walk without a pin.
 */
#include "TovikEngines/pins/PublicKeyPin.hpp"

#include "TovikEngines/pins/DERReader.hpp"

namespace tovik {

namespace {

constexpr std::uint8_t kSequence = 0x30;
constexpr std::uint8_t kInteger = 0x02;
constexpr std::uint8_t kExplicitVersion = 0xA0;

bool hasTag(const std::optional<DERReader::Element>& element, std::uint8_t tag) {
  return element && element->tag == tag;
}

}  // namespace

std::optional<CertificatePin> publicKeyPin(std::span<const std::uint8_t> certificate) noexcept {
  DERReader outer(certificate);
  auto whole = outer.next();
  // The offset must reach the end, so even one octet after the outer SEQUENCE is refused.
  if (!hasTag(whole, kSequence) || outer.offset() != certificate.size()) return std::nullopt;

  DERReader inCertificate(whole->content);
  auto toBeSigned = inCertificate.next();
  if (!hasTag(toBeSigned, kSequence)) return std::nullopt;

  DERReader fields(toBeSigned->content);
  auto field = fields.next();
  if (hasTag(field, kExplicitVersion)) field = fields.next();  // a version 1 certificate has none
  if (!hasTag(field, kInteger)) return std::nullopt;           // serial number
  // Signature algorithm, issuer, validity, subject, then the key.
  for (int i = 0; i < 4; ++i)
    if (!hasTag(fields.next(), kSequence)) return std::nullopt;
  auto key = fields.next();
  if (!hasTag(key, kSequence)) return std::nullopt;
  // Takes `encoded` and not `content`, because the pin also covers the key's own tag and length
  // octets.
  return CertificatePin::fromSubjectPublicKeyInfo(key->encoded.data(), key->encoded.size());
}

}  // namespace tovik
