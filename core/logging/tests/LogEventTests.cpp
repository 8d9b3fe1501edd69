// The log record's JSON form and its one masking operation.
#include <gtest/gtest.h>

#include "core/logging/LogEvent.hpp"

namespace tovik {
namespace {

LogEvent bare() {
  LogEvent e;
  e.time = TovikJSON::parseDate("2025-03-04T05:06:07.089Z").value();
  e.level = LogLevel::warning;
  e.source = LogEvent::Source::bridge;
  e.message = "hello";
  return e;
}

TEST(LogEvent, BareEventHasExactlyTheFourRequiredKeysInSortedOrder) {
  EXPECT_EQ(TovikJSON::encode(bare()),
            R"({"level":"warning","message":"hello","source":"bridge","time":"2025-03-04T05:06:07.089Z"})");
}

TEST(LogEvent, FullEventRoundTripsWithUpperCaseIdentifiers) {
  LogEvent e = bare();
  e.session = UUID::fromString("e621e1f8-c36c-495a-93fc-0c247a3e6e5f");
  e.profile = UUID::random();
  e.engine = EngineKind::openvpn;
  e.stage = ConnectionStage::routesDNS;
  e.code = "dns_applied";
  std::string line = TovikJSON::encode(e);
  EXPECT_NE(line.find(R"("session":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F")"), std::string::npos);
  EXPECT_NE(line.find(R"("stage":"routes_dns")"), std::string::npos);
  EXPECT_EQ(line.find("\"code\""), 1u);  // sorted: code comes first
  EXPECT_EQ(TovikJSON::decode<LogEvent>(line), e);
}

TEST(LogEvent, DecodingRefusesWhatALogReaderMustSkip) {
  const std::pair<const char*, JSONError::Kind> cases[] = {
      {R"({"level":"info","message":"m","source":"daemon","time":"2025-03-04T05:06:07.089Z"})",
       JSONError::Kind::dataCorrupted},
      {R"({"level":"loud","message":"m","source":"app","time":"2025-03-04T05:06:07.089Z"})",
       JSONError::Kind::dataCorrupted},
      {R"({"level":"info","message":"m","source":"app","stage":"x","time":"2025-03-04T05:06:07.089Z"})",
       JSONError::Kind::dataCorrupted},
      {R"({"level":"info","message":"m","source":"app","session":"nope","time":"2025-03-04T05:06:07.089Z"})",
       JSONError::Kind::dataCorrupted},
      {R"({"level":"info","source":"app","time":"2025-03-04T05:06:07.089Z"})", JSONError::Kind::keyNotFound},
      {R"({"level":"info","message":null,"source":"app","time":"2025-03-04T05:06:07.089Z"})",
       JSONError::Kind::valueNotFound},
  };
  for (const auto& [line, kind] : cases) {
    try {
      TovikJSON::decode<LogEvent>(line);
      ADD_FAILURE() << line;
    } catch (const JSONError& e) {
      EXPECT_EQ(e.kind(), kind) << line;
    }
  }
}

TEST(LogEvent, UnknownKeysAndNullOptionalsAreIgnored) {
  auto e = TovikJSON::decode<LogEvent>(
      R"({"extra":1,"engine":null,"level":"warning","message":"hello","source":"bridge","time":"2025-03-04T05:06:07.089Z"})");
  EXPECT_EQ(e, bare());
}

TEST(LogEvent, RedactedMasksOnlyTheMessage) {
  LogEvent e = bare();
  e.code = "password=abc";
  e.message = "login password=abc";
  LogEvent masked = e.redacted(Redactor::defaultRedactor());
  EXPECT_EQ(masked.message, "login password=<redacted>");
  EXPECT_EQ(masked.code, e.code);
  EXPECT_EQ(masked.time, e.time);
  EXPECT_EQ(e.redacted(Redactor()), e);
}

}  // namespace
}  // namespace tovik
