// The masking rules, one table row per rule and per form a secret takes in
// our logs, and the promise that masking twice changes nothing.
#include <gtest/gtest.h>

#include <unicode/regex.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/logging/LogEvent.hpp"
#include "core/logging/Redactor.hpp"

namespace tovik {
namespace {

struct MaskCase {
  const char* name;
  std::string input;
  std::string expected;
};

void PrintTo(const MaskCase& c, std::ostream* out) { *out << c.name; }

const std::vector<MaskCase>& maskCases() {
  static const std::vector<MaskCase> cases = {
      // Header lines.
      {"SetCookieHeader", "Set-Cookie: SVPNCOOKIE=abc; path=/", "Set-Cookie: <redacted>"},
      {"LowerCaseIndentedAuthorization", "  authorization: Basic dXNlcjpwYXNz", "  authorization: <redacted>"},
      {"ProxyAuthorization", "Proxy-Authorization: Negotiate YII=", "Proxy-Authorization: <redacted>"},
      {"EmptyCookieHeaderStays", "Cookie:", "Cookie:"},
      {"TwoCookieLinesKeepTheirBreaks", "Cookie: a=1\r\nX: y\nCookie: b=2", "Cookie: <redacted>\r\nX: y\nCookie: <redacted>"},
      {"RequestDumpCookie", "> Cookie: webvpn=ABCDEF", "> Cookie: <redacted>"},
      {"ResponseDumpSetCookie", "< Set-Cookie: DSID=123; secure", "< Set-Cookie: <redacted>"},
      {"IndentedDumpAuthorization", "  >Authorization: Bearer x.y.z", "  >Authorization: <redacted>"},
      // Form parameters.
      {"MiddlePasswordParameter", "user=bob&new_password=s3cret&lang=en", "user=bob&new_password=<redacted>&lang=en"},
      {"EmptyPasswordParameter", "passwd=&next=1", "passwd=<redacted>&next=1"},
      {"PasswordNameAfterLeadingHyphens", "--new-password=x -passwd=y", "--new-password=<redacted> -passwd=<redacted>"},
      {"PasscodeEndsAtBlank", "PASSCODE=123456 accepted", "PASSCODE=<redacted> accepted"},
      {"DoubleQuotedPassword", R"(password="hunter 2" user="bob")", R"(password="<redacted>" user="bob")"},
      {"SingleQuotedPassword", "password='a b&c' ok", "password='<redacted>' ok"},
      {"QuotedPasswordWithEscapedQuote", R"(password="a\"b c" rest)", R"(password="<redacted>" rest)"},
      {"EscapedQuotesAroundPassword", R"({"msg":"password=\"a b\" done"})", R"({"msg":"password=\"<redacted>\" done"})"},
      {"EscapedQuoteInsideQuotedSAML", R"(RelayState="x\"y z" end)", R"(RelayState="<redacted>" end)"},
      {"UnterminatedQuotedPassword", "password=\"abc def\nnext line", "password=\"<redacted>\nnext line"},
      // GlobalProtect cookies.
      {"PreloginCookieParameter", "prelogin-cookie=XYZ more words", "prelogin-cookie=<redacted> more words"},
      {"PortalCookieParameter", "portal-userauthcookie=Q&a=b", "portal-userauthcookie=<redacted>&a=b"},
      {"QuotedAuthcookie", "authcookie=\"x y\"", "authcookie=\"<redacted>\""},
      {"PortalCookieXML", "<portal-userauthcookie>abc</portal-userauthcookie>",
       "<portal-userauthcookie><redacted></portal-userauthcookie>"},
      {"MismatchedXMLTagsStay", "<authcookie>abc</prelogin-cookie>", "<authcookie>abc</prelogin-cookie>"},
      // JSON members.
      {"JSONOtpButNotOtpx", R"({"otp":"123","otpx":"456"})", R"({"otp":"<redacted>","otpx":"456"})"},
      {"JSONPasswordWithEscapedQuote", R"({"password":"a\"b"})", R"({"password":"<redacted>"})"},
      {"JSONSessionToken", R"({"session_token" : "t"})", R"({"session_token" : "<redacted>"})"},
      {"JSONCookie", R"({"cookie":"c=1"})", R"({"cookie":"<redacted>"})"},
      {"JSONPreSharedKey", R"({"pre_shared_key":"psk"})", R"({"pre_shared_key":"<redacted>"})"},
      {"JSONChallengeResponse", R"({"challenge_response":"42"})", R"({"challenge_response":"<redacted>"})"},
      {"JSONKeyBlocks", R"({"secrets":{"key":"K","pkcs12":"P","tls-auth":"A","tls-crypt":"C","tls-crypt-v2":"V"}})",
       R"({"secrets":{"key":"<redacted>","pkcs12":"<redacted>","tls-auth":"<redacted>","tls-crypt":"<redacted>","tls-crypt-v2":"<redacted>"}})"},
      {"JSONPublicKeyStays", R"({"public_key":"pk"})", R"({"public_key":"pk"})"},
      // The authenticate output line.
      {"CookieLine", "COOKIE='3311180634@13'\nHOST=vpn", "COOKIE=<redacted>\nHOST=vpn"},
      {"LowerCaseCookieLineStays", "cookie=abc", "cookie=abc"},
      {"IndentedCookieLineNotMaskedByLineRule", " COOKIE=abc", " COOKIE=abc"},
      // SAML.
      {"SAMLResponse", "SAMLResponse=PHNhbWw+&RelayState=xyz", "SAMLResponse=<redacted>&RelayState=<redacted>"},
      {"SAMLart", "GET /?SAMLart=AAQ HTTP/1.1", "GET /?SAMLart=<redacted> HTTP/1.1"},
      // Other gateways' session cookies.
      {"FortinetCookie", "got SVPNCOOKIE=Zm9v; path=/", "got SVPNCOOKIE=<redacted>; path=/"},
      {"AnyConnectCookie", "webvpn=AB12@3&x=1", "webvpn=<redacted>&x=1"},
      {"PulseCookie", "dsid=0123abcd done", "dsid=<redacted> done"},
      {"WebvpnLoginStays", "webvpnlogin=1", "webvpnlogin=1"},
      // Key material.
      {"PEMPrivateKey", "-----BEGIN PRIVATE KEY-----\nMIIE\n-----END PRIVATE KEY-----\nafter",
       "-----BEGIN PRIVATE KEY-----<redacted>-----END PRIVATE KEY-----\nafter"},
      {"PEMRSAKeyEscapedInJSON", R"(cfg "-----BEGIN RSA PRIVATE KEY-----\nMII\n-----END RSA PRIVATE KEY-----\n")",
       R"(cfg "-----BEGIN RSA PRIVATE KEY-----<redacted>-----END RSA PRIVATE KEY-----\n")"},
      {"PEMEncryptedKeyCutOff", "-----BEGIN ENCRYPTED PRIVATE KEY-----\nMIIF", "-----BEGIN ENCRYPTED PRIVATE KEY-----<redacted>"},
      {"OpenVPNStaticKey", "-----BEGIN OpenVPN Static key V1-----\n0a1b\n-----END OpenVPN Static key V1-----",
       "-----BEGIN OpenVPN Static key V1-----<redacted>-----END OpenVPN Static key V1-----"},
      {"CertificateStays", "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----",
       "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----"},
      {"InlineTLSCrypt", "<tls-crypt>\n6acef03f\n</tls-crypt>\nremote x", "<tls-crypt><redacted></tls-crypt>\nremote x"},
      {"InlineKeyHoldingPEM", "<key>\n-----BEGIN EC PRIVATE KEY-----\nMHc\n-----END EC PRIVATE KEY-----\n</key>",
       "<key><redacted></key>"},
      {"InlineCAStays", "<ca>\nMIIB\n</ca>", "<ca>\nMIIB\n</ca>"},
      {"CutOffBlockAloneOnItsLine", "remote x\n  <key>\r\nMIIE", "remote x\n  <key><redacted>"},
      {"InlineBlockEscapedInJSON", R"({"config":"client\n<tls-crypt>\nabc\n</tls-crypt>\nremote x"})",
       R"({"config":"client\n<tls-crypt><redacted></tls-crypt>\nremote x"})"},
      {"CutOffEscapedBlockEndsWithItsString", R"({"message":"<key>\nMIIE","level":"info"})",
       R"({"message":"<key><redacted>","level":"info"})"},
      {"CutOffEscapedPEMEndsWithItsString", R"(["-----BEGIN PRIVATE KEY-----\nMIIE", "next"])",
       R"(["-----BEGIN PRIVATE KEY-----<redacted>", "next"])"},
      // An indented configuration as JSON: the blanks are spaces or escaped tabs.
      {"IndentedEscapedBlocks",
       R"({"config":"client\n  <key> \n  -----BEGIN PRIVATE KEY-----\n  MIIE\n  -----END PRIVATE KEY-----\n  </key>\n)"
       R"(\t<auth-user-pass>\t\r\nbob\nhunter2\n</auth-user-pass>"})",
       R"({"config":"client\n  <key><redacted></key>\n\t<auth-user-pass><redacted></auth-user-pass>"})"},
      {"IndentedEscapedPEM", R"(["\n  -----BEGIN EC PRIVATE KEY-----  \nMHc\n-----END EC PRIVATE KEY-----"])",
       R"(["\n  -----BEGIN EC PRIVATE KEY-----<redacted>-----END EC PRIVATE KEY-----"])"},
      {"IndentedTagNamedInJSONStays", R"({"message":"  <key> on line 3 is never closed"})",
       R"({"message":"  <key> on line 3 is never closed"})"},
      // A tag or armour line that is not alone on its line is words, not a block.
      {"ProblemNamingAKeyTagStays", "<key> on line 3 is never closed", "<key> on line 3 is never closed"},
      {"ProblemNamingATagInJSONStays", R"({"message":"<tls-auth> on line 7 is never closed"})",
       R"({"message":"<tls-auth> on line 7 is never closed"})"},
      {"ArmourWordsInAMessageStay", "found no -----BEGIN PRIVATE KEY----- line\nnext",
       "found no -----BEGIN PRIVATE KEY----- line\nnext"},
      {"WholePEMBlockAfterOtherWords", "cannot load key: -----BEGIN PRIVATE KEY-----\nMIIE\n-----END PRIVATE KEY----- ok",
       "cannot load key: -----BEGIN PRIVATE KEY-----<redacted>-----END PRIVATE KEY----- ok"},
      {"WholePEMBlockOnOneLine", "key=-----BEGIN EC PRIVATE KEY-----MHcCAQ-----END EC PRIVATE KEY-----",
       "key=-----BEGIN EC PRIVATE KEY-----<redacted>-----END EC PRIVATE KEY-----"},
      // OpenVPN's management channel and password line.
      {"ManagementPassword", R"(password "Auth" "hunter2")", R"(password "Auth" "<redacted>")"},
      {"ManagementPrivateKeyPassword", R"(> password "Private Key" "p\"w")", R"(> password "Private Key" "<redacted>")"},
      {"ManagementPasswordHoldingSCRV1", R"(password Auth "SCRV1:cGFzcw==:MTIz")", R"(password Auth "<redacted>")"},
      {"SCRV1Line", "SCRV1:cGFzcw==:MTIzNDU2\nnext", "SCRV1:<redacted>\nnext"},
      {"ManagementUsernameStays", R"(username "Auth" "bob")", R"(username "Auth" "bob")"},
      {"ManagementProxyPassword", "password \"HTTP Proxy\" \"pw\"", "password \"HTTP Proxy\" \"<redacted>\""},
      {"PasswordPromptForAUserStays", R"(Enter password for "alice")", R"(Enter password for "alice")"},
      {"PasswordWordsBeforeQuotesStay", R"(password of "bob" "expired")", R"(password of "bob" "expired")"},
      // Nothing to mask.
      {"EmptyText", "", ""},
      {"PlainText", "Connected to vpn.example.com, MTU 1400", "Connected to vpn.example.com, MTU 1400"},
  };
  return cases;
}

