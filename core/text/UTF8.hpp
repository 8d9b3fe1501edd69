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

// The text with each ill-formed sequence replaced by U+FFFD: one replacement per
// maximal subpart (the longest start of a sequence that could still have
// become well-formed, or a single byte), as Unicode recommends.
std::string decodeReplacing(std::string_view bytes);

}  // namespace tovik::utf8
