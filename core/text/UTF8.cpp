/*
 * Checks and repairs UTF-8 on top of one strict decoder, sequenceLength, whose 0 means that no
 * valid sequence starts at that byte. isValid gives up at the first 0, while decodeReplacing
 * writes U+FFFD and lets maximalSubpart say how far to skip. Both move on by at least one byte a
 * turn, so they end on every input.
 */
#include "core/text/UTF8.hpp"

#include <cstdint>
#include <cstring>

namespace tovik::utf8 {

// The position must lie inside the text, as the lead byte is read unchecked. On a return of 0,
// codePoint may be unset or half built and must not be used.
std::size_t sequenceLength(std::string_view text, std::size_t at, char32_t& codePoint) {
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned lead = byte(at);
  std::size_t length;
  char32_t min;
  if (lead < 0x80) {
    codePoint = lead;
    return 1;
  } else if ((lead & 0xE0) == 0xC0) {
    // min is the smallest code point that needs this length. C0 AF would decode to 0x2F, a "/" in
    // two bytes, and is refused below as less than 0x80.
    length = 2, min = 0x80, codePoint = lead & 0x1F;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3, min = 0x800, codePoint = lead & 0x0F;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4, min = 0x10000, codePoint = lead & 0x07;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the text is refused before its missing bytes are read.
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
      // Copied with memcpy because the position may not be aligned for a 64-bit read. The mask
      // tests the top bit of all eight bytes, so byte order does not matter; if one is set, a
      // single sequence is decoded and the fast path is tried again.
      std::uint64_t word;
      std::memcpy(&word, text.data() + i, 8);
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

namespace {

// How many bytes from `at` start a sequence that could still be completed:
// the lead byte's length and the range its second byte must lie in rule out
// overlong forms, surrogates and code points above U+10FFFF.
std::size_t maximalSubpart(std::string_view text, std::size_t at) {
  const unsigned lead = static_cast<unsigned char>(text[at]);
  std::size_t length = 0;
  unsigned low = 0x80, high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    // Stray continuation bytes, C0, C1 and F5 to FF can start nothing, so each is replaced by
    // itself.
    return 1;
  }
  // The lead byte always counts. E2 82 followed by "A" gives 2, so the pair becomes one U+FFFD and
  // the "A" is kept; E0 80 gives 1, as 80 is below the A0 that E0 needs, and the 80 is then
  // replaced separately.
  std::size_t k = 1;
  for (; k < length && at + k < text.size(); ++k) {
    const unsigned next = static_cast<unsigned char>(text[at + k]);
    if (k == 1 ? (next < low || next > high) : (next & 0xC0) != 0x80) break;
  }
  return k;
}

}  // namespace

std::string decodeReplacing(std::string_view bytes) {
  static constexpr std::string_view replacement = "\xEF\xBF\xBD";
  std::string out;
  // Only a first guess: a single bad byte grows to the three bytes of U+FFFD, so the result may be
  // longer than the input.
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    char32_t cp;
    if (const auto length = sequenceLength(bytes, i, cp); length != 0) {
      out.append(bytes.substr(i, length));
      i += length;
    } else {
      out.append(replacement);
      i += maximalSubpart(bytes, i);
    }
  }
  return out;
}

}  // namespace tovik::utf8