class MaskingTable : public ::testing::TestWithParam<MaskCase> {};

TEST_P(MaskingTable, MasksExactlyTheSecretAndMaskingAgainChangesNothing) {
  const auto& r = Redactor::defaultRedactor();
  std::string once = r.redact(GetParam().input);
  EXPECT_EQ(once, GetParam().expected);
  EXPECT_EQ(r.redact(once), once);
}

INSTANTIATE_TEST_SUITE_P(Redactor, MaskingTable, ::testing::ValuesIn(maskCases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Redactor, WholeTableAsOneTextLeaksNothingAndIsIdempotent) {
  std::string all;
  for (const auto& c : maskCases()) all += c.input + "\n";
  const auto& r = Redactor::defaultRedactor();
  std::string once = r.redact(all);
  EXPECT_EQ(r.redact(once), once);
  // A cut-off key block masks to the end of the text, so the joined rows are
  // checked for leaks rather than compared row by row.
  for (const char* secret : {"hunter", "s3cret", "dXNlcjpwYXNz", "PHNhbWw", "Zm9v", "0123abcd", "MIIE", "6acef03f",
                             "cGFzcw", "psk\"", "3311180634"})
    EXPECT_EQ(once.find(secret), std::string::npos) << secret;
}

// An export of many lines keeps every line after one that names a tag or
// armour without opening a block.
TEST(Redactor, AMessageNamingATagCostsNoLaterLine) {
  const std::string lines[] = {
      "2025-01-01 import failed: <key> on line 3 is never closed",
      "2025-01-01 import failed: line 4 holds -----BEGIN PRIVATE KEY----- without its end",
      R"({"message":"<tls-crypt> on line 9 is never closed","level":"error"})",
      "2025-01-01 connected to vpn.example.com",
      "2025-01-01 user=bob&password=<redacted>",
  };
  std::string exported;
  for (const auto& line : lines) exported += line + "\n";
  EXPECT_EQ(Redactor::defaultRedactor().redact(exported), exported);
}

TEST(Redactor, NeedleShortcutsNeverChangeTheResult) {
  std::vector<Redactor::Rule> plain;
  for (const auto& r : Redactor::defaultRedactor().rules()) plain.emplace_back(r.name(), r.pattern(), r.replacement());
  const Redactor everyRuleEverywhere(plain);
  std::vector<std::string> texts = {
      "passwd is x; new-password=abc&passcode=1",
      "x-authcookie=1 portal-userauthcookie=2 PRELOGIN-COOKIE=3",
      "webvpn webvpn=3; samlart SAMLart=4",
      "caf\xc3\xa9 password=x",
      "pa\xc5\xbf\xc5\xbfword=x",  // a long s folds to s under (?i)
  };
  std::string all;
  for (const auto& c : maskCases()) {
    texts.push_back(c.input);
    all += c.input + "\n";
  }
  texts.push_back(all);
  for (const auto& t : texts) EXPECT_EQ(Redactor::defaultRedactor().redact(t), everyRuleEverywhere.redact(t)) << t;
  EXPECT_EQ(Redactor::defaultRedactor().redact("pa\xc5\xbf\xc5\xbfword=x"), "pa\xc5\xbf\xc5\xbfword=<redacted>");
}

// Text a gateway or a peer can put into a message must not stall the log
// writer: every rule's search work grows with the text, not with its square.
// The work is counted in steps of the regular-expression engine (its own
// limit, in units of 10,000 steps), not in time.
TEST(Redactor, EveryRuleSearchesHostileTextInLinearWork) {
  const std::pair<const char*, const char*> shapes[] = {
      {"hyphenated words", "a-"},  {"quoted hyphenated words", "\"a-"}, {"unclosed quotes", "password=\""},
      {"JSON members", "\"a\":"}, {"management words", "password "},    {"armour openings", "-----BEGIN A "},
      {"escaped blanks", "\"\\n \\t "},
  };
  constexpr std::size_t kLength = 40'000;
  constexpr int32_t kLimit = 1'000;  // ten million steps: 250 a character
  for (const auto& [name, shape] : shapes) {
    std::string text;
    while (text.size() < kLength) text += shape;
    const auto unicode = icu::UnicodeString::fromUTF8(text);
    for (const auto& rule : Redactor::defaultRedactor().rules()) {
      UErrorCode status = U_ZERO_ERROR;
      UParseError where{};
      std::unique_ptr<icu::RegexPattern> pattern(
          icu::RegexPattern::compile(icu::UnicodeString::fromUTF8(rule.pattern()), 0, where, status));
      std::unique_ptr<icu::RegexMatcher> matcher(pattern->matcher(unicode, status));
      matcher->setTimeLimit(kLimit, status);
      while (matcher->find(status)) {
      }
      EXPECT_NE(status, U_REGEX_TIME_OUT) << rule.name() << " on " << name;
    }
  }
}

TEST(Redactor, RulesRunInOrderOnEachOthersOutput) {
  Redactor r({Redactor::Rule("a", "x", "y"), Redactor::Rule("b", "y+", "[$0]")});
  EXPECT_EQ(r.redact("xyx"), "[yyy]");
  EXPECT_EQ(Redactor().redact("password=1"), "password=1");
}

TEST(Redactor, BadPatternIsAProgrammingError) { EXPECT_THROW(Redactor::Rule("bad", "(", "$1"), std::invalid_argument); }

TEST(Redactor, HugeSecretValueNeverPassesUnmasked) {
  std::string secret(2'000'000, 'q');
  std::string text = R"({"password":")" + secret + R"("})";
  std::string out = Redactor::defaultRedactor().redact(text);
  EXPECT_EQ(out.find("qqqq"), std::string::npos);
}

TEST(Redactor, TextThatIsNotUTF8ComesBackUnchangedWhenNothingMatches) {
  std::string text = "bytes \xff\xfe here";
  EXPECT_EQ(Redactor::defaultRedactor().redact(text), text);
}

TEST(Redactor, DefaultIsBuiltOnceAndUsableFromManyThreads) {
  std::vector<std::thread> threads;
  std::vector<const Redactor*> seen(8);
  std::vector<std::string> out(8);
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&, i] {
      seen[i] = &Redactor::defaultRedactor();
      out[i] = seen[i]->redact("password=x" + std::to_string(i));
    });
  for (auto& t : threads) t.join();
  for (int i = 0; i < 8; ++i) {
    EXPECT_EQ(seen[i], seen[0]);
    EXPECT_EQ(out[i], "password=<redacted>");
  }
}

}  // namespace
}  // namespace tovik
