#include "core/Redactor.hpp"

#include <stdexcept>

#include <unicode/regex.h>
#include <unicode/unistr.h>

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
// matching quote or the end of the line, backslash escapes included) or bare
// (up to an ampersand, white space or a quote). The template puts the quotes
// back around the mask.
constexpr std::string_view kQuotedOrBare = R"re((?:(["'])(?:(?!\2)[^\\\r\n]|\\.)*(\2?)|[^&\s"']*))re";

std::string parameterPattern(std::string_view names, std::string_view bareStop = "&\\s\"'") {
  std::string value(kQuotedOrBare);
  value.replace(value.find("&\\s\"'"), 5, bareStop);
  return "(?i)\\b(" + std::string(names) + ")=" + value;
}

std::vector<Redactor::Rule> builtInRules() {
  const std::string parameterTemplate = "$1=$2<redacted>$3";
  std::vector<Redactor::Rule> rules;
  // Header lines, also as HTTP dumps print them ("> Cookie:", "< Set-Cookie:").
  rules.emplace_back("http_cookie_header", R"re((?im)^([ \t]*(?:[<>][ \t]*)?(?:set-)?cookie:[ \t]*)[^\r\n]+)re",
                     "$1<redacted>");
  rules.emplace_back("authorization_header",
                     R"re((?im)^([ \t]*(?:[<>][ \t]*)?(?:proxy-)?authorization:[ \t]*)[^\r\n]+)re", "$1<redacted>");
  rules.emplace_back("form_password", parameterPattern(R"re([\w-]*(?:passwd|password|passcode))re"), parameterTemplate);
  rules.emplace_back("globalprotect_cookie_parameter",
                     parameterPattern("authcookie|portal-userauthcookie|portal-prelogonuserauthcookie|prelogin-cookie"),
                     parameterTemplate);
  rules.emplace_back(
      "globalprotect_cookie_xml",
      R"re((?i)(<(authcookie|portal-userauthcookie|portal-prelogonuserauthcookie|prelogin-cookie)>)[^<]*(</\2>))re",
      "$1<redacted>$3");
  rules.emplace_back(
      "json_secret_field",
      R"re((?i)("(?:[\w-]*(?:passwd|password|passcode|cookie|secret|token)|otp)"\s*:\s*")(?:[^"\\]|\\.)*("))re",
      "$1<redacted>$2");
  rules.emplace_back("authenticate_cookie_line", R"re((?m)^(COOKIE=)[^\r\n]*)re", "$1<redacted>");
  rules.emplace_back("saml_parameter", parameterPattern("SAMLRequest|SAMLResponse|SAMLart|RelayState"),
                     parameterTemplate);
  // Session cookies of the other gateways (Fortinet, AnyConnect, Pulse); a
  // cookie value also ends at ";".
  rules.emplace_back("session_cookie_parameter", parameterPattern("SVPNCOOKIE|webvpn|DSID", "&;\\s\"'"),
                     parameterTemplate);
  // Our own secret members: the IKE pre-shared key, the static-challenge
  // answer and the OpenVPN key blocks kept apart from the configuration.
  rules.emplace_back(
      "json_key_material",
      R"re((?i)("(?:[\w-]*(?:pre_shared_key|challenge_response)|key|pkcs12|tls-auth|tls-crypt|tls-crypt-v2)"\s*:\s*")(?:[^"\\]|\\.)*("))re",
      "$1<redacted>$2");
  // Key armour: PEM private keys and OpenVPN's static and tls-crypt-v2 keys,
  // up to the matching END line, or to the end of a cut-off text.
  rules.emplace_back(
      "pem_private_key",
      R"re((-----BEGIN ((?:[A-Z0-9]+ )*PRIVATE KEY|OpenVPN Static key V1|OpenVPN tls-crypt-v2 (?:client|server) key)-----)[\s\S]*?(?:(-----END \2-----)|\z))re",
      "$1<redacted>$3");
  // Inline key blocks of an OpenVPN configuration.
  rules.emplace_back(
      "openvpn_inline_key_block",
      R"re((?i)(<(key|pkcs12|tls-auth|tls-crypt|tls-crypt-v2|secret|auth-user-pass)>)[\s\S]*?(?:(</\2>)|\z))re",
      "$1<redacted>$3");
  // The management command password "Auth" "secret": the type stays.
  rules.emplace_back("openvpn_management_password",
                     R"re((?i)\b(password[ \t]+(?:"(?:[^"\\\r\n]|\\.)*"|[^\s"]+)[ \t]+)"(?:[^"\\\r\n]|\\.)*("?))re",
                     "$1\"<redacted>$2");
  // The static-challenge password line, "SCRV1:" + base64 + ":" + base64.
  rules.emplace_back("scrv1_password", R"re((SCRV1:)[^\s"']*)re", "$1<redacted>");
  return rules;
}

}  // namespace

Redactor::Rule::Rule(std::string name, std::string_view pattern, std::string replacement)
    : name_(std::move(name)),
      pattern_(pattern),
      replacement_(replaceAll(std::move(replacement), "<redacted>", mask)) {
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
  icu::UnicodeString current = unicode(text);
  bool changed = false;
  for (const auto& rule : rules_) {
    UErrorCode status = U_ZERO_ERROR;
    icu::UnicodeString next;
    {
      std::unique_ptr<icu::RegexMatcher> matcher(rule.compiled_->regex->matcher(current, status));
      if (U_FAILURE(status)) return std::string(mask);
      bool found = matcher->find(0, status);
      if (U_FAILURE(status)) return std::string(mask);
      if (!found) continue;
      next = matcher->replaceAll(rule.compiled_->replacement, status);
      if (U_FAILURE(status)) return std::string(mask);
    }
    current = std::move(next);
    changed = true;
  }
  if (!changed) return std::string(text);
  std::string out;
  current.toUTF8String(out);
  return out;
}

}  // namespace tovik
