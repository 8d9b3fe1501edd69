// Strict UTF-8 checks: no overlong forms, no surrogates, nothing past
// U+10FFFF.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tovik::utf8 {

// The length of the well-formed sequence that starts at text[at] (1 to 4)
// with its code point, or 0 when none starts there.
std::size_t sequenceLength(std::string_view text, std::size_t at, char32_t& codePoint);

bool isValid(std::string_view text);

// What everyCodePoint hands on for a byte that starts no well-formed
// sequence: above every code point, so no check of a character admits it.
inline constexpr char32_t illFormed = 0xFFFFFFFF;

// Calls visit(codePoint, bytes) for each sequence of `text` in order, `bytes`
// being the sequence's own bytes inside `text`; a byte that starts no
// well-formed sequence is handed on alone as illFormed. Stops and returns
// false as soon as `visit` returns false.
template <class Visit>
bool everyCodePoint(std::string_view text, Visit visit) {
  for (std::size_t i = 0; i < text.size();) {
    char32_t codePoint = 0;
    std::size_t length = sequenceLength(text, i, codePoint);
    if (length == 0) codePoint = illFormed, length = 1;
    if (!visit(codePoint, text.substr(i, length))) return false;
    i += length;
  }
  return true;
}

// The text with each ill-formed sequence replaced by U+FFFD: one replacement per
// maximal subpart (the longest start of a sequence that could still have
// become well-formed, or a single byte), as Unicode recommends.
std::string decodeReplacing(std::string_view bytes);

}  // namespace tovik::utf8
