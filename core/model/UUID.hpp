// A 128-bit identifier: read from the 36-character hyphenated hexadecimal form
// in either letter case, always written with upper-case letters.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "core/json/TovikJSON.hpp"

namespace tovik {

class UUID {
 public:
  using Bytes = std::array<std::uint8_t, 16>;

  UUID() = default;  // all zero bits; for containers and decoding
  explicit UUID(const Bytes& bytes) : bytes_(bytes) {}

  // A fresh version-4 identifier from the system's random source.
  static UUID random();
  // "E621E1F8-C36C-495A-93FC-0C247A3E6E5F" or its lower-case form; anything
  // else (braces, missing hyphens, blanks) gives no value.
  static std::optional<UUID> fromString(std::string_view text);

  const Bytes& bytes() const noexcept { return bytes_; }
  std::string uuidString() const;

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
    return std::hash<std::string_view>{}(
        std::string_view(reinterpret_cast<const char*>(id.bytes().data()), id.bytes().size()));
  }
};
