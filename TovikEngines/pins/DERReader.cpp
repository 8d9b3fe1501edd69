/*
 * Reads one DER element at the current offset and moves past it. Each length is compared with the
 * bytes still left before it is used, so neither a read nor an addition can run past the input.
 */
#include "TovikEngines/pins/DERReader.hpp"

namespace tovik {

std::optional<DERReader::Element> DERReader::next() noexcept {
  const std::size_t start = offset_;
  if (bytes_.size() - start < 2) return std::nullopt;  // offset_ never passes size()
  const std::uint8_t tag = bytes_[start];
  const std::uint8_t first = bytes_[start + 1];
  offset_ = start + 2;

  std::size_t length = first;
  if (first >= 0x80) {
    // Long form; 0x80 alone (indefinite) and more than four octets are refused.
    const std::size_t count = first & 0x7F;
    if (count < 1 || count > 4 || bytes_.size() - offset_ < count) return std::nullopt;
    length = 0;
    // The most significant octet comes first: 0x82 0x01 0x05 gives (1 << 8) | 5 = 261.
    for (std::size_t i = 0; i < count; ++i) length = (length << 8) | bytes_[offset_ + i];
    offset_ += count;
  }
  if (bytes_.size() - offset_ < length) return std::nullopt;

  const std::size_t contentStart = offset_;
  offset_ = contentStart + length;
  return Element{tag, bytes_.subspan(start, offset_ - start), bytes_.subspan(contentStart, length)};
}

}  // namespace tovik
