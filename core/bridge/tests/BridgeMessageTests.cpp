// Bridge lines both ways: the exact line of every message type, what the
// reader tolerates, and every way a line is refused.
#include <gtest/gtest.h>

#include "core/bridge/BridgeMessage.hpp"

namespace tovik {
namespace {

// A macro so that it can stand between raw string literals and be joined with them into one JSON
// line at compile time; pin() parses the same text for the message side of a case.
#define PIN "pin-sha256:AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA="

CertificatePin pin() { return *CertificatePin::fromRaw(PIN); }
// The optional is dereferenced unchecked, so pass only text that URL::fromString accepts. Unusable
// URLs belong in the raw lines of the refused cases, where no URL object is needed.
URL url(std::string_view text) { return *URL::fromString(text); }
// Takes any payload a BridgeEvent can hold and wraps it twice: event(ConnectionStage::tls) becomes
// a BridgeMessage holding a BridgeEvent holding the stage.
BridgeMessage event(auto payload) { return BridgeMessage{BridgeEvent{std::move(payload)}}; }
// The counterpart of event() for what the host sends to the bridge.
BridgeMessage input(auto payload) { return BridgeMessage{BridgeInput{std::move(payload)}}; }
// Adds one more layer than event(), because form and certificate challenges share the message type
// "challenge" and are told apart by their kind.
BridgeMessage challenge(auto record) { return event(BridgeChallenge{std::move(record)}); }
// Likewise for the two start records, which share the type "start" and differ by mode. A
// ConnectStart thus sits three layers deep, and a test that wants it back must unwrap all three.
BridgeMessage start(auto record) { return input(BridgeStart{std::move(record)}); }

using Field = FormChallenge::Field;
using FieldType = Field::FieldType;
using Strings = std::vector<std::string>;

// Pairs a message with a line that must decode to it. In kLines the line is also the exact output
// of the writer; in the tolerance test below it is input only and may be written in ways the
// writer would not choose.
struct LineCase {
  const char* name;
  BridgeMessage message;
  // Exact lines have their keys in alphabetical order, "type" and "v" included, so "v" comes
  // before "values" and "vpnc_script". Optional members that are not set leave no key, while an
  // empty required list is still written, as in "fields":[] and "protocols":[].
  std::string line;  // without its line feed
};

// Each message is written exactly as its line, and the line reads back as it.
const LineCase kLines[] = {
    {"hello", event(BridgeHello{BridgeHello::Mode::auth, "1.0.0", "v9.12", {"anyconnect", "gp"}}),
     R"({"bridge_version":"1.0.0","engine_version":"v9.12","mode":"auth","protocols":["anyconnect","gp"],"type":"hello","v":1})"},
    {"hello with no protocols", event(BridgeHello{BridgeHello::Mode::version, "1.0.0", "v9.12", {}}),
     R"({"bridge_version":"1.0.0","engine_version":"v9.12","mode":"version","protocols":[],"type":"hello","v":1})"},
    {"stage", event(ConnectionStage::routesDNS), R"({"stage":"routes_dns","type":"stage","v":1})"},
    {"log with a free code", event(BridgeLog{LogLevel::warning, "tls_retry", R"(retrying "gw")"}),
     R"({"code":"tls_retry","level":"warning","message":"retrying \"gw\"","type":"log","v":1})"},
    {"log with a line feed stays one line", event(BridgeLog{LogLevel::debug, std::nullopt, "a\nb/c"}),
     R"({"level":"debug","message":"a\nb/c","type":"log","v":1})"},
    {"form challenge",
     challenge(FormChallenge{"c1",
                             "main",
                             "Welcome",
                             "Please sign in",
                             "Login failed",
                             true,
                             {Field{"username", FieldType::text, "Username", "alice", std::nullopt, std::nullopt},
                              Field{"password", FieldType::password, "Password"},
                              Field{"group", FieldType::select, "Group", std::nullopt, std::nullopt,
                                    std::vector<Field::Option>{{"eng", "Engineering"}, {"ops", "ops"}}},
                              Field{"otp", FieldType::text, "Code", std::nullopt, true}}}),
     R"({"auth_id":"main","banner":"Welcome","error":"Login failed","fields":[)"
     R"({"id":"username","label":"Username","type":"text","value":"alice"},)"
     R"({"id":"password","label":"Password","type":"password"},)"
     R"({"id":"group","label":"Group","options":[{"label":"Engineering","value":"eng"},{"label":"ops","value":"ops"}],"type":"select"},)"
     R"({"id":"otp","label":"Code","numeric":true,"type":"text"}],)"
     R"("id":"c1","kind":"form","message":"Please sign in","rejected":true,"type":"challenge","v":1})"},
    {"form challenge with no fields", challenge(FormChallenge{.id = "c2"}),
     R"({"fields":[],"id":"c2","kind":"form","type":"challenge","v":1})"},
    {"server certificate challenge",
     challenge(ServerCertChallenge{"c3", "vpn.example.com", 443, "certificate does not match hostname", pin(),
                                   {{0x30, 0x82, 0x01}, {1, 2, 3}, {}}}),
     R"({"chain":["MIIB","AQID",""],"fingerprint":")" PIN R"(","host":"vpn.example.com","id":"c3","kind":"server_cert",)"
     R"("port":443,"reason":"certificate does not match hostname","type":"challenge","v":1})"},
    {"result", event(AuthResult{VPNProtocol::anyconnect, "webvpn=abc", url("https://vpn.example.com/ssl-vpn"),
                                "vpn.example.com", pin(), ResolvePin{"vpn.example.com", "192.0.2.10"}}),
     R"({"connect_url":"https://vpn.example.com/ssl-vpn","cookie":"webvpn=abc","fingerprint":")" PIN
     R"(","host":"vpn.example.com","protocol":"anyconnect","resolve":{"host":"vpn.example.com","ip":"192.0.2.10"},"type":"result","v":1})"},
    {"result without resolve",
     event(AuthResult{VPNProtocol::gp, "c", url("https://gw.example/"), "gw.example", pin(), std::nullopt}),
     R"({"connect_url":"https://gw.example/","cookie":"c","fingerprint":")" PIN
     R"(","host":"gw.example","protocol":"gp","type":"result","v":1})"},
    {"tunnel info with only ifname", event(TunnelInfo{.ifname = "tun0"}),
     R"({"ifname":"tun0","type":"tunnel_info","v":1})"},
    {"tunnel info", event(TunnelInfo{.ifname = "tun0",
                                     .ipv4 = TunnelInfo::IPv4{"10.0.0.2", "255.255.255.0"},
                                     .ipv6 = TunnelInfo::IPv6{"fd00::2", std::nullopt},
                                     .dns = Strings{"10.0.0.53"},
                                     .domains = Strings{"corp.example"},
                                     .splitInclude = Strings{"10.0.0.0/8"},
                                     .mtu = 1300,
                                     .transport = TunnelInfo::Transport::dtls,
                                     .authExpiresAt = 1767225600}),
     R"({"auth_expires_at":1767225600,"dns":["10.0.0.53"],"domains":["corp.example"],"ifname":"tun0",)"
     R"("ipv4":{"address":"10.0.0.2","netmask":"255.255.255.0"},"ipv6":{"address":"fd00::2"},"mtu":1300,)"
     R"("split_include":["10.0.0.0/8"],"transport":"dtls","type":"tunnel_info","v":1})"},
    {"error", event(BridgeError{ConnectionStage::auth, ConnectionError::Code::authFailed, "wrong password"}),
     R"({"code":"auth_failed","message":"wrong password","stage":"auth","type":"error","v":1})"},
    {"error with only a code", event(BridgeError{std::nullopt, ConnectionError::Code::internal, std::nullopt}),
     R"({"code":"internal","type":"error","v":1})"},
    {"auth start with only what it needs", start(AuthStart{.vpnProtocol = VPNProtocol::gp, .server = "vpn.example.com"}),
     R"({"mode":"auth","protocol":"gp","server":"vpn.example.com","type":"start","v":1})"},
    {"auth start",
     start(AuthStart{VPNProtocol::fortinet, "https://vpn.example.com/remote", "alice", "portal", "Staff",
                     ReportedOS::linux64, LogLevel::debug}),
     R"({"authgroup":"Staff","log_level":"debug","mode":"auth","protocol":"fortinet","reported_os":"linux-64",)"
     R"("server":"https://vpn.example.com/remote","type":"start","usergroup":"portal","username":"alice","v":1})"},
    {"auth start reporting mac-intel",
     start(AuthStart{.vpnProtocol = VPNProtocol::gp, .server = "s", .reportedOS = ReportedOS::macIntel}),
     R"({"mode":"auth","protocol":"gp","reported_os":"mac-intel","server":"s","type":"start","v":1})"},
    {"connect start with only what it needs",
     start(ConnectStart{.vpnProtocol = VPNProtocol::anyconnect, .connectURL = url("https://vpn.example.com/"),
                        .cookie = "c", .serverCertPin = pin(), .vpncScript = "/s"}),
     R"({"connect_url":"https://vpn.example.com/","cookie":"c","mode":"connect","protocol":"anyconnect",)"
     R"("server_cert_pin":")" PIN R"(","type":"start","v":1,"vpnc_script":"/s"})"},
    {"connect start",
     start(ConnectStart{VPNProtocol::gp, url("https://vpn.example.com/ssl-vpn"), "authcookie=1", pin(),
                        ResolvePin{"vpn.example.com", "192.0.2.10"}, "/usr/libexec/tovik/vpnc-script",
                        ReportedOS::linux64, 1400, false, 30, LogLevel::info}),
     R"({"connect_url":"https://vpn.example.com/ssl-vpn","cookie":"authcookie=1","disable_udp":false,"log_level":"info",)"
     R"("mode":"connect","mtu":1400,"protocol":"gp","reconnect_timeout":30,"reported_os":"linux-64",)"
     R"("resolve":{"host":"vpn.example.com","ip":"192.0.2.10"},"server_cert_pin":")" PIN
     R"(","type":"start","v":1,"vpnc_script":"/usr/libexec/tovik/vpnc-script"})"},
    {"submitted answer",
     input(BridgeAnswer{"c1", BridgeAnswer::Action::submit,
                        std::map<std::string, SecretString>{{"username", "alice"}, {"password", "s3cret"}}}),
     R"({"action":"submit","id":"c1","type":"answer","v":1,"values":{"password":"s3cret","username":"alice"}})"},
    {"submitted answer without values", input(BridgeAnswer{"c1", BridgeAnswer::Action::submit}),
     R"({"action":"submit","id":"c1","type":"answer","v":1})"},
    {"cancel answer", input(BridgeAnswer{"c1", BridgeAnswer::Action::cancel}),
     R"({"action":"cancel","id":"c1","type":"answer","v":1})"},
    {"accepted certificate", input(BridgeAnswer{"c3", BridgeAnswer::Action::accept}),
     R"({"action":"accept","id":"c3","type":"answer","v":1})"},
    {"rejected certificate", input(BridgeAnswer{"c3", BridgeAnswer::Action::reject}),
     R"({"action":"reject","id":"c3","type":"answer","v":1})"},
    {"cancel", input(BridgeInput::Cancel{}), R"({"type":"cancel","v":1})"},
    {"reconnect", input(BridgeInput::Reconnect{}), R"({"type":"reconnect","v":1})"},
};

