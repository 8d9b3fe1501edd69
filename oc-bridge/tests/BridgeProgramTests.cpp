// tovik-oc-bridge as a program: its command line, hello, first-line checks and
// start-line refusals, driven through its pipes like a host would.
#include <openconnect.h>

#include <gtest/gtest.h>

#include "oc-bridge/tests/BridgeHost.hpp"

namespace tovik::testing {
namespace {

// The bridge's only error line is {"invalid_input", message}, with no stage.
void expectOnlyInputError(BridgeHost& bridge, const char* message) {
  // Needs a non-null message, and a bridge that has already exited, so that no later line can slip
  // past the counts. Both callers wait for the exit first.
  auto errors = bridge.linesOfType("error");
  // Guards errors[0] below against an empty list. A fatal assertion returns only from this helper,
  // so the calling test runs on after it.
  ASSERT_EQ(errors.size(), 1u);
  // Compares the whole object, so an extra member in the error line fails the test just as a wrong
  // message does.
  EXPECT_EQ(errors[0], (Json{{"v", 1}, {"type", "error"}, {"code", "invalid_input"}, {"message", message}}));
  EXPECT_TRUE(bridge.linesOfType("stage").empty());
}

struct ArgumentCase {
  const char* name;
  // Without the program path, which the test puts in front. An empty list therefore still starts
  // the bridge, with argv holding one element.
  std::vector<std::string> arguments;
  const char* message;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// ArgumentCase. Failures then show the case name instead of a dump of the struct.
void PrintTo(const ArgumentCase& c, std::ostream* os) { *os << c.name; }

class ArgumentTest : public ::testing::TestWithParam<ArgumentCase> {};

TEST_P(ArgumentTest, WrongArgumentsGiveUsageAnd64WithoutHello) {
  std::vector<std::string> argv{bridgePath()};
  argv.insert(argv.end(), GetParam().arguments.begin(), GetParam().arguments.end());
  BridgeHost bridge(argv);
  EXPECT_EQ(bridge.wait(), 64);
  // A bad command line must be refused before anything reaches the protocol stream, so not even an
  // error line is allowed there.
  EXPECT_TRUE(bridge.lines().empty());
  // The text must match in full, final line feed included; any additional diagnostic output fails
  // the case.
  EXPECT_EQ(bridge.errors(), std::string(GetParam().message) + "\n");
}

// The lambda turns each case name into part of the test name, so names must be unique within the
// suite and free of spaces and dashes.
INSTANTIATE_TEST_SUITE_P(
    Bridge, ArgumentTest,
    ::testing::Values(ArgumentCase{"none", {}, "usage: tovik-oc-bridge auth|connect|version"},
                      ArgumentCase{"two", {"auth", "connect"}, "usage: tovik-oc-bridge auth|connect|version"},
                      ArgumentCase{"unknown", {"sign-in"}, "tovik-oc-bridge: unknown mode sign-in"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(BridgeVersion, WritesHelloAndExitsWithoutReading) {
  BridgeHost bridge({bridgePath(), "version"});
  // Input that would be malformed in the other modes. The exit status 0 expected below shows that
  // it has no effect here.
  bridge.sendRaw("not json at all\n");
  auto hello = bridge.next();
  // Has to be fatal, because hello is dereferenced further down.
  ASSERT_TRUE(hello);
  EXPECT_EQ(bridge.wait(), 0);
  bridge.sendRaw("nothing reads this any more\n");
  // lines() still holds the line that next() already returned, so a count of one means hello and
  // nothing after it.
  ASSERT_EQ(bridge.lines().size(), 1u);
  // Keys in the order of the hello table, after "v" and "type".
  EXPECT_EQ(bridge.lines()[0].rfind(R"({"v":1,"type":"hello","protocols":[)", 0), 0u) << bridge.lines()[0];
  EXPECT_EQ((*hello)["mode"], "version");
  // A literal, so it must be changed together with the version that the bridge reports.
  EXPECT_EQ((*hello)["bridge_version"], "0.4.0");
  // Asks the library linked into this test, so the test and the bridge must run against the same
  // libopenconnect version.
  EXPECT_EQ((*hello)["engine_version"], openconnect_get_version());
  std::vector<std::string> protocols = (*hello)["protocols"];
  // Checks for a subset: the bridge may list further protocols, in any order, but none of these
  // may be missing.
  for (const char* expected : {"anyconnect", "gp", "fortinet", "nc", "pulse", "f5", "array"})
    EXPECT_NE(std::find(protocols.begin(), protocols.end(), expected), protocols.end()) << expected;
}

struct FirstLineCase {
  const char* name;
  const char* mode;
  // A std::string and not a C string, because the NulByte case has a zero byte in the middle,
  // where a C string would end.
  std::string bytes;    // what the host writes before closing its end
  const char* message;  // the error line's message; none: no error line at all
};

// Pads with spaces before the closing brace, where JSON permits them, so the text stays valid and
// is exactly length bytes long. For the 36 bytes of kNoProtocol and a length of 65536, it inserts
// 65500 spaces at index 35. The length must not be below json.size(), or the unsigned subtraction
// wraps round. The line feed is added by the caller and is not counted.
std::string padded(std::string json, size_t length) {
  json.insert(json.size() - 1, length - json.size(), ' ');
  return json;
}

void PrintTo(const FirstLineCase& c, std::ostream* os) { *os << c.name; }

class FirstLineTest : public ::testing::TestWithParam<FirstLineCase> {};

TEST_P(FirstLineTest, RefusesWith65) {
  const FirstLineCase& c = GetParam();
  BridgeHost bridge({bridgePath(), c.mode});
  // Waiting for hello first proves that the bridge accepted its command line, so the later exit is
  // caused by the input alone.
  ASSERT_TRUE(bridge.untilType("hello"));
  bridge.sendRaw(c.bytes);
  // InputClosed and Unterminated send no line feed, so only the end of the input can bring the
  // bridge to a decision.
  bridge.closeInput();
  EXPECT_EQ(bridge.wait(), 65);
  // With no message expected, hello must be the only line: closing the input at once still gives
  // status 65, but without an error line.
  if (c.message == nullptr) {
    EXPECT_EQ(bridge.lines().size(), 1u);
  } else {
    expectOnlyInputError(bridge, c.message);
  }
}

// A well-formed start line that lacks only its values. The answer "unknown protocol" thus shows
// that the line got through the reader and the version, type and mode checks.
const std::string kNoProtocol = R"({"v":1,"type":"start","mode":"auth"})";

// The pair TooLong and LongestLine fixes the limit: 65536 bytes before the line feed are accepted,
// 65537 are not. VersionAsDouble shows that 1.0 counts as version 1 and that a carriage return
// before the line feed is tolerated, while the text "1" is refused.
INSTANTIATE_TEST_SUITE_P(
    Bridge, FirstLineTest,
    ::testing::Values(FirstLineCase{"InputClosed", "auth", "", nullptr},
                      FirstLineCase{"AnswerFirst", "auth",
                                    R"({"v":1,"type":"answer","id":"c1","action":"submit"})"
                                    "\n",
                                    "expected a start message for this mode"},
                      FirstLineCase{"StartOfOtherMode", "auth",
                                    R"({"v":1,"type":"start","mode":"connect"})"
                                    "\n",
                                    "expected a start message for this mode"},
                      FirstLineCase{"StartWithoutMode", "connect",
                                    R"({"v":1,"type":"start"})"
                                    "\n",
                                    "expected a start message for this mode"},
                      FirstLineCase{"VersionAsText", "auth",
                                    R"({"v":"1","type":"start","mode":"auth"})"
                                    "\n",
                                    "unsupported protocol version"},
                      FirstLineCase{"VersionTwo", "auth",
                                    R"({"v":2,"type":"start","mode":"auth"})"
                                    "\n",
                                    "unsupported protocol version"},
                      FirstLineCase{"NoType", "auth",
                                    R"({"v":1,"mode":"auth"})"
                                    "\n",
                                    "message without a type"},
                      FirstLineCase{"EmptyLine", "auth", "\n", "malformed JSON"},
                      FirstLineCase{"NotAnObject", "auth", "[1]\n", "malformed JSON"},
                      FirstLineCase{"TrailingValue", "auth", kNoProtocol + " {}\n", "malformed JSON"},
                      FirstLineCase{"NulByte", "auth", std::string("{\"v\":1,\0\"type\":\"start\"}\n", 25),
                                    "line contains a NUL byte"},
                      FirstLineCase{"Unterminated", "auth", kNoProtocol, "input ended in the middle of a line"},
                      FirstLineCase{"TooLong", "auth", padded(kNoProtocol, 65537) + "\n", "line too long"},
                      // These lines pass the reader and reach the start-line checks.
                      FirstLineCase{"LongestLine", "auth", padded(kNoProtocol, 65536) + "\n", "unknown protocol"},
                      FirstLineCase{"VersionAsDouble", "auth",
                                    R"({"v":1.0,"type":"start","mode":"auth"})"
                                    "\r\n",
                                    "unknown protocol"}),
    [](const auto& info) { return std::string(info.param.name); });

struct StartCase {
  const char* name;
  const char* mode;
  Json start;  // the members after "v", "type" and "mode"
  const char* message;
};

// The cases derive from these two bases through with(), so a base must not itself contain a value
// that the bridge refuses, or cases would fail with the wrong message.
const Json kAuthStart = {{"protocol", "anyconnect"}, {"server", "https://vpn.example.com"}};
const Json kConnectStart = {{"protocol", "gp"},
                            {"connect_url", "https://vpn.example.com/"},
                            {"cookie", "authcookie=abc&portal=p"},
                            {"server_cert_pin", "pin-sha256:AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA="},
                            {"vpnc_script", "/usr/share/vpnc-scripts/vpnc-script"}};

// Returns a changed copy, since base is taken by value and the shared constants stay as they are.
// With {{"server", nullptr}}, kAuthStart keeps only its protocol. Only top-level members are
// merged; a nested object such as resolve is replaced whole.
Json with(Json base, const Json& changes) {
  for (auto& [key, value] : changes.items()) {
    // Null means removal, so this helper cannot build a start line that carries an explicit null.
    if (value.is_null()) {
      base.erase(key);
    } else {
      // Overwrites a member of the base or adds a new one, as the username and mtu cases do.
      base[key] = value;
    }
  }
  return base;
}

void PrintTo(const StartCase& c, std::ostream* os) { *os << c.name; }

class StartLineTest : public ::testing::TestWithParam<StartCase> {};

TEST_P(StartLineTest, RefusesValuesWith65) {
  const StartCase& c = GetParam();
  BridgeHost bridge({bridgePath(), c.mode});
  ASSERT_TRUE(bridge.untilType("hello"));
  Json start = c.start;
  // These three are set after the copy and would override the same members in a case. Taking the
  // mode from the value also given on the command line keeps the mode check from hiding the
  // refusal under test.
  start["v"] = 1;
  start["type"] = "start";
  start["mode"] = c.mode;
  bridge.send(start);
  // The input is left open here, unlike in FirstLineTest: the bridge must exit because of the
  // refused line, without waiting for the end of input.
  EXPECT_EQ(bridge.wait(), 65);
  expectOnlyInputError(bridge, c.message);
}

// Two cases change more than one member: ConnectNoScript adds a resolve entry with ::1 and
// ConnectLogLevel an mtu of 9000, and neither addition may become the reported error.
// AuthUnparsableServer has a port above 65535 and expects a different message from the other
// server cases, though the same status. ConnectMTUFraction makes sure that 576.5 is refused and
// not cut down to 576.
INSTANTIATE_TEST_SUITE_P(
    Bridge, StartLineTest,
    ::testing::Values(
        StartCase{"AuthNoProtocol", "auth", with(kAuthStart, {{"protocol", nullptr}}), "unknown protocol"},
        StartCase{"AuthOtherProtocol", "auth", with(kAuthStart, {{"protocol", "openvpn"}}), "unknown protocol"},
        StartCase{"AuthServerWithSpace", "auth", with(kAuthStart, {{"server", "https://vpn example.com"}}),
                  "invalid server"},
        StartCase{"AuthServerMissing", "auth", with(kAuthStart, {{"server", nullptr}}), "invalid server"},
        StartCase{"AuthUsernameNotText", "auth", with(kAuthStart, {{"username", 7}}), "invalid username"},
        StartCase{"AuthUsernameControl", "auth", with(kAuthStart, {{"username", "a\tb"}}), "invalid username"},
        StartCase{"AuthUsergroupSpace", "auth", with(kAuthStart, {{"usergroup", "a b"}}), "invalid usergroup"},
        StartCase{"AuthAuthgroupTooLong", "auth", with(kAuthStart, {{"authgroup", std::string(257, 'g')}}),
                  "invalid authgroup"},
        StartCase{"AuthOS", "auth", with(kAuthStart, {{"reported_os", "mac"}}), "invalid reported_os"},
        StartCase{"AuthLogLevel", "auth", with(kAuthStart, {{"log_level", "verbose"}}), "invalid log_level"},
        StartCase{"AuthUnparsableServer", "auth", with(kAuthStart, {{"server", "https://vpn.example.com:99999"}}),
                  "the server address or protocol was not accepted"},
        StartCase{"ConnectURLEmptyHost", "connect", with(kConnectStart, {{"connect_url", "https:///gateway"}}),
                  "invalid connect_url"},
        StartCase{"ConnectURLPlainHTTP", "connect", with(kConnectStart, {{"connect_url", "http://vpn.example.com"}}),
                  "invalid connect_url"},
        StartCase{"ConnectCookieWithLineFeed", "connect", with(kConnectStart, {{"cookie", "a\nb"}}), "invalid cookie"},
        StartCase{"ConnectCookieEmpty", "connect", with(kConnectStart, {{"cookie", ""}}), "invalid cookie"},
        StartCase{"ConnectPinNotCanonical", "connect",
                  with(kConnectStart, {{"server_cert_pin", "pin-sha256:AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAB="}}),
                  "invalid server_cert_pin"},
        StartCase{"ConnectResolveWithoutIP", "connect", with(kConnectStart, {{"resolve", {{"host", "vpn"}}}}),
                  "invalid resolve"},
        StartCase{"ConnectResolveBadIP", "connect",
                  with(kConnectStart, {{"resolve", {{"host", "vpn"}, {"ip", "10.0.0.300"}}}}), "invalid resolve"},
        StartCase{"ConnectNoScript", "connect",
                  with(kConnectStart, {{"vpnc_script", nullptr}, {"resolve", {{"host", "vpn"}, {"ip", "::1"}}}}),
                  "invalid vpnc_script"},
        StartCase{"ConnectScriptWithShellText", "connect",
                  with(kConnectStart, {{"vpnc_script", "/usr/bin/true;reboot"}}), "invalid vpnc_script"},
        StartCase{"ConnectScriptGoingUp", "connect", with(kConnectStart, {{"vpnc_script", "/usr/../bin/sh"}}),
                  "invalid vpnc_script"},
        StartCase{"ConnectOS", "connect", with(kConnectStart, {{"reported_os", "macos"}}), "invalid reported_os"},
        StartCase{"ConnectMTUTooSmall", "connect", with(kConnectStart, {{"mtu", 575}}), "invalid mtu"},
        StartCase{"ConnectMTUFraction", "connect", with(kConnectStart, {{"mtu", 576.5}}), "invalid mtu"},
        StartCase{"ConnectUDPAsText", "connect", with(kConnectStart, {{"disable_udp", "yes"}}), "invalid disable_udp"},
        StartCase{"ConnectReconnectTooLong", "connect", with(kConnectStart, {{"reconnect_timeout", 3601}}),
                  "invalid reconnect_timeout"},
        StartCase{"ConnectLogLevel", "connect", with(kConnectStart, {{"mtu", 9000}, {"log_level", "all"}}),
                  "invalid log_level"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tovik::testing
