// Masks secrets in free text before it is stored, shown, written to a log
// file or exported: an ordered list of regular-expression rules, each of which
// replaces the secret part of every match by "<redacted>" and keeps the words
// around it, so that a reader still sees which header or parameter was there.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tovik {

class Redactor {
 public:
  static constexpr std::string_view mask = "<redacted>";

  class Rule {
   public:
    // Compiles `pattern` (ICU syntax, no options beyond the pattern's own
    // inline flags). "$1".."$3" in `replacement` insert capture groups. A
    // pattern that does not compile is a programming error:
    // std::invalid_argument.
    //
    // `needles` (lower-case ASCII) speed up the common case: when the text is
    // plain ASCII and contains none of them in any letter case, the rule
    // cannot match and is skipped. Every match must contain one of them; an
    // empty list runs the rule always. `startsAtWord` promises more: every
    // match starts where the run of word characters and hyphens leading up
    // to its needle starts (a "name=" rule), so the search of an ASCII text
    // may begin there.
    Rule(std::string name, std::string_view pattern, std::string replacement, std::vector<std::string> needles = {},
         bool startsAtWord = false);

    const std::string& name() const noexcept { return name_; }
    const std::string& pattern() const noexcept { return pattern_; }
    const std::string& replacement() const noexcept { return replacement_; }
    const std::vector<std::string>& needles() const noexcept { return needles_; }

    struct Compiled;

   private:
    friend class Redactor;
    std::string name_;
    std::string pattern_;
    std::string replacement_;
    std::vector<std::string> needles_;
    bool startsAtWord_ = false;
    std::shared_ptr<const Compiled> compiled_;  // immutable, shared between copies and threads
  };

  Redactor() = default;
  explicit Redactor(std::vector<Rule> rules) : rules_(std::move(rules)) {}

  // The built-in rules; built once on first use and shared afterwards.
  static const Redactor& defaultRedactor();

  // Applies every rule in order, each to the output of the one before.
  // Never fails: should the regular-expression engine give up on a text
  // (its backtracking limit), the whole text is replaced by the mask rather
  // than passed on unmasked.
  std::string redact(std::string_view text) const;

  const std::vector<Rule>& rules() const noexcept { return rules_; }

 private:
  std::vector<Rule> rules_;
};

}  // namespace tovik
