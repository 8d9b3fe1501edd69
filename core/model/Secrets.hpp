// SecretString, which never shows its value when printed, and
// CertificatePin, "pin-sha256:" + the base64 SHA-256 of a public key.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "core/json/TovikJSON.hpp"

namespace tovik {

// Every password, code, key and cookie. JSON carries the plain text; every
// printed form is the mask.
class SecretString {
 public:
  static constexpr std::string_view mask = "<redacted>";

  SecretString() = default;
  SecretString(std::string value) : revealed_(std::move(value)) {}  // NOLINT: made from text as a literal would be
  SecretString(const char* value) : revealed_(value) {}             // NOLINT

  const std::string& revealed() const noexcept { return revealed_; }
  std::string_view description() const noexcept { return mask; }
  bool empty() const noexcept { return revealed_.empty(); }

  friend bool operator==(const SecretString&, const SecretString&) = default;
  friend std::ostream& operator<<(std::ostream& out, const SecretString&) { return out << mask; }
  // GoogleTest prints failed assertions through this.
  friend void PrintTo(const SecretString&, std::ostream* out) { *out << mask; }

 private:
  std::string revealed_;
};

void to_json(Json& j, const SecretString& secret);
void from_json(const Json& j, SecretString& secret);

class CertificatePin {
 public:
  static constexpr std::string_view prefix = "pin-sha256:";

  // From a 32-byte SHA-256 digest; any other length is a programming error
  // and throws std::invalid_argument.
  static CertificatePin fromSHA256(const std::uint8_t* digest, std::size_t size);
  // The pin of a certificate: SHA-256 over its DER SubjectPublicKeyInfo.
  static CertificatePin fromSubjectPublicKeyInfo(const std::uint8_t* der, std::size_t size);
  // The text unchanged when it passes the form check, otherwise no value.
  static std::optional<CertificatePin> fromRaw(std::string_view text);

  const std::string& rawValue() const noexcept { return rawValue_; }
  const std::string& description() const noexcept { return rawValue_; }

  friend bool operator==(const CertificatePin&, const CertificatePin&) = default;
  friend std::ostream& operator<<(std::ostream& out, const CertificatePin& pin) { return out << pin.rawValue_; }

  // There is no empty pin: it would write JSON that cannot be read back.
  CertificatePin() = delete;

 private:
  explicit CertificatePin(std::string raw) : rawValue_(std::move(raw)) {}
  std::string rawValue_;
};

void to_json(Json& j, const CertificatePin& pin);
CertificatePin fromJSON(const Json& j, std::type_identity<CertificatePin>);

}  // namespace tovik

template <>
struct fmt::formatter<tovik::SecretString> : fmt::formatter<std::string_view> {
  auto format(const tovik::SecretString&, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(tovik::SecretString::mask, ctx);
  }
};

template <>
struct std::hash<tovik::SecretString> {
  std::size_t operator()(const tovik::SecretString& s) const noexcept { return std::hash<std::string>{}(s.revealed()); }
};
template <>
struct std::hash<tovik::CertificatePin> {
  std::size_t operator()(const tovik::CertificatePin& p) const noexcept {
    return std::hash<std::string>{}(p.rawValue());
  }
};
