/*
 * Compiles a UTF-8 pattern once with ICU and then tests words against it, giving back the captured
 * groups as UTF-8. A failed compile leaves the pattern null, and each later match then answers
 * nullopt.
 */
#include "core/text/WholeMatch.hpp"

#include <unicode/unistr.h>

#include "core/text/UTF8.hpp"

namespace tovik {

WholeMatch::WholeMatch(std::string_view pattern) {
  UErrorCode status = U_ZERO_ERROR;
  UParseError parseError;
  auto text = icu::UnicodeString::fromUTF8(icu::StringPiece(pattern.data(), static_cast<int32_t>(pattern.size())));
  pattern_.reset(icu::RegexPattern::compile(text, parseError, status));
  if (U_FAILURE(status)) pattern_.reset();
}

WholeMatch::~WholeMatch() = default;

std::optional<std::vector<std::string>> WholeMatch::match(std::string_view word) const {
  // ICU's fromUTF8 would turn ill-formed bytes into U+FFFD, which a pattern such as "." accepts,
  // so they are refused before converting.
  if (!pattern_ || !utf8::isValid(word)) return std::nullopt;
  UErrorCode status = U_ZERO_ERROR;
  auto input = icu::UnicodeString::fromUTF8(icu::StringPiece(word.data(), static_cast<int32_t>(word.size())));
  // A matcher per call: the compiled pattern is shared and never changed.
  std::unique_ptr<icu::RegexMatcher> matcher(pattern_->matcher(input, status));
  if (U_FAILURE(status) || !matcher) return std::nullopt;
  if (!matcher->matches(status) || U_FAILURE(status)) return std::nullopt;
  std::vector<std::string> groups;
  // Group 0, the whole match, is left out. Without groups the vector is empty, which still means a
  // match.
  for (int32_t g = 1; g <= matcher->groupCount(); ++g) {
    std::string out;
    matcher->group(g, status).toUTF8String(out);
    groups.push_back(std::move(out));
  }
  if (U_FAILURE(status)) return std::nullopt;
  return groups;
}

}  // namespace tovik
