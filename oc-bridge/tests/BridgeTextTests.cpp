// The bridge's text handling: UTF-8 repair, value checks, base64, redaction
// and the forwarding of libopenconnect's reports into log lines.
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "oc-bridge/Channel.hpp"
#include "oc-bridge/Modes.hpp"
#include "oc-bridge/Session.hpp"

namespace tovik {
namespace {

using Json = nlohmann::json;

// The result is a heap buffer that the caller owns, so it is copied into a string before it is
// freed. The input goes in through c_str(), so a test string with a zero byte inside would be cut
// off there.
std::string repaired(const std::string& bytes) {
  char* text = tovik_utf8_repaired(bytes.c_str());
  std::string out = text;
  free(text);
  return out;
}

TEST(BridgeUTF8, ReplacesEveryIllFormedByte) {
  // U+FFFD in UTF-8. One is expected for each rejected byte, not one for each broken sequence, so
  // the expected count equals the number of bad bytes.
  const std::string fffd = "\xEF\xBF\xBD";
  // Well-formed two-byte and four-byte sequences must come through unchanged.
  EXPECT_EQ(repaired("ok \xC3\xA9 \xF0\x9F\x94\x92"), "ok \xC3\xA9 \xF0\x9F\x94\x92");
  EXPECT_EQ(repaired("\xC0\x80"), fffd + fffd);                        // overlong NUL
  // F4 90 80 80 would decode to 0x100000 + 0x10000 = 0x110000, one past the last code point.
  EXPECT_EQ(repaired("\xF4\x90\x80\x80"), fffd + fffd + fffd + fffd);  // above U+10FFFF
  // ED A0 80 would decode to U+D800, the first surrogate, which UTF-8 may not encode.
  EXPECT_EQ(repaired("\xED\xA0\x80"), fffd + fffd + fffd);             // a surrogate
  EXPECT_EQ(repaired("a\xE2\x82"), "a" + fffd + fffd);                 // cut short
  // E0 9F BF would decode to 0x7FF, which fits in two bytes, so the three-byte form is refused.
  EXPECT_EQ(repaired("\xE0\x9F\xBF"), fffd + fffd + fffd);             // overlong three-byte form
}

// One row of the table for the yes-or-no checks. The check is a plain function pointer with a
// single argument, so a check that needs more settings has to be wrapped first, as the two
// functions below do.
struct CheckCase {
  // Becomes the suffix of the generated test's name, so it must be unique within the table and
  // hold only letters, digits and underscores.
  const char* name;
  bool (*check)(const char*);
  // May be null: the PinNone row expects a refusal, not a crash.
  const char* text;
  bool valid;
};

// These wrappers fix the length limit and the last argument of tovik_valid_text. The table shows
// what that flag changes: with false "vpn example" is refused for its space, with true "Jane Doe"
// passes.
bool validServer(const char* text) { return tovik_valid_text(text, 2048, false); }
bool validUsername(const char* text) { return tovik_valid_text(text, 256, true); }

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// CheckCase. Without it a failing case would be printed as the raw bytes of the struct.
void PrintTo(const CheckCase& c, std::ostream* os) { *os << c.name; }

class ValueCheckTest : public ::testing::TestWithParam<CheckCase> {};

TEST_P(ValueCheckTest, Decides) { EXPECT_EQ(GetParam().check(GetParam().text), GetParam().valid); }

// A SHA-256 hash has 256 bits and 43 base64 characters carry 258, so the two lowest bits of the
// last character must be zero. A (0), E (4) and Q (16) meet that and B (1) does not. In script
// paths ".." is refused only as a whole segment, at the end as well as inside, so "/opt/a..b"
// passes. Protocol names are case-sensitive.
INSTANTIATE_TEST_SUITE_P(
    Bridge, ValueCheckTest,
    ::testing::Values(
        CheckCase{"PinWithA", tovik_valid_pin, "pin-sha256:AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=", true},
        CheckCase{"PinWithE", tovik_valid_pin, "pin-sha256:AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAE=", true},
        CheckCase{"PinWithQ", tovik_valid_pin, "pin-sha256:AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAQ=", true},
        CheckCase{"PinWithB", tovik_valid_pin, "pin-sha256:AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAB=", false},
        CheckCase{"PinShort", tovik_valid_pin, "pin-sha256:AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=", false},
        CheckCase{"PinSHA1", tovik_valid_pin, "sha1:0123456789abcdef0123456789abcdef01234567", false},
        CheckCase{"PinNone", tovik_valid_pin, nullptr, false},
        CheckCase{"ScriptShortest", tovik_valid_script_path, "/a", true},
        CheckCase{"ScriptDebian", tovik_valid_script_path, "/usr/share/vpnc-scripts/vpnc-script", true},
        CheckCase{"ScriptLoneSlash", tovik_valid_script_path, "/", false},
        CheckCase{"ScriptRelative", tovik_valid_script_path, "vpnc-script", false},
        CheckCase{"ScriptUpInside", tovik_valid_script_path, "/usr/../bin/sh", false},
        CheckCase{"ScriptUpAtEnd", tovik_valid_script_path, "/usr/..", false},
        CheckCase{"ScriptDotsInName", tovik_valid_script_path, "/opt/a..b", true},
        CheckCase{"ScriptSpace", tovik_valid_script_path, "/usr/bin/x y", false},
        CheckCase{"ScriptDollar", tovik_valid_script_path, "/usr/bin/$(id)", false},
        CheckCase{"URLPlain", tovik_valid_https_url, "https://vpn.example.com/", true},
        CheckCase{"URLShortest", tovik_valid_https_url, "https://v", true},
        CheckCase{"URLEmptyHost", tovik_valid_https_url, "https:///x", false},
        CheckCase{"URLSpace", tovik_valid_https_url, "https://vpn.example.com/a b", false},
        CheckCase{"URLHTTP", tovik_valid_https_url, "http://vpn.example.com", false},
        CheckCase{"URLDelete", tovik_valid_https_url, "https://vpn\x7F", false},
        CheckCase{"IPv4", tovik_valid_ip, "10.0.0.1", true}, CheckCase{"IPv6", tovik_valid_ip, "fd00::1", true},
        CheckCase{"IPName", tovik_valid_ip, "vpn.example.com", false},
        CheckCase{"IPBracketed", tovik_valid_ip, "[fd00::1]", false},
        CheckCase{"CookieCarriageReturn", tovik_valid_cookie, "a\rb", false},
        CheckCase{"CookieSemicolons", tovik_valid_cookie, "webvpn=a; webvpnc=b", true},
        CheckCase{"ServerSpace", validServer, "vpn example", false},
        CheckCase{"ServerHighBytes", validServer, "vpn.\xC3\xA9xample.com", true},
        CheckCase{"ServerBadUTF8", validServer, "vpn.\xC3x", false},
        CheckCase{"UsernameSpace", validUsername, "Jane Doe", true},
        CheckCase{"UsernameDelete", validUsername, "jane\x7F", false},
        CheckCase{"UsernameEmpty", validUsername, "", false}, CheckCase{"ProtocolGP", tovik_known_protocol, "gp", true},
        CheckCase{"ProtocolCase", tovik_known_protocol, "GP", false},
        CheckCase{"OSLinux64", tovik_known_os, "linux-64", true}, CheckCase{"OSMac", tovik_known_os, "mac", false}),
    [](const auto& info) { return std::string(info.param.name); });

// The inputs of one, two and three bytes cover padding of two, one and no signs. FB FF splits into
// the six-bit values 62, 63 and 60, which reaches both "+" and "/", the characters in which
// standard base64 differs from the URL-safe alphabet.
TEST(BridgeBase64, EncodesWithPadding) {
  const std::pair<const char*, const char*> cases[] = {{"", ""},        {"f", "Zg=="},        {"fo", "Zm8="},
                                                       {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {"\xFB\xFF", "+/8="}};
  for (auto [bytes, expected] : cases) {
    // The length comes from strlen, so a row cannot contain a zero byte. The returned text belongs
    // to the caller and is freed below.
    char* text = tovik_base64(reinterpret_cast<const unsigned char*>(bytes), strlen(bytes));
    EXPECT_STREQ(text, expected) << bytes;
    free(text);
  }
}

// Zero is a valid prefix length, so "no prefix" has to be -1. That answer covers a null or
// slashless netmask, nothing after the slash, trailing letters and values above 128.
TEST(BridgeTunnelInfo, PrefixLengthComesOnlyFromTrailingDigits) {
  const std::pair<const char*, int> cases[] = {{"fd00::1/64", 64}, {"fd00::1/128", 128}, {"fd00::1/0", 0},
                                               {"fd00::1", -1},    {"fd00::1/129", -1},  {"fd00::1/64ab", -1},
                                               {"fd00::1/", -1},   {nullptr, -1}};
  for (auto [netmask, prefix] : cases)
    EXPECT_EQ(tovik_ipv6_prefix_length(netmask), prefix) << (netmask ? netmask : "none");
}

// No level at all means info (1), while an empty or differently cased name is an error (-1).
// Callers must therefore keep null and "" apart.
TEST(BridgeLogLevel, MapsTheFiveNames) {
  const std::pair<const char*, int> cases[] = {{nullptr, 1}, {"info", 1},  {"error", 0},  {"warning", 0},
                                               {"debug", 2}, {"trace", 2}, {"Debug", -1}, {"", -1}};
  for (auto [text, level] : cases) EXPECT_EQ(tovik_log_level(text), level) << (text ? text : "none");
}

TEST(BridgeMembers, IntegerMemberTakesWholeNumbersInRange) {
  cJSON* object = cJSON_Parse(R"({"a":576,"b":576.5,"c":9000.0,"d":"9","e":-1})");
  // A value no row contains, to show that a missing member succeeds and leaves the variable alone.
  // A caller can thus store its default there before the call.
  long value = 42;
  EXPECT_TRUE(tovik_int_member(object, "missing", 576, 9000, &value));
  EXPECT_EQ(value, 42);
  // Both limits are inclusive: 576 passes at the lower end here and 9000 at the upper end below.
  // 9000.0 counts as whole because cJSON keeps numbers as doubles, while 576.5 has a fraction and
  // fails.
  EXPECT_TRUE(tovik_int_member(object, "a", 576, 9000, &value));
  EXPECT_EQ(value, 576);
  EXPECT_FALSE(tovik_int_member(object, "b", 576, 9000, &value));
  EXPECT_TRUE(tovik_int_member(object, "c", 576, 9000, &value));
  // The lower limit drops to 0 so that a string "9" read as a number would be in range, which
  // leaves its type as the reason for the refusal. For -1 the range itself is the reason.
  EXPECT_FALSE(tovik_int_member(object, "d", 0, 9000, &value));
  EXPECT_FALSE(tovik_int_member(object, "e", 0, 9000, &value));
  cJSON_Delete(object);
}

struct RedactionCase {
  const char* name;
  const char* line;
  const char* redacted;
};

void PrintTo(const RedactionCase& c, std::ostream* os) { *os << c.name; }

class RedactionTest : public ::testing::TestWithParam<RedactionCase> {};

TEST_P(RedactionTest, Masks) { EXPECT_EQ(tovik_redacted(GetParam().line), GetParam().redacted); }

// A key matches by its ending and in any case, so clientSECRET and user_password are masked but
// tokens and secretive are not. An unquoted value stops at a space, "&" or ";", while a quoted one
// runs to its closing quote, or to the end of the text if there is none. Empty values get no mask.
// An Authorization value is masked to the end of its line, and a Cookie header hides only its
// first pair unless a later key matches by itself.
INSTANTIATE_TEST_SUITE_P(
    Bridge, RedactionTest,
    ::testing::Values(
        RedactionCase{"NoEquals", "Connected to 10.0.0.1:443", "Connected to 10.0.0.1:443"},
        RedactionCase{"CookieHeaderFirstPairOnly", "Cookie: lang=en; theme=dark",
                      "Cookie: lang=<redacted>; theme=dark"},
        RedactionCase{"CookieHeaderAnyCase", "cOOKie:\tlang=en", "cOOKie:\tlang=<redacted>"},
        RedactionCase{"QuotedPassword", "user_password=\"s3 cr&t\" rest", "user_password=\"<redacted>\" rest"},
        RedactionCase{"SingleQuotedToEnd", "passwd='abc", "passwd='<redacted>"},
        RedactionCase{"EmptyTokenBeforeSpace", "token= next", "token= next"},
        RedactionCase{"EmptyTokenAtEnd", "token=", "token="},
        RedactionCase{"KeyOnlyContainsWord", "tokens=5&secretive=1", "tokens=5&secretive=1"},
        RedactionCase{"SecretAnyCase", "clientSECRET=abc&x=1", "clientSECRET=<redacted>&x=1"},
        RedactionCase{"FormBody", "username=jane&password=hunter2&passcode=123456",
                      "username=jane&password=<redacted>&passcode=<redacted>"},
        RedactionCase{"GlobalProtectCookies", "authcookie=0123abcd&portal-userauthcookie=xyz&user=jane",
                      "authcookie=<redacted>&portal-userauthcookie=<redacted>&user=jane"},
        RedactionCase{"FortinetCookie", "SVPNCOOKIE=Zm9vYmFy; path=/", "SVPNCOOKIE=<redacted>; path=/"},
        RedactionCase{"AnyConnectCookieAnywhere", "x webvpn=ABC+def= y", "x webvpn=<redacted> y"},
        RedactionCase{"PulseCookie", "Got DSID=0123456789abcdef", "Got DSID=<redacted>"},
        RedactionCase{"F5Cookies", "MRHSession=aaa; F5_ST=bbb", "MRHSession=<redacted>; F5_ST=<redacted>"},
        RedactionCase{"ArrayCookie", "ANsession=aaa", "ANsession=<redacted>"},
        RedactionCase{"AuthorizationHeader", "Authorization: Basic amFuZTpodW50ZXIy", "Authorization: <redacted>"},
        RedactionCase{"DTLSSecretHeader", "X-DTLS-Master-Secret: 00ff", "X-DTLS-Master-Secret: <redacted>"},
        RedactionCase{"HeaderValueEndsWithItsLine", "Authorization: Bearer x\nHost: vpn",
                      "Authorization: <redacted>\nHost: vpn"},
        RedactionCase{"CookieInMessageQuoted", "Invalid cookie 'abc=def'", "Invalid cookie '<redacted>'"},
        RedactionCase{"CookieOffered", "Invalid cookie offered: abc", "Invalid cookie offered: <redacted>"},
        RedactionCase{"XMLSessionToken", "<session-token>ABCDEF</session-token>",
                      "<session-token><redacted></session-token>"},
        RedactionCase{"XMLPortalCookie", "<portal-userauthcookie>abc</portal-userauthcookie><user>jane</user>",
                      "<portal-userauthcookie><redacted></portal-userauthcookie><user>jane</user>"},
        RedactionCase{"XMLPasswordWithAttributes", "<password type=\"x\">hunter2</password>",
                      "<password type=\"x\"><redacted></password>"},
        RedactionCase{"XMLEmptyElement", "<session-id/><session-id></session-id>",
                      "<session-id/><session-id></session-id>"}),
    [](const auto& info) { return std::string(info.param.name); });

// A session whose channel writes into a pipe the test reads.
class ProgressTest : public ::testing::Test {
 protected:
  // The pipe is non-blocking because the test holds both ends: with the write end still open, a
  // blocking read in lines() would hang once the pipe was empty.
  void SetUp() override {
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_NONBLOCK), 0);
    readEnd_ = fds[0];
    channel_.outputFd = fds[1];
    // The session is given the address of channel_, whose descriptor is already set. The last
    // argument is the log level, here info, so reports of level 2 are dropped.
    tovik_session_init(&session_, &channel_, 1);
  }
  void TearDown() override {
    close(readEnd_);
    close(channel_.outputFd);
  }
  // Empties the pipe and parses each complete line, so a second call returns only what was written
  // since the first. Bytes after the last newline are discarded.
  std::vector<Json> lines() {
    std::string bytes;
    char buffer[4096];
    ssize_t got;
    while ((got = read(readEnd_, buffer, sizeof buffer)) > 0) bytes.append(buffer, static_cast<size_t>(got));
    std::vector<Json> out;
    // Each round takes the text up to the next newline and moves past it; a line that is not valid
    // JSON makes the parser throw and fails the test.
    for (size_t at = 0, end; (end = bytes.find('\n', at)) != std::string::npos; at = end + 1)
      out.push_back(Json::parse(bytes.substr(at, end - at)));
    return out;
  }
  // Builds the exact row expected. Whole objects are compared, so a missing code has to be an
  // absent key, not a null one, and an unexpected extra key fails the test.
  static Json log(const char* level, const char* code, const char* message) {
    Json j = {{"v", 1}, {"type", "log"}, {"level", level}, {"message", message}};
    if (code != nullptr) j["code"] = code;
    return j;
  }

