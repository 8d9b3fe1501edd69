// A minimal reader of DER elements, enough to walk a certificate to its
// public key: one-octet tags, definite lengths of up to four octets.
// Plain code (fuzzed); no allocation, elements are views into the input.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace tovik {

class DERReader {
 public:
  struct Element {
    std::uint8_t tag = 0;                   // the identifier octet as stored
    std::span<const std::uint8_t> encoded;  // identifier, length octets and contents
    std::span<const std::uint8_t> content;  // the contents alone
  };

  // The bytes must outlive the reader and every element it returns.
  explicit DERReader(std::span<const std::uint8_t> bytes) noexcept : bytes_(bytes) {}

  // The element that starts at offset(), and offset() moved past it; none
  // when no well-formed element starts there. After none the reader is
  // spent: its offset may have moved into the bad element.
  std::optional<Element> next() noexcept;

  std::size_t offset() const noexcept { return offset_; }

 private:
  std::span<const std::uint8_t> bytes_;
  std::size_t offset_ = 0;
};

}  // namespace tovik