// Checks three things per case: the written text, reading the expected line, and reading what the
// writer really produced. EXPECT rather than ASSERT lets the loop go on, so one run shows every
// message type that differs.
TEST(BridgeMessageCodec, EveryMessageTypeHasItsExactLineAndReadsBack) {
  for (const auto& c : kLines) {
    // The writer ends the line with one line feed, which must be the only one. The log case with a
    // line feed in its message proves it: the feed comes out as the two characters \n, since a raw
    // one would cut the message in two for a reader that splits on line feeds.
    EXPECT_EQ(c.message.encodedLine(), c.line + "\n") << c.name;
    try {
      EXPECT_EQ(BridgeMessage::decode(c.line), c.message) << c.name;
      // Cuts off the final line feed by keeping as many bytes as the expected line has. For the
      // cancel line that is 23 of 24 bytes. If the writer's text ever differs from the expected
      // line, this still shows whether the reader understands it.
      EXPECT_EQ(BridgeMessage::decode(c.message.encodedLine().substr(0, c.line.size())), c.message) << c.name;
    } catch (const BridgeProtocolError& e) {
      // Without the catch, one refused line would end the test and hide the cases after it; here
      // it becomes a failure carrying the case name and the reason.
      ADD_FAILURE() << c.name << ": " << e.description();
    }
  }
}

