/*
 * Checks that text has the form of an absolute URL and stores it as it came. One pass covers the
 * scheme up to the first colon, a second covers the rest, and the JSON reader turns a refusal into
 * an error.
 */
#include "core/model/URL.hpp"

#include <algorithm>

#include "core/text/ASCII.hpp"

namespace tovik {

namespace {

using ascii::isDigit;
using ascii::isHexDigit;
constexpr bool isAlpha(char c) { return ascii::isLetter(c); }

// Unreserved, general and sub-delimiters: everything but the percent sign
// that may stand unescaped in a URL.
bool isURLCharacter(char c) {
  if (isAlpha(c) || isDigit(c)) return true;
  return std::string_view("-._~:/?#[]@!$&'()*+,;=").find(c) != std::string_view::npos;
}

}  // namespace

std::optional<URL> URL::fromString(std::string_view text) {
  auto colon = text.find(':');
  // Empty text has no colon and stops at the first test, so text[0] is read when it exists.
  if (colon == std::string_view::npos || colon == 0 || !isAlpha(text[0])) return std::nullopt;
  for (std::size_t i = 1; i < colon; ++i) {
    char c = text[i];
    if (!isAlpha(c) && !isDigit(c) && c != '+' && c != '-' && c != '.') return std::nullopt;
  }
  for (std::size_t i = colon + 1; i < text.size(); ++i) {
    char c = text[i];
    if (c == '%') {
      // Both digits must lie inside the text: in "a:%4" the percent sign is at 2 and 2 + 2 reaches
      // the size 4, so it is refused.
      if (i + 2 >= text.size() || !isHexDigit(text[i + 1]) || !isHexDigit(text[i + 2])) return std::nullopt;
      i += 2;
    } else if (!isURLCharacter(c)) {
      return std::nullopt;
    }
  }
  return URL(std::string(text));
}

std::string URL::scheme() const {
  return ascii::lowered(std::string_view(text_).substr(0, text_.find(':')));
}

void to_json(Json& j, const URL& url) { j = url.absoluteString(); }

URL fromJSON(const Json& j, std::type_identity<URL>) {
  auto parsed = URL::fromString(js::decode<std::string>(j));
  if (!parsed) throw JSONError(JSONError::Kind::dataCorrupted, "Invalid URL string.");
  return *parsed;
}

}  // namespace tovik
