#include "core/model/UUID.hpp"

#include <sys/random.h>

#include <cerrno>
#include <stdexcept>

#include "core/text/ASCII.hpp"

namespace tovik {

namespace {

// Positions of the hyphens in the 8-4-4-4-12 form.
constexpr bool isHyphenPosition(std::size_t i) { return i == 8 || i == 13 || i == 18 || i == 23; }

int hexValue(char c) {
  if (ascii::isDigit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// The kernel's generator, which OpenSSL's would only reseed from: a RAND_bytes
// call first builds OpenSSL's providers and DRBG, over 1.5 MB of code and
// heap that a helper serving a hello would keep. getrandom waits for the
// pool to be initialised, and 16 bytes come whole once it is.
UUID UUID::random() {
  Bytes bytes{};
  std::size_t got = 0;
  while (got < bytes.size()) {
    const ssize_t n = ::getrandom(bytes.data() + got, bytes.size() - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw std::runtime_error("the system's random source failed");
    got += static_cast<std::size_t>(n);
  }
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);  // version 4
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
  return UUID(bytes);
}

std::optional<UUID> UUID::fromString(std::string_view text) {
  if (text.size() != 36) return std::nullopt;
  Bytes bytes{};
  std::size_t nibble = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (isHyphenPosition(i)) {
      if (text[i] != '-') return std::nullopt;
      continue;
    }
    int v = hexValue(text[i]);
    if (v < 0) return std::nullopt;
    bytes[nibble / 2] = static_cast<std::uint8_t>(bytes[nibble / 2] | (nibble % 2 == 0 ? v << 4 : v));
    ++nibble;
  }
  return UUID(bytes);
}

std::string UUID::uuidString() const {
  static constexpr char digits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < bytes_.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += digits[bytes_[i] >> 4];
    out += digits[bytes_[i] & 0x0F];
  }
  return out;
}

void to_json(Json& j, const UUID& id) { j = id.uuidString(); }

void from_json(const Json& j, UUID& id) {
  auto text = js::decode<std::string>(j);
  auto parsed = UUID::fromString(text);
  if (!parsed) throw JSONError(JSONError::Kind::dataCorrupted, "Attempted to decode UUID from invalid UUID string.");
  id = *parsed;
}

}  // namespace tovik