// Covers only the reading direction, as the writer would give these messages a different text.
// Accepted are keys in any order, blanks around the object, 1.0 as version 1, null in place of an
// absent optional, and unknown keys whatever they hold, even a nested "v":2.
TEST(BridgeMessageCodec, ReaderIgnoresOrderUnknownKeysAndNulls) {
  // The order matters: the check after the loop takes the disable_udp case by its index 4, so new
  // cases go at the end. In the first case "stage" is a number, which no stage could be, yet it
  // passes because cancel has no such key and its value is not looked at.
  const LineCase cases[] = {
      {"cancel with keys of its own", input(BridgeInput::Cancel{}), R"({"v":1,"type":"cancel","reason":"x","stage":5})"},
      {"version written as 1.0", input(BridgeInput::Reconnect{}), R"( {"type":"reconnect","v":1.0} )"},
      {"null optional and unknown keys",
       event(BridgeLog{LogLevel::info, std::nullopt, "m"}),
       R"({"v":1,"type":"log","level":"info","code":null,"message":"m","extra":[1,{"v":2}]})"},
      {"select without options, rejected absent",
       challenge(FormChallenge{.id = "c2", .fields = {Field{"g", FieldType::select}}}),
       R"({"fields":[{"id":"g","type":"select","options":null}],"id":"c2","kind":"form","type":"challenge","v":1})"},
      {"disable_udp false is present",
       start(ConnectStart{.vpnProtocol = VPNProtocol::nc, .connectURL = url("https://a/"), .cookie = "c",
                          .serverCertPin = pin(), .resolve = std::nullopt, .vpncScript = "/s",
                          .disableUDP = false}),
       R"({"connect_url":"https://a/","cookie":"c","disable_udp":false,"mode":"connect","protocol":"nc",)"
       R"("server_cert_pin":")" PIN R"(","type":"start","v":1,"vpnc_script":"/s","resolve":null})"},
  };
  for (const auto& c : cases) {
    try {
      EXPECT_EQ(BridgeMessage::decode(c.line), c.message) << c.name;
    } catch (const BridgeProtocolError& e) {
      ADD_FAILURE() << c.name << ": " << e.description();
    }
  }
  // Undoes the layers that start() adds, from message to input to start to ConnectStart. Each
  // std::get throws if another alternative is held, so a line decoded as a different message fails
  // the test here as well.
  auto disable = std::get<ConnectStart>(
      std::get<BridgeStart>(std::get<BridgeInput>(BridgeMessage::decode(cases[4].line).value).value).value);
  // Compared as an optional because false and absent are different answers: a lost flag would be
  // nullopt, which is not equal to an optional holding false. Testing the optional itself as a
  // condition would only tell that a value is present.
  EXPECT_EQ(disable.disableUDP, std::optional<bool>(false));
}

