/*
 * Checks the wire form of the messages that start, follow and answer a tunnel. The first test
 * reads each body inside the XPCPayload envelope, writes it back and expects identical text, which
 * covers reading and writing at once. The second covers what a round trip cannot: input that is
 * accepted but written differently, such as lower-case identifiers or unknown keys, and input that
 * must be refused with a given error.
 */
#include <gtest/gtest.h>

#include <functional>

#include "helper-protocol/HelperReplies.hpp"
#include "helper-protocol/TunnelEvent.hpp"
#include "helper-protocol/TunnelStartRequest.hpp"
#include "helper-protocol/TunnelStatus.hpp"
#include "helper-protocol/XPCPayload.hpp"

namespace tovik {
namespace {

// Upper case matters: identifiers are written in upper case, so a lower-case one would be read but
// would not come back unchanged in the round trips.
constexpr const char* kSession = "E621E1F8-C36C-495A-93FC-0C247A3E6E5F";
constexpr const char* kPin = "pin-sha256:AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=";

// Reads the body as T and writes it back: the envelope's text must come out
// unchanged (sorted keys, slashes escaped, dates as reference seconds).
template <class T>
std::function<std::string(const std::string&)> through() {
  // T appears only as the template argument, and the returned std::function hides it, so one table
  // can hold a converter for each message type. A refused body leaves here as an exception, which
  // the loop reports.
  return [](const std::string& bytes) { return XPCPayload::encode(XPCPayload::decode<T>(bytes)); };
}

// The key order and the lack of blanks match what XPCPayload::encode() writes; the round trips
// compare against this text byte for byte.
std::string envelope(const std::string& body) { return R"({"body":)" + body + R"(,"v":1})"; }

// Optional fields that are not set must leave their keys out, as in the status before the tunnel.
// The largest after value, 9223372036854775807, survives only as a 64-bit integer, since a double
// would round it to 9223372036854775808. The times 60.5 and -0.25 are exact in binary, so their
// digits come back unchanged.
TEST(TunnelMessages, EveryMessageKeepsItsJSONForm) {
  // The quotes are part of the value, so the bodies below can join it in directly after a colon.
  const std::string session = std::string("\"") + kSession + "\"";
  const std::string openconnect = std::string(R"({"openconnect":{"connect_url":"https:\/\/vpn.example\/","cookie":"c",)") +
                                  R"("fingerprint":")" + kPin + R"(","host":"vpn.example","protocol":"gp"}})";
  struct Case {
    const char* name;
    std::function<std::string(const std::string&)> roundTrip;
    // Keys must stand in sorted order at each level, because the encoder sorts them and the
    // comparison is textual.
    std::string body;
  } cases[] = {
      {"start request without MTU and profile", through<TunnelStartRequest>(),
       R"({"credentials":)" + openconnect + R"(,"disable_udp":false,"log_level":"info","session_id":)" + session + "}"},
      {"start request with both", through<TunnelStartRequest>(),
       R"({"credentials":)" + openconnect + R"(,"disable_udp":true,"log_level":"trace","mtu":1400,"profile_id":)" +
           session + R"(,"session_id":)" + session + "}"},
      {"reference", through<TunnelReference>(), R"({"session_id":)" + session + "}"},
      {"subscription asking for no backlog", through<EventSubscription>(), R"({"after":9223372036854775807})"},
      {"status", through<TunnelStatus>(),
       R"({"connected_at":60.5,"last_event":7,"profile_id":)" + session + R"(,"session_id":)" + session +
           R"(,"stage":"connected","tunnel":{"ifname":"tun0","mtu":1400}})"},
      {"status before the tunnel", through<TunnelStatus>(),
       R"({"last_event":0,"session_id":)" + session + R"(,"stage":"routes_dns"})"},
      {"stage event", through<TunnelEvent>(), R"({"kind":{"stage":{"_0":"tls"}},"seq":1,"session_id":)" + session + "}"},
      {"tunnel event", through<TunnelEvent>(),
       R"({"kind":{"tunnelInfo":{"_0":{"ifname":"tun0"}}},"seq":2,"session_id":)" + session + "}"},
      {"log event with its time in reference seconds", through<TunnelEvent>(),
       R"({"kind":{"log":{"_0":{"level":"warning","message":"a\/b","source":"engine","time":-0.25}}},"seq":3,"session_id":)" +
           session + "}"},
      {"challenge event", through<TunnelEvent>(),
       R"({"kind":{"challenge":{"_0":{"echo":false,"id":"q1","kind":"one_time_code","text":"Code?"}}},"seq":4,"session_id":)" +
           session + "}"},
      {"end without error", through<TunnelEvent>(), R"({"kind":{"ended":{}},"seq":5,"session_id":)" + session + "}"},
      {"end with an error", through<TunnelEvent>(),
       R"({"kind":{"ended":{"_0":{"code":"auth_failed","stage":"auth"}}},"seq":6,"session_id":)" + session + "}"},
      {"answer", through<TunnelChallengeAnswer>(),
       R"({"challenge_id":"q1","response":"123456","session_id":)" + session + "}"},
      {"cancelled answer", through<TunnelChallengeAnswer>(), R"({"challenge_id":"q1","session_id":)" + session + "}"},
      {"backlog", through<HelperResponse<std::vector<TunnelEvent>>>(),
       R"({"success":{"_0":[{"kind":{"stage":{"_0":"auth"}},"seq":9,"session_id":)" + session + "}]}}"},
      {"no current tunnel", through<HelperResponse<std::optional<TunnelStatus>>>(), R"({"success":{"_0":null}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      EXPECT_EQ(c.roundTrip(envelope(c.body)), envelope(c.body));
    } catch (const std::exception& e) {
      // Catching here keeps one refused body from ending the test before the later rows have run.
      ADD_FAILURE() << e.what();
    }
  }
}

// In the row with two cases the log payload is empty as well, yet the key count is the error
// reported, so the count is checked before the payloads. The key tunnel_info is not a known case,
// which leaves zero keys and gives the same error.
TEST(TunnelMessages, ReadWhatTheyShouldAndNothingElse) {
  auto body = [](const std::string& kind) {
    return envelope(R"({"kind":)" + kind + R"(,"seq":1,"session_id":"e621e1f8-c36c-495a-93fc-0c247a3e6e5f"})");
  };
  struct Case {
    const char* name;
    std::string bytes;
    std::optional<TunnelEvent::Kind> expected;  // none: refused
    // The default lets accepted rows leave the error out.
    std::string error = {};
  } cases[] = {
      {"an unknown key beside the case", body(R"({"stage":{"_0":"tls"},"extra":1})"), ConnectionStage::tls},
      {"an end with null", body(R"({"ended":{"_0":null}})"), TunnelEvent::Ended{}},
      {"two cases", body(R"({"stage":{"_0":"tls"},"log":{"_0":{}}})"), std::nullopt,
       "Invalid number of keys found, expected one."},
      {"the bridge's snake-case key", body(R"({"tunnel_info":{"_0":{"ifname":"tun0"}}})"), std::nullopt,
       "Invalid number of keys found, expected one."},
      {"a stage without _0", body(R"({"stage":{}})"), std::nullopt, "No value associated with key \"_0\"."},
      {"a challenge of an unknown kind", body(R"({"challenge":{"_0":{"echo":true,"id":"q","kind":"password"}}})"),
       std::nullopt, "Cannot initialize Kind from invalid String value password"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      auto event = XPCPayload::decode<TunnelEvent>(c.bytes);
      // Must come before *c.expected is read below. ASSERT_TRUE returns from the whole test, so a
      // wrongly accepted row also skips the rows and checks after it.
      ASSERT_TRUE(c.expected.has_value()) << "read";
      EXPECT_EQ(event.kind, *c.expected);
      EXPECT_EQ(event.sessionID.uuidString(), kSession) << "lower-case identifiers read";
    } catch (const JSONError& e) {
      // For a row that should have been read, this prints why it was refused.
      EXPECT_FALSE(c.expected.has_value()) << e.what();
      EXPECT_EQ(e.debugDescription(), c.error);
    }
  }

  // text is missing here and reads as nullopt; echo, id and kind are given.
  auto challenge = TovikJSON::decode<TunnelChallenge>(R"({"echo":true,"id":"q","kind":"one_time_code"})");
  EXPECT_EQ(challenge, (TunnelChallenge{"q", TunnelChallenge::Kind::oneTimeCode, std::nullopt, true}));
  // An answer without a response is how a cancelled challenge is sent, so the absence must survive
  // reading and not become empty text.
  auto answer = XPCPayload::decode<TunnelChallengeAnswer>(envelope(R"({"challenge_id":"q","session_id":")" +
                                                                    std::string(kSession) + "\"}"));
  EXPECT_FALSE(answer.response.has_value());
  // connected_at, profile_id and tunnel are missing too, but the round trip of the status before
  // the tunnel shows that those may be absent.
  EXPECT_THROW(XPCPayload::decode<TunnelStatus>(envelope(R"({"session_id":")" + std::string(kSession) +
                                                         R"(","stage":"tls"})")),
               JSONError)
      << "last_event is required";
  EXPECT_EQ(XPCPayload::encode(TunnelReference{*UUID::fromString(kSession)}),
            R"({"body":{"session_id":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F"},"v":1})");
  // The envelope's keys may come in any order, and an unknown one beside v and body is ignored.
  auto extra = XPCPayload::decode<TunnelReference>(
      R"({"v":1,"other":true,"body":{"session_id":"e621e1f8-c36c-495a-93fc-0c247a3e6e5f"}})");
  EXPECT_EQ(extra.sessionID, *UUID::fromString(kSession));
}

}  // namespace
}  // namespace tovik
