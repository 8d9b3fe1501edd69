#include "core/logging/Redactor.hpp"

#include <algorithm>
#include <optional>
#include <stdexcept>

#include <unicode/regex.h>
#include <unicode/unistr.h>

#include "core/text/ASCII.hpp"

namespace tovik {

struct Redactor::Rule::Compiled {
  std::unique_ptr<icu::RegexPattern> regex;
  icu::UnicodeString replacement;
};

namespace {

icu::UnicodeString unicode(std::string_view text) {
  return icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
}

std::string replaceAll(std::string text, std::string_view what, std::string_view with) {
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size()))
    text.replace(at, what.size(), with);
  return text;
}

// A value after "name=": either quoted (the whole quoted text, up to the
// matching quote or the end of the line, backslash escapes included; the
// quote may itself be escaped, as in a message that quotes JSON) or bare (up
// to an ampersand, white space or a quote). The template puts the quotes
// back around the mask.
constexpr std::string_view kQuotedOrBare = R"re((?:(\\?["'])(?:(?!\2)(?:[^\\\r\n]|\\.))*(\2?)|[^&\s"']*))re";

// `start` is what must hold just before the name: a word boundary for fixed
// names. A name that may begin with any run of word characters and hyphens
// starts where that run starts instead; the match, and so the masked text, is
// the same, but a search that fails costs one pass over the run rather than
// one from every boundary inside it ("a-a-a-…" would take quadratic time).
std::string parameterPattern(std::string_view names, std::string_view bareStop = "&\\s\"'",
                             std::string_view start = "\\b") {
  std::string value(kQuotedOrBare);
  value.replace(value.find("&\\s\"'"), 5, bareStop);
  return "(?i)" + std::string(start) + "(" + std::string(names) + ")=" + value;
}