using E = BridgeProtocolError;

// A line the decoder must refuse and the error it must give. What the text is compared with
// depends on the kind: the version number for an unsupported version, the error's text for an
// unknown type or an invalid message, and nothing for the remaining kinds, which must carry no
// text.
struct RefusedCase {
  const char* name;
  std::string line;
  E::Kind kind;
  std::string text;  // exact payload; for reader failures, a part the description must name
  // True demands the whole text instead of a part of it. The empty type needs this, because
  // searching for an empty string succeeds in any text and would prove nothing. The flag has no
  // effect on version, malformed JSON and UTF-8 cases.
  bool exact = false;
};

// Besides the kinds, the cases fix the order of the checks. UTF-8 comes first: a 0xFF byte wins
// over broken JSON and over version 2. Then comes the JSON syntax, then the version, then the
// type: version 2 with type "nonsense" is reported as an unsupported version. A change in this
// order shows up as a different kind.
TEST(BridgeMessageCodec, EveryWayALineIsRefused) {
  using namespace std::string_literals;
  using K = E::Kind;
  // A complete key and value without a comma, so it can stand last in an object; cases that use it
  // put their other keys before it.
  const std::string pinKey = R"("server_cert_pin":")" PIN R"(")";
  // An opened object that ends in a comma. A case adds the remaining keys and the closing brace,
  // leaving out or spoiling just the one it is about: adding connect_url, pinKey and a brace gives
  // a connect start that lacks only vpnc_script.
  const std::string connect = R"({"v":1,"type":"start","mode":"connect","protocol":"gp","cookie":"c",)";
  const RefusedCase cases[] = {
      {"version 2 and an unknown type", R"({"v":2,"type":"nonsense"})", K::unsupportedVersion, "2"},
      {"version 0", R"({"v":0,"type":"cancel"})", K::unsupportedVersion, "0"},
      {"negative version", R"({"type":"cancel","v":-1})", K::unsupportedVersion, "-1"},
      {"type in another letter case", R"({"v":1,"type":"Hello"})", K::unknownType, "Hello", true},
      {"case name instead of type name", R"({"v":1,"type":"tunnelInfo"})", K::unknownType, "tunnelInfo", true},
      {"empty type", R"({"v":1,"type":""})", K::unknownType, "", true},
      {"type with a blank", R"({"v":1,"type":"cancel "})", K::unknownType, "cancel ", true},
      {"no version", R"({"type":"cancel"})", K::invalidMessage, "\"v\""},
      {"version as a string", R"({"v":"1","type":"cancel"})", K::invalidMessage, "at v"},
      {"version null", R"({"v":null,"type":"cancel"})", K::invalidMessage, "at v"},
      {"fractional version", R"({"v":1.5,"type":"cancel"})", K::invalidMessage, "at v"},
      {"huge version", R"({"v":1e300,"type":"cancel"})", K::invalidMessage, "at v"},
      {"no type", R"({"v":1})", K::invalidMessage, "\"type\""},
      {"type a number", R"({"v":1,"type":8})", K::invalidMessage, "at type"},
      {"array", R"([{"v":1,"type":"cancel"}])", K::invalidMessage, "Dictionary"},
      {"string", R"("cancel")", K::invalidMessage, "Dictionary"},
      {"unknown stage", R"({"v":1,"type":"stage","stage":"routesDNS"})", K::invalidMessage, "at stage"},
      {"stage missing", R"({"v":1,"type":"stage"})", K::invalidMessage, "\"stage\""},
      {"hello without protocols", R"({"v":1,"type":"hello","mode":"auth","bridge_version":"1","engine_version":"2"})",
       K::invalidMessage, "protocols"},
      {"hello with an unknown mode",
       R"({"v":1,"type":"hello","mode":"debug","bridge_version":"1","engine_version":"2","protocols":[]})",
       K::invalidMessage, "at mode"},
      {"log with an unknown level", R"({"v":1,"type":"log","level":"notice","message":"m"})", K::invalidMessage,
       "at level"},
      {"log without message", R"({"v":1,"type":"log","level":"info"})", K::invalidMessage, "message"},
      {"error with an unknown code", R"({"v":1,"type":"error","code":"boom"})", K::invalidMessage, "at code"},
      {"error without code", R"({"v":1,"type":"error","stage":"tls"})", K::invalidMessage, "code"},
      {"result fingerprint without prefix",
       R"({"v":1,"type":"result","protocol":"gp","cookie":"c","connect_url":"https://a/","host":"a",)"
       R"("fingerprint":"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA="})",
       K::invalidMessage, "at fingerprint"},
      {"result resolve without ip",
       R"({"v":1,"type":"result","protocol":"gp","cookie":"c","connect_url":"https://a/","host":"a",)"
       R"("fingerprint":")" PIN R"(","resolve":{"host":"a"}})",
       K::invalidMessage, "at resolve.ip"},
      {"result connect_url not a URL",
       R"({"v":1,"type":"result","protocol":"gp","cookie":"c","connect_url":"https://a b/","host":"a",)"
       R"("fingerprint":")" PIN R"("})",
       K::invalidMessage, "at connect_url"},
      {"tunnel info with an unknown transport", R"({"v":1,"type":"tunnel_info","ifname":"t","transport":"udp"})",
       K::invalidMessage, "at transport"},
      {"form without fields", R"({"v":1,"type":"challenge","kind":"form","id":"c1"})", K::invalidMessage, "fields"},
      {"option without label",
       R"({"v":1,"type":"challenge","kind":"form","id":"c1","fields":[{"id":"g","type":"select","options":[{"value":"a"}]}]})",
       K::invalidMessage, "at fields[0].options[0].label"},
      {"field with an unknown type", R"({"v":1,"type":"challenge","kind":"form","id":"c1","fields":[{"id":"o","type":"otp"}]})",
       K::invalidMessage, "at fields[0].type"},
      {"certificate port as a string",
       R"({"v":1,"type":"challenge","kind":"server_cert","id":"c1","host":"h","port":"443","reason":"r",)"
       R"("fingerprint":")" PIN R"(","chain":[]})",
       K::invalidMessage, "at port"},
      {"certificate chain not base64",
       R"({"v":1,"type":"challenge","kind":"server_cert","id":"c1","host":"h","port":443,"reason":"r",)"
       R"("fingerprint":")" PIN R"(","chain":["AQID","not base64!"]})",
       K::invalidMessage, "at chain[1]"},
      {"connect start without vpnc_script", connect + R"("connect_url":"https://a/",)" + pinKey + "}",
       K::invalidMessage, "vpnc_script"},
      {"connect start with a bad pin",
       connect + R"("connect_url":"https://a/","vpnc_script":"/s","server_cert_pin":"pin-sha256:abc"})",
       K::invalidMessage, "at server_cert_pin"},
      {"connect start with a bad URL", connect + R"("connect_url":"vpn example","vpnc_script":"/s",)" + pinKey + "}",
       K::invalidMessage, "at connect_url"},
      {"start with an unknown reported OS",
       R"({"v":1,"type":"start","mode":"auth","protocol":"gp","server":"s","reported_os":"macos"})",
       K::invalidMessage, "at reported_os"},
      {"start with an unknown protocol", R"({"v":1,"type":"start","mode":"auth","protocol":"openvpn","server":"s"})",
       K::invalidMessage, "at protocol"},
      {"start without mode", R"({"v":1,"type":"start","protocol":"gp","server":"s"})", K::invalidMessage, "mode"},
      {"answer with an unknown action", R"({"v":1,"type":"answer","id":"c1","action":"accepted"})", K::invalidMessage,
       "at action"},
      {"answer value not a string", R"({"v":1,"type":"answer","id":"c1","action":"submit","values":{"a":1}})",
       K::invalidMessage, "at values.a"},
      {"start in version mode", R"({"v":1,"type":"start","mode":"version"})", K::invalidMessage,
       "unknown start mode version", true},
      {"challenge of an unknown kind", R"({"v":1,"type":"challenge","kind":"saml","id":"c1"})", K::invalidMessage,
       "unknown challenge kind saml", true},
      {"challenge kind holding an escape sequence", R"({"v":1,"type":"challenge","kind":"x\u001b[2J\n"})",
       K::invalidMessage, "unknown challenge kind x\x1b[2J\n", true},
      {"empty line", "", K::malformedJSON, ""},
      {"lone opening brace", "{", K::malformedJSON, ""},
      {"text after the object", R"({"v":1,"type":"cancel"} x)", K::malformedJSON, ""},
      {"trailing comma", R"({"v":1,"type":"cancel",})", K::malformedJSON, ""},
      {"two objects", R"({"v":1,"type":"cancel"}{"v":1,"type":"cancel"})", K::malformedJSON, ""},
      {"raw control character in a string", "{\"v\":1,\"type\":\"can\tcel\"}", K::malformedJSON, ""},
      {"NUL byte after the object", "{\"v\":1,\"type\":\"cancel\"}\0{"s, K::malformedJSON, ""},
      {"NUL byte inside a string", "{\"v\":1,\"type\":\"cancel\0\"}"s, K::malformedJSON, ""},
      {"lone surrogate escape", R"({"v":1,"type":"log","level":"info","message":"\ud800"})", K::malformedJSON, ""},
      {"lone 0xFF in a string", "{\"v\":1,\"type\":\"log\",\"level\":\"info\",\"message\":\"\xff\"}", K::invalidUTF8,
       ""},
      {"0xFF and not JSON", "\xff{", K::invalidUTF8, ""},
      {"0xFF with version 2", "{\"v\":2,\"type\":\"\xff\"}", K::invalidUTF8, ""},
      {"overlong slash", "{\"v\":1,\"type\":\"\xc0\xaf\"}", K::invalidUTF8, ""},
      {"encoded surrogate", "{\"v\":1,\"type\":\"\xed\xa0\x80\"}", K::invalidUTF8, ""},
      {"cut multi-byte character", "{\"v\":1,\"type\":\"caf\xc3", K::invalidUTF8, ""},
  };
  // Only a BridgeProtocolError is caught. An exception of an unrelated type leaves the loop and
  // fails the test without running the later cases, so the decoder has to turn reader failures
  // into its own error type.
  for (const auto& c : cases) {
    try {
      BridgeMessage::decode(c.line);
      // Reached only when decode returned, which means that the line was accepted; the decoded
      // message itself is of no interest.
      ADD_FAILURE() << c.name << ": decoded";
    } catch (const E& e) {
      // A wrong kind does not stop the case: the payload check below still runs, and the
      // description in the failure tells which error came instead.
      EXPECT_EQ(e.kind(), c.kind) << c.name << ": " << e.description();
      // Chooses by the expected kind, not the one received, so each case is held to the payload
      // that its own row describes.
      switch (c.kind) {
        case K::unsupportedVersion:
          // Compared as decimal text so that the same string member serves every kind; a version
          // of -1 must give "-1".
          EXPECT_EQ(std::to_string(e.version()), c.text) << c.name;
          break;
        case K::unknownType:
        case K::invalidMessage:
          // Exact rows pin text that comes back whole, such as the type "cancel " with its blank
          // or "unknown start mode version". The others are failures inside a record, where only
          // the part that locates the fault is fixed, such as "at fields[0].type", and the wording
          // around it may change.
          if (c.exact)
            EXPECT_EQ(e.text(), c.text) << c.name;
          else
            EXPECT_NE(e.text().find(c.text), std::string::npos) << c.name << ": " << e.description();
          break;
        default:
          // Malformed JSON and invalid UTF-8 come without any text, so the empty string in those
          // rows is a filler that is not compared.
          EXPECT_EQ(e.text(), "") << c.name;
      }
      // Whatever the peer sent, the textual form stays one printable line.
      for (unsigned char ch : e.description()) EXPECT_GE(ch, 0x20) << c.name << ": " << e.description();
    }
  }
}

// The record readers can also be used without BridgeMessage::decode. An unknown mode or kind must
// then still arrive as a BridgeProtocolError, and not be turned into a JSONError on its way
// through the general reader.
TEST(BridgeMessageCodec, ProtocolErrorsPassUnchangedThroughAnyTovikJSONReader) {
  EXPECT_THROW(TovikJSON::decode<BridgeStart>(R"({"mode":"version"})"), BridgeProtocolError);
  EXPECT_THROW(TovikJSON::decode<BridgeChallenge>(R"({"kind":"x"})"), BridgeProtocolError);
  // A missing key stays a JSONError on this path, here "fields" of a form. BridgeMessage::decode
  // reports the same gap as an invalidMessage, as the case "form without fields" above expects.
  EXPECT_THROW(TovikJSON::decode<BridgeChallenge>(R"({"kind":"form","id":"c1"})"), JSONError);
  // A whole message can be read through the general reader too, with the same result as a line
  // that went through BridgeMessage::decode.
  auto message = TovikJSON::decode<BridgeMessage>(R"({"type":"stage","v":1,"stage":"tls"})");
  EXPECT_EQ(message, event(ConnectionStage::tls));
}

// The stage, the code and the message must all carry over, so that a failure reported by a bridge
// reads the same as a ConnectionError built directly from those three values.
TEST(BridgeMessageCodec, BridgeErrorBecomesTheSameConnectionError) {
  BridgeError error{ConnectionStage::tls, ConnectionError::Code::certRejected, "untrusted"};
  EXPECT_EQ(error.connectionError(), ConnectionError(ConnectionStage::tls, ConnectionError::Code::certRejected,
                                                     std::string("untrusted")));
}

}  // namespace
}  // namespace tovik