  tovik_io channel_;
  tovik_session session_;
  int readEnd_ = -1;
};

// The password arrives through a %s argument, so masking has to work on the formatted text, not on
// the format. A report with nothing but newlines writes no row at all.
TEST_F(ProgressTest, FormatsTrimsRedactsAndDropsByLevel) {
  tovik_session_progress(&session_, 1, "POST %s?password=%s\r\n", "https://vpn/", "hunter2");
  tovik_session_progress(&session_, 1, "\n\n");
  tovik_session_progress(&session_, 2, "debug is above info");
  EXPECT_EQ(lines(), (std::vector<Json>{log("info", nullptr, "POST https://vpn/?password=<redacted>")}));
}

TEST_F(ProgressTest, KnownMessagesGetCodesAndErrorsBecomeTheLastEngineError) {
  // Reported as an error but written as a warning, so it must not count as the engine's last
  // error. The varying "(state 3)" at the end does not prevent the match.
  tovik_session_progress(&session_, 0, "Failed to connect DTLS tunnel; using HTTPS instead (state 3)");
  EXPECT_FALSE(session_.lastEngineError);  // the row has a level of its own
  tovik_session_progress(&session_, 0, "Unexpected 401 result from server");
  EXPECT_EQ(session_.lastEngineError, "Unexpected 401 result from server");  // no protocol: row 7 never matches
  tovik_session_progress(&session_, 0, "< 0000:  00 01 02");
  EXPECT_EQ(session_.lastEngineError, "Unexpected 401 result from server");  // a dump line is no error text
  tovik_session_progress(&session_, 0, "Server reports that reconnect-after-drop is not allowed");
  EXPECT_TRUE(session_.reconnectRefused);
  // With this protocol set, the same 401 text that was an error above is written at info level.
  session_.protocolForMessages = "fortinet";
  tovik_session_progress(&session_, 0, "Unexpected 401 result from server");
  EXPECT_EQ(lines(),
            (std::vector<Json>{
                log("warning", "udp_unavailable", "Failed to connect DTLS tunnel; using HTTPS instead (state 3)"),
                log("error", nullptr, "Unexpected 401 result from server"),
                log("error", nullptr, "< 0000:  00 01 02"),
                log("error", "reconnect_not_allowed", "Server reports that reconnect-after-drop is not allowed"),
                log("info", nullptr, "Unexpected 401 result from server"),
            }));
}

// The flag governs only what the session remembers: the report made before the script runs is
// still logged with its code. While it runs the first failure is kept, so "error 2" survives the
// later "error 3".
TEST_F(ProgressTest, ScriptFailureIsRecordedOnlyWhileTheScriptRuns) {
  tovik_session_progress(&session_, 0, "Script '/x' returned error 1");
  EXPECT_FALSE(session_.scriptFailure);
  session_.scriptRunning = true;
  tovik_session_progress(&session_, 0, "Script '/x' returned error 2");
  tovik_session_progress(&session_, 0, "Script '/x' returned error 3");
  EXPECT_EQ(session_.scriptFailure, "Script '/x' returned error 2");
  EXPECT_EQ(lines().front(), log("error", "script_failed", "Script '/x' returned error 1"));
}

// A heartbeat shows up as an error followed by dump lines of the packet. The error is held back
// until the next report shows whether it belongs to a heartbeat, and only then is it dropped or
// forwarded.
TEST_F(ProgressTest, FortiGateHeartbeatsFoldIntoOneNote) {
  const char* held = "Unexpected pre-PPP packet header for encap 0x05";
  const char* first = "< 0000:  00 13 47 46 74 79 70 65  00 68 65 61 72 74 62 65";
  const char* second = "< 0010:  61 74 00 ";
  for (int i = 0; i < 2; ++i) {
    tovik_session_progress(&session_, 0, "%s", held);
    tovik_session_progress(&session_, 0, "%s", first);
    tovik_session_progress(&session_, 0, "%s", second);
  }
  // The same error followed by anything else is forwarded, one report late.
  tovik_session_progress(&session_, 0, "%s", held);
  // The one row is the note for the first heartbeat; the second added nothing at info level and
  // the third error is still held. This call also empties the pipe, so the next one sees only the
  // two later rows.
  EXPECT_TRUE(lines().size() == 1u);
  tovik_session_progress(&session_, 1, "unrelated");
  auto written = lines();
  ASSERT_EQ(written.size(), 2u);
  EXPECT_EQ(written[0], log("error", nullptr, held));
  EXPECT_EQ(written[1], log("info", nullptr, "unrelated"));
  // The third error was followed by something else, so it does not count as a heartbeat.
  EXPECT_EQ(session_.heartbeatCount, 2);
}

TEST_F(ProgressTest, LaterHeartbeatsAreNotedAtDebugOnly) {
  // Raised to debug so that the row for the second heartbeat, dropped at info level, gets written.
  session_.logLevel = 2;
  for (int i = 0; i < 2; ++i) {
    tovik_session_progress(&session_, 0, "Unexpected pre-PPP packet header for encap 0x05");
    // The second dump line is left out here: the first one is enough to recognise the heartbeat.
    tovik_session_progress(&session_, 0, "< 0000:  00 13 47 46 74 79 70 65  00 68 65 61 72 74 62 65");
  }
  auto written = lines();
  ASSERT_EQ(written.size(), 2u);
  EXPECT_EQ(written[0]["code"], "fortinet_heartbeat");
  EXPECT_EQ(written[1], log("debug", "fortinet_heartbeat", "FortiGate DTLS heartbeat skipped"));
}

// A stage equal to the one before it writes nothing, so callers may report the same stage
// repeatedly without filling the channel.
TEST_F(ProgressTest, StagesAreWrittenOncePerChange) {
  tovik_session_stage(&session_, "tls");
  tovik_session_stage(&session_, "tls");
  tovik_session_stage(&session_, "auth");
  auto written = lines();
  ASSERT_EQ(written.size(), 2u);
  EXPECT_EQ(written[0]["stage"], "tls");
  EXPECT_EQ(written[1]["stage"], "auth");
}

}  // namespace
}  // namespace tovik
