/*
 * Turns secrets and certificate pins into JSON and back, and builds pins from digests, keys or
 * text. Key bytes are hashed and handed to fromSHA256, while outside text must pass fromRaw, which
 * the JSON reader also calls. Both ways end in the private constructor, so a pin holds the prefix
 * and 44 base64 characters.
 */
#include "core/model/Secrets.hpp"

#include <stdexcept>

#include "core/system/SHA256.hpp"
#include "core/text/Base64.hpp"

namespace tovik {

void to_json(Json& j, const SecretString& secret) { j = secret.revealed(); }

void from_json(const Json& j, SecretString& secret) { secret = SecretString(js::decode<std::string>(j)); }

CertificatePin CertificatePin::fromSHA256(const std::uint8_t* digest, std::size_t size) {
  if (size != 32) throw std::invalid_argument("a certificate pin is made from exactly 32 bytes");
  return CertificatePin(std::string(prefix) + base64::encode(digest, size));
}

CertificatePin CertificatePin::fromSubjectPublicKeyInfo(const std::uint8_t* der, std::size_t size) {
  const auto digest = SHA256::of(der, size);
  return fromSHA256(digest.data(), digest.size());
}

std::optional<CertificatePin> CertificatePin::fromRaw(std::string_view text) {
  if (!text.starts_with(prefix)) return std::nullopt;
  auto rest = text.substr(prefix.size());
  // 32 bytes fill eleven base64 groups, the last one padded: 11 * 4 = 44 characters.
  if (rest.size() != 44) return std::nullopt;
  auto bytes = base64::decode(rest);  // strict: refuses non-canonical trailing bits
  if (!bytes || bytes->size() != 32) return std::nullopt;
  // Pins compare as text, so one digest must have one spelling.
  if (base64::encode(*bytes) != rest) return std::nullopt;
  return CertificatePin(std::string(text));
}

void to_json(Json& j, const CertificatePin& pin) { j = pin.rawValue(); }

CertificatePin fromJSON(const Json& j, std::type_identity<CertificatePin>) {
  auto text = js::decode<std::string>(j);
  auto parsed = CertificatePin::fromRaw(text);
  if (!parsed) throw JSONError(JSONError::Kind::dataCorrupted, "not a certificate pin: " + text);
  return *parsed;
}

}  // namespace tovik
