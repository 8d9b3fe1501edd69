// Standard base64 (RFC 4648 alphabet, "=" padding, no line breaks).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tovik::base64 {

std::string encode(const std::uint8_t* data, std::size_t size);
inline std::string encode(const std::vector<std::uint8_t>& bytes) { return encode(bytes.data(), bytes.size()); }
inline std::string encode(std::string_view bytes) {
  return encode(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
}

// Strict: length a multiple of four, padding only at the end, no blanks.
// Non-canonical encodings (unused bits set) are refused.
std::optional<std::vector<std::uint8_t>> decode(std::string_view text);

}  // namespace tovik::base64
