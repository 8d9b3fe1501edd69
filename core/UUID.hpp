// A 128-bit identifier written as 36-character hyphenated hexadecimal text:
// upper-case letters when written, either case accepted when read.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "core/TovikJSON.hpp"

namespace tovik {

class UUID {
 public:
  using Bytes = std::array<std::uint8_t, 16>;

  UUID() = default;  // all zero; for containers and decoding
  explicit UUID(const Bytes& bytes) : bytes_(bytes) {}

  // A random (version 4) identifier.
  static UUID random();
  // "E621E1F8-C36C-495A-93FC-0C247A3E6E5F" in either letter case; anything
  // else gives no value.
  static std::optional<UUID> fromString(std::string_view text);

  std::string uuidString() const;
  const Bytes& bytes() const noexcept { return bytes_; }

  friend bool operator==(const UUID&, const UUID&) = default;
  friend auto operator<=>(const UUID&, const UUID&) = default;
  friend std::ostream& operator<<(std::ostream& out, const UUID& id) { return out << id.uuidString(); }

 private:
  Bytes bytes_{};
};

void to_json(Json& j, const UUID& id);
void from_json(const Json& j, UUID& id);

}  // namespace tovik

template <>
struct std::hash<tovik::UUID> {
  std::size_t operator()(const tovik::UUID& id) const noexcept {
    std::size_t h = 0;
    for (auto b : id.bytes()) h = h * 131 + b;
    return h;
  }
};
