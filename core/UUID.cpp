/*
 * Makes random UUIDs and converts them to and from hyphenated hexadecimal text, which is also
 * their JSON form. Parsing reports bad text as an empty optional, and from_json turns that into a
 * decoding error.
 */
#include "core/UUID.hpp"

#include <openssl/rand.h>

#include <stdexcept>

namespace tovik {

namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool isHyphenAt(std::size_t i) { return i == 8 || i == 13 || i == 18 || i == 23; }

}  // namespace

UUID UUID::random() {
  Bytes b{};
  if (RAND_bytes(b.data(), static_cast<int>(b.size())) != 1) throw std::runtime_error("no random bytes for a UUID");
  // Puts version 4 in the high half of byte 6: 0xAB becomes 0x4B.
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);
  // Sets the top two bits to the binary 10 of the RFC variant: 0xFF becomes 0xBF.
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);
  return UUID(b);
}

std::optional<UUID> UUID::fromString(std::string_view text) {
  // The fixed length keeps text[i + 1] below in range, as the last pair starts at 34.
  if (text.size() != 36) return std::nullopt;
  Bytes b{};
  std::size_t out = 0;
  for (std::size_t i = 0; i < 36;) {
    if (isHyphenAt(i)) {
      if (text[i] != '-') return std::nullopt;
      ++i;
      continue;
    }
    int hi = hexValue(text[i]);
    int lo = hexValue(text[i + 1]);
    if (hi < 0 || lo < 0 || isHyphenAt(i + 1)) return std::nullopt;
    b[out++] = static_cast<std::uint8_t>(hi << 4 | lo);
    i += 2;
  }
  return UUID(b);
}

std::string UUID::uuidString() const {
  static constexpr char digits[] = "0123456789ABCDEF";
  std::string s;
  s.reserve(36);
  for (std::size_t i = 0; i < bytes_.size(); ++i) {
    // These byte indexes match text positions 8, 13, 18 and 23, where fromString expects the
    // hyphens.
    if (i == 4 || i == 6 || i == 8 || i == 10) s.push_back('-');
    s.push_back(digits[bytes_[i] >> 4]);
    s.push_back(digits[bytes_[i] & 0x0F]);
  }
  return s;
}

void to_json(Json& j, const UUID& id) { j = id.uuidString(); }

void from_json(const Json& j, UUID& id) {
  auto text = js::decode<std::string>(j);
  auto parsed = UUID::fromString(text);
  if (!parsed) throw JSONError(JSONError::Kind::dataCorrupted, "Attempted to decode UUID from invalid UUID string.");
  // Assigned only after a successful parse, so a failure leaves id as it was.
  id = *parsed;
}

}  // namespace tovik