std::vector<Redactor::Rule> builtInRules() {
  const std::string parameterTemplate = "$1=$2<redacted>$3";
  std::vector<Redactor::Rule> rules;
  // Header lines, also as HTTP dumps print them ("> Cookie:", "< Set-Cookie:").
  rules.emplace_back("http_cookie_header", R"re((?im)^([ \t]*(?:[<>][ \t]*)?(?:set-)?cookie:[ \t]*)[^\r\n]+)re",
                     "$1<redacted>", std::vector<std::string>{"cookie:"});
  rules.emplace_back("authorization_header",
                     R"re((?im)^([ \t]*(?:[<>][ \t]*)?(?:proxy-)?authorization:[ \t]*)[^\r\n]+)re", "$1<redacted>",
                     std::vector<std::string>{"authorization:"});
  rules.emplace_back("form_password",
                     parameterPattern(R"re([\w-]*pass(?:wd|word|code))re", "&\\s\"'", R"re((?<![\w-]))re"),
                     parameterTemplate, std::vector<std::string>{"passwd=", "password=", "passcode="}, true);
  rules.emplace_back("globalprotect_cookie_parameter",
                     parameterPattern("authcookie|portal-userauthcookie|portal-prelogonuserauthcookie|prelogin-cookie"),
                     parameterTemplate, std::vector<std::string>{"authcookie=", "prelogin-cookie="}, true);
  rules.emplace_back(
      "globalprotect_cookie_xml",
      R"re((?i)(<(authcookie|portal-userauthcookie|portal-prelogonuserauthcookie|prelogin-cookie)>)[^<]*(</\2>))re",
      "$1<redacted>$3", std::vector<std::string>{"cookie>"});
  rules.emplace_back(
      "json_secret_field",
      R"re((?i)("(?:[\w-]*(?:passwd|password|passcode|cookie|secret|token)|otp)"\s*:\s*")(?:[^"\\]|\\.)*("))re",
      "$1<redacted>$2",
      std::vector<std::string>{"passwd\"", "password\"", "passcode\"", "cookie\"", "secret\"", "token\"", "\"otp\""});
  rules.emplace_back("authenticate_cookie_line", R"re((?m)^(COOKIE=)[^\r\n]*)re", "$1<redacted>",
                     std::vector<std::string>{"cookie="});
  rules.emplace_back("saml_parameter", parameterPattern("SAMLRequest|SAMLResponse|SAMLart|RelayState"),
                     parameterTemplate,
                     std::vector<std::string>{"samlrequest=", "samlresponse=", "samlart=", "relaystate="}, true);
  // Session cookies of the other gateways (Fortinet, AnyConnect, Pulse); a
  // cookie value also ends at ";".
  rules.emplace_back("session_cookie_parameter", parameterPattern("SVPNCOOKIE|webvpn|DSID", "&;\\s\"'"),
                     parameterTemplate, std::vector<std::string>{"svpncookie=", "webvpn=", "dsid="}, true);
  // Our own secret members: the IKE pre-shared key, the static-challenge
  // answer and the OpenVPN key blocks kept apart from the configuration.
  rules.emplace_back(
      "json_key_material",
      R"re((?i)("(?:[\w-]*(?:pre_shared_key|challenge_response)|key|pkcs12|tls-auth|tls-crypt|tls-crypt-v2)"\s*:\s*")(?:[^"\\]|\\.)*("))re",
      "$1<redacted>$2",
      std::vector<std::string>{"pre_shared_key\"", "challenge_response\"", "\"key\"", "\"pkcs12\"", "\"tls-auth\"",
                               "\"tls-crypt"});
  // Key armour (PEM private keys, OpenVPN's static and tls-crypt-v2 keys) and
  // the inline key blocks of an OpenVPN configuration: a block opens only
  // with its tag alone on its line, so that a message naming a tag ("<key>
  // on line 3 is never closed") keeps its words. An opened block is masked
  // up to its closing tag or, when it was cut off, to the end of the text.
  // A block may also stand inside a quoted text with its line breaks escaped
  // (a configuration or a log line as JSON): there the opening's line starts
  // at the quote or after an escaped line break, its blanks are spaces or
  // escaped tabs, and an unclosed block ends with the quoted text.
  const std::string armour =
      R"re(-----BEGIN ((?:[A-Z0-9]+ )*PRIVATE KEY|OpenVPN Static key V1|OpenVPN tls-crypt-v2 (?:client|server) key)-----)re";
  rules.emplace_back("pem_private_key",
                     R"re((?m)^([ \t]*)re" + armour + R"re()[ \t]*\r?\n[\s\S]*?(?:(-----END \2-----)|\z))re",
                     "$1<redacted>$3", std::vector<std::string>{"-----begin "});
  rules.emplace_back("pem_private_key_escaped",
                     R"re((?<=\\[nr]|")((?: |\\t)*)re" + armour + R"re()(?: |\\t)*(?=\\[rn])(?:[^"\\\r\n]|\\.)*?(?:(-----END \2-----)|(?=["\r\n]|\z)))re",
                     "$1<redacted>$3", std::vector<std::string>{"-----begin "});
  // A whole armoured block, from its BEGIN line to the END line of the same
  // label, is masked wherever it starts ("cannot load key: -----BEGIN …"):
  // with both ends present it cannot be a message that merely names a tag.
  rules.emplace_back("pem_private_key_inline", "(" + armour + R"re()[\s\S]*?(-----END \2-----))re", "$1<redacted>$3",
                     std::vector<std::string>{"-----begin "});
  const std::string keyTag = "<(key|pkcs12|tls-auth|tls-crypt|tls-crypt-v2|secret|auth-user-pass)>";
  const std::vector<std::string> keyTags{"<key>",       "<pkcs12>", "<tls-auth>",
                                         "<tls-crypt", "<secret>", "<auth-user-pass>"};
  rules.emplace_back("openvpn_inline_key_block",
                     R"re((?im)^([ \t]*)re" + keyTag + R"re()[ \t]*\r?\n[\s\S]*?(?:(</\2>)|\z))re",
                     "$1<redacted>$3", keyTags);
  rules.emplace_back("openvpn_inline_key_block_escaped",
                     R"re((?i)(?<=\\[nr]|")((?: |\\t)*)re" + keyTag + R"re()(?: |\\t)*(?=\\[rn])(?:[^"\\\r\n]|\\.)*?(?:(</\2>)|(?=["\r\n]|\z)))re",
                     "$1<redacted>$3", keyTags);
  // The management command that answers a password, password "Auth" "secret"
  // (the types openvpn asks with): the type stays. Ordinary text with the
  // word password and a quoted name ("Enter password for \"alice\"") is not
  // such a command.
  rules.emplace_back(
      "openvpn_management_password",
      R"re((?i)\b(password[ \t]+(?:"(?:Auth|Private Key|HTTP Proxy|SOCKS Proxy)"|Auth)[ \t]+)"(?:[^"\\\r\n]|\\.)*("?))re",
      "$1\"<redacted>$2", std::vector<std::string>{"password ", "password\t"});
  // The static-challenge password line, "SCRV1:" + base64 + ":" + base64.
  rules.emplace_back("scrv1_password", R"re((SCRV1:)[^\s"']*)re", "$1<redacted>",
                     std::vector<std::string>{"scrv1:"});
  return rules;
}

