// Character checks and case mapping for ASCII only, the same in every locale:
// outside text (a file, a peer's message, a request) is classified by these
// and never by <cctype>, whose answers follow the process's locale. Header
// only, so that the small root tools can use it without linking the core.
#pragma once

#include <algorithm>
#include <string>
#include <string_view>

namespace tovik::ascii {

constexpr bool isDigit(char c) noexcept { return c >= '0' && c <= '9'; }
constexpr bool isUpper(char c) noexcept { return c >= 'A' && c <= 'Z'; }
constexpr bool isLower(char c) noexcept { return c >= 'a' && c <= 'z'; }
constexpr bool isLetter(char c) noexcept { return isUpper(c) || isLower(c); }
constexpr bool isAlnum(char c) noexcept { return isLetter(c) || isDigit(c); }
constexpr bool isHexDigit(char c) noexcept { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// Space, tab, line feed, vertical tab, form feed and carriage return.
constexpr bool isSpace(char c) noexcept { return c == ' ' || (c >= '\t' && c <= '\r'); }
constexpr bool isASCII(char c) noexcept { return static_cast<unsigned char>(c) < 0x80; }

constexpr char toLower(char c) noexcept { return isUpper(c) ? static_cast<char>(c - 'A' + 'a') : c; }
constexpr char toUpper(char c) noexcept { return isLower(c) ? static_cast<char>(c - 'a' + 'A') : c; }

// Whether every byte of `text` passes `test`; true for the empty text.
template <class Test>
constexpr bool all(std::string_view text, Test test) {
  return std::all_of(text.begin(), text.end(), test);
}

constexpr bool isASCII(std::string_view text) noexcept {
  return all(text, [](char c) { return isASCII(c); });
}
// One or more decimal digits and nothing else.
constexpr bool isDigits(std::string_view text) noexcept {
  return !text.empty() && all(text, [](char c) { return isDigit(c); });
}

// The text with ASCII letters mapped; every other byte is kept as it is.
inline std::string lowered(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = toLower(c);
  return out;
}
inline std::string uppered(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = toUpper(c);
  return out;
}

}  // namespace tovik::ascii
