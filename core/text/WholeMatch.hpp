// An ICU regular expression matched against a whole word, as the import
// checks write their patterns.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <unicode/regex.h>

namespace tovik {

class WholeMatch {
 public:
  explicit WholeMatch(std::string_view pattern);
  ~WholeMatch();
  WholeMatch(const WholeMatch&) = delete;
  WholeMatch& operator=(const WholeMatch&) = delete;

  // The captured groups when the whole of `word` (UTF-8) matches; nothing
  // otherwise, and always nothing for invalid UTF-8 or a pattern that did
  // not compile, so a broken check never passes.
  std::optional<std::vector<std::string>> match(std::string_view word) const;
  bool matches(std::string_view word) const { return match(word).has_value(); }

 private:
  std::unique_ptr<icu::RegexPattern> pattern_;
};

}  // namespace tovik