bool isWordOrHyphen(char c) { return ascii::isAlnum(c) || c == '_' || c == '-'; }

// Where the search for a rule may begin: 0 for a text outside ASCII, where
// case folding ("ſ" matches "s" under "(?i)") defeats a byte search; none
// when no needle occurs, so that the rule cannot match.
std::optional<std::size_t> searchStart(const std::vector<std::string>& needles, bool startsAtWord,
                                       const std::optional<std::string>& lowered) {
  if (needles.empty() || !lowered) return 0;
  std::size_t first = std::string::npos;
  for (const auto& n : needles) first = std::min(first, lowered->find(n));
  if (first == std::string::npos) return std::nullopt;
  if (!startsAtWord) return 0;
  while (first > 0 && isWordOrHyphen((*lowered)[first - 1])) --first;
  return first;
}

}  // namespace

Redactor::Rule::Rule(std::string name, std::string_view pattern, std::string replacement,
                     std::vector<std::string> needles, bool startsAtWord)
    : name_(std::move(name)),
      pattern_(pattern),
      replacement_(replaceAll(std::move(replacement), "<redacted>", mask)),
      needles_(std::move(needles)),
      startsAtWord_(startsAtWord && !needles_.empty()) {
  auto compiled = std::make_shared<Compiled>();
  UErrorCode status = U_ZERO_ERROR;
  UParseError where{};
  compiled->regex.reset(icu::RegexPattern::compile(unicode(pattern_), 0, where, status));
  if (U_FAILURE(status) || !compiled->regex)
    throw std::invalid_argument("masking rule " + name_ + " does not compile: " + u_errorName(status));
  compiled->replacement = unicode(replacement_);
  compiled_ = std::move(compiled);
}

const Redactor& Redactor::defaultRedactor() {
  static const Redactor instance(builtInRules());
  return instance;
}

std::string Redactor::redact(std::string_view text) const {
  if (rules_.empty() || text.empty()) return std::string(text);
  std::optional<std::string> lowered;
  if (ascii::isASCII(text)) lowered = ascii::lowered(text);
  std::optional<icu::UnicodeString> current;  // made when the first rule runs
  bool changed = false;
  for (const auto& rule : rules_) {
    auto from = searchStart(rule.needles_, rule.startsAtWord_, lowered);
    if (!from) continue;
    if (!current) current = unicode(text);
    UErrorCode status = U_ZERO_ERROR;
    icu::UnicodeString next;
    {
      std::unique_ptr<icu::RegexMatcher> matcher(rule.compiled_->regex->matcher(*current, status));
      if (U_FAILURE(status)) return std::string(mask);
      // Bounds that stay transparent: "\b" and "^" at the start still see the
      // text before it. In an ASCII text a byte offset is a UTF-16 offset.
      matcher->useTransparentBounds(true).useAnchoringBounds(false);
      matcher->region(static_cast<int32_t>(*from), current->length(), status);
      bool found = U_SUCCESS(status) && matcher->find(status);
      if (U_FAILURE(status)) return std::string(mask);
      if (!found) continue;
      // Go on from the first match rather than replaceAll, which would
      // search the text from its start once more.
      do {
        matcher->appendReplacement(next, rule.compiled_->replacement, status);
        found = U_SUCCESS(status) && matcher->find(status);
      } while (found);
      if (U_FAILURE(status)) return std::string(mask);
      matcher->appendTail(next);
    }
    *current = std::move(next);
    changed = true;
    if (lowered) {
      std::string now;
      current->toUTF8String(now);
      lowered = ascii::isASCII(now) ? std::optional(ascii::lowered(now)) : std::nullopt;
    }
  }
  if (!changed) return std::string(text);
  std::string out;
  current->toUTF8String(out);
  return out;
}

}  // namespace tovik
