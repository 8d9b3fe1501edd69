/*
 * Checks text for well-formed UTF-8. isValid moves from one sequence to the next, passing over
 * ASCII in whole words and leaving the rest to sequenceLength, where 0 means malformed.
 */
#include "core/UTF8.hpp"

#include <cstdint>
#include <cstring>

namespace tovik::utf8 {

// Expects at to be inside the text. The code point is meaningful only when the result is not 0.
std::size_t sequenceLength(std::string_view text, std::size_t at, char32_t& codePoint) {
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned lead = byte(at);
  std::size_t length;
  char32_t min;
  if (lead < 0x80) {
    codePoint = lead;
    return 1;
  } else if ((lead & 0xE0) == 0xC0) {
    length = 2, min = 0x80, codePoint = lead & 0x1F;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3, min = 0x800, codePoint = lead & 0x0F;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4, min = 0x10000, codePoint = lead & 0x07;
  } else {
    return 0;
  }
  // Subtracting from the size cannot wrap, because at is below it.
  if (length > text.size() - at) return 0;
  for (std::size_t k = 1; k < length; ++k) {
    if ((byte(at + k) & 0xC0) != 0x80) return 0;
    codePoint = (codePoint << 6) | (byte(at + k) & 0x3F);
  }
  if (codePoint < min || codePoint > 0x10FFFF || (codePoint >= 0xD800 && codePoint <= 0xDFFF)) return 0;
  return length;
}

bool isValid(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    // Bridge lines are nearly all ASCII: skip it eight bytes at a time.
    if (text.size() - i >= 8) {
      std::uint64_t word;
      // Copying avoids an unaligned read through a cast pointer.
      std::memcpy(&word, text.data() + i, 8);
      // Tests the top bit of all eight bytes at once, so byte order does not matter.
      if ((word & 0x8080808080808080ULL) == 0) {
        i += 8;
        continue;
      }
    }
    char32_t cp;
    const auto length = sequenceLength(text, i, cp);
    if (length == 0) return false;
    i += length;
  }
  return true;
}

}  // namespace tovik::utf8
