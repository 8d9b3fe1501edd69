#include "core/model/URL.hpp"

#include <algorithm>
#include <cctype>

namespace tovik {

namespace {

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHex(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Unreserved, general and sub-delimiters: everything but the percent sign
// that may stand unescaped in a URL.
bool isURLCharacter(char c) {
  if (isAlpha(c) || isDigit(c)) return true;
  return std::string_view("-._~:/?#[]@!$&'()*+,;=").find(c) != std::string_view::npos;
}

}  // namespace

std::optional<URL> URL::fromString(std::string_view text) {
  auto colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0 || !isAlpha(text[0])) return std::nullopt;
  for (std::size_t i = 1; i < colon; ++i) {
    char c = text[i];
    if (!isAlpha(c) && !isDigit(c) && c != '+' && c != '-' && c != '.') return std::nullopt;
  }
  for (std::size_t i = colon + 1; i < text.size(); ++i) {
    char c = text[i];
    if (c == '%') {
      if (i + 2 >= text.size() || !isHex(text[i + 1]) || !isHex(text[i + 2])) return std::nullopt;
      i += 2;
    } else if (!isURLCharacter(c)) {
      return std::nullopt;
    }
  }
  return URL(std::string(text));
}

std::string URL::scheme() const {
  std::string s = text_.substr(0, text_.find(':'));
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

void to_json(Json& j, const URL& url) { j = url.absoluteString(); }

void from_json(const Json& j, URL& url) {
  auto parsed = URL::fromString(js::decode<std::string>(j));
  if (!parsed) throw JSONError(JSONError::Kind::dataCorrupted, "Invalid URL string.");
  url = *parsed;
}

}  // namespace tovik
