// The writer's and reader's settings: key order, slashes, numbers, dates.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "core/model/Secrets.hpp"
#include "core/json/TovikJSON.hpp"

namespace tovik {
namespace {

// Plain chrono arithmetic on UTC fields, so a changed TZ cannot shift the expected values. The sum
// counts in milliseconds; the cast brings it to Date's own tick.
Date at(int y, unsigned mo, unsigned d, int h, int mi, int s, int ms) {
  using namespace std::chrono;
  return time_point_cast<Date::duration>(sys_days{year{y} / month{mo} / day{d}} + hours{h} + minutes{mi} + seconds{s} +
                                         milliseconds{ms});
}

TEST(TovikJSONWriter, SortsKeysKeepsSlashesAndWritesWholeNumbersPlainly) {
  // The keys go in as b, a, n, f; 60.0 is held as a double yet must come out as 60, while 0.5
  // keeps its fraction.
  Json j = {{"b", 1}, {"a", "x/y"}, {"n", 60.0}, {"f", 0.5}};
  EXPECT_EQ(TovikJSON::encode(j), R"({"a":"x/y","b":1,"f":0.5,"n":60})");
}

TEST(TovikJSONWriter, RefusesWhatJSONCannotHold) {
  Json nan = std::nan("");
  EXPECT_THROW(TovikJSON::encode(nan), JSONError);
  // Neither 0xff nor 0xfe can occur in UTF-8, so this string has no JSON form.
  Json broken = std::string("\xff\xfe");
  try {
    TovikJSON::encode(broken);
    FAIL();
  } catch (const JSONError& e) {
    EXPECT_EQ(e.kind(), JSONError::Kind::invalidValue);
  }
}

TEST(TovikJSONReader, InvalidTextIsDataCorrupted) {
  using namespace std::string_view_literals;
  // The sv suffix keeps the full length. As a C string, the fifth text would end at its zero byte
  // and leave the valid {"a":1}.
  for (std::string_view text :
       {""sv, "{"sv, "{\"a\":1} x"sv, "\"\xff\""sv, "{\"a\":1}\0junk"sv, "{\"a\":\"b\0c\"}"sv}) {
    try {
      TovikJSON::parse(text);
      ADD_FAILURE() << "accepted: " << text.size() << " bytes";
    } catch (const JSONError& e) {
      EXPECT_EQ(e.kind(), JSONError::Kind::dataCorrupted);
    }
  }
}

TEST(TovikJSONDates, WritesMillisecondsInUTCWhateverTheZone) {
  // A writer using local time would print 13:35 instead of 08:05 for Asia/Kolkata.
  for (const char* zone : {"UTC", "Asia/Kolkata", "America/St_Johns", "Pacific/Kiritimati"}) {
    setenv("TZ", zone, 1);
    tzset();
    EXPECT_EQ(TovikJSON::encode(Json(at(2025, 1, 31, 8, 5, 9, 42))), "\"2025-01-31T08:05:09.042Z\"") << zone;
  }
  // TZ belongs to the whole process: without this, later tests would run in the last zone of the
  // list.
  unsetenv("TZ");
  tzset();
}

TEST(TovikJSONDates, CutsToTheMillisecondAtEdges) {
  using namespace std::chrono;
  // Rounding the first case would carry it into 2025. The last lies 500 ms before the epoch, so
  // its count is negative while its printed fraction must still be .500.
  const std::pair<Date, const char*> cases[] = {
      {at(2024, 12, 31, 23, 59, 59, 999) + microseconds{999}, "2024-12-31T23:59:59.999Z"},
      {at(2025, 1, 1, 0, 0, 0, 0), "2025-01-01T00:00:00.000Z"},
      {at(2024, 2, 29, 12, 0, 0, 1), "2024-02-29T12:00:00.001Z"},
      {at(1969, 12, 31, 23, 59, 59, 500), "1969-12-31T23:59:59.500Z"},
  };
  for (const auto& [date, text] : cases) {
    EXPECT_EQ(TovikJSON::formatDate(date), text);
    // The text holds no microseconds, so the date is cut before comparing. The cast cuts toward
    // zero, which is upward before 1970; a case there with microseconds would not match a writer
    // that cuts downward.
    EXPECT_EQ(TovikJSON::parseDate(text), time_point_cast<milliseconds>(date));
  }
}

TEST(TovikJSONDates, ReadsBothFormsAndRefusesOthers) {
  EXPECT_EQ(TovikJSON::encode(TovikJSON::decode<Date>("\"2025-01-31T08:05:09.042Z\"")), "\"2025-01-31T08:05:09.042Z\"");
  EXPECT_EQ(TovikJSON::encode(TovikJSON::decode<Date>("\"2025-01-31T08:05:09Z\"")), "\"2025-01-31T08:05:09.000Z\"");
  // The last whole millisecond that a signed 64-bit count of nanoseconds since 1970 can hold; the
  // refused .855 below is the next one.
  EXPECT_EQ(TovikJSON::encode(TovikJSON::decode<Date>("\"2262-04-11T23:47:16.854Z\"")), "\"2262-04-11T23:47:16.854Z\"");
  struct Case {
    const char* json;
    JSONError::Kind kind;
    // Null leaves the message unchecked.
    const char* description;
  };
  const Case cases[] = {
      {"\"2025-01-31 08:05:09Z\"", JSONError::Kind::dataCorrupted, "not an RFC 3339 date-time: 2025-01-31 08:05:09Z"},
      {"\"\"", JSONError::Kind::dataCorrupted, "not an RFC 3339 date-time: "},
      {"\"2025-02-30T08:05:09Z\"", JSONError::Kind::dataCorrupted, "not an RFC 3339 date-time: 2025-02-30T08:05:09Z"},
      // Beyond what a Date holds (1677 to 2262), not a wrapped-around instant.
      {"\"9999-12-31T23:59:59.999Z\"", JSONError::Kind::dataCorrupted, "not an RFC 3339 date-time: 9999-12-31T23:59:59.999Z"},
      {"\"2262-04-11T23:47:16.855Z\"", JSONError::Kind::dataCorrupted, "not an RFC 3339 date-time: 2262-04-11T23:47:16.855Z"},
      {"\"1600-01-01T00:00:00Z\"", JSONError::Kind::dataCorrupted, "not an RFC 3339 date-time: 1600-01-01T00:00:00Z"},
      {"1738310709", JSONError::Kind::typeMismatch, nullptr},
  };
  for (const auto& c : cases) {
    try {
      TovikJSON::decode<Date>(c.json);
      ADD_FAILURE() << c.json;
    } catch (const JSONError& e) {
      EXPECT_EQ(e.kind(), c.kind) << c.json;
      if (c.description) {
        EXPECT_EQ(e.debugDescription(), c.description);
      }
    }
  }
}

TEST(TovikJSONDates, OtherStrategiesApplyOnlyInTheirScope) {
  Date d = at(2001, 1, 1, 0, 1, 0, 500);
  {
    DateStrategyScope scope(DateStrategy::secondsSinceReferenceDate);
    // The reference date is the start of 2001 in UTC, so one minute and 500 ms give 60.5, which a
    // double holds exactly.
    EXPECT_EQ(encodeDate(d), Json(60.5));
    EXPECT_EQ(decodeDate(Json(60.5)), d);
    // 8.3e9 seconds fit in 64-bit nanoseconds by themselves and overflow only once the 978307200
    // seconds from 1970 to 2001 are added; the other two are too large already.
    for (double beyond : {1e10, -1.1e10, 8.3e9}) EXPECT_THROW(decodeDate(Json(beyond)), JSONError) << beyond;
  }
  {
    DateStrategyScope scope(DateStrategy::iso8601Seconds);
    EXPECT_EQ(encodeDate(d), Json("2001-01-01T00:01:00Z"));
  }
  // Both scopes have ended, so the default form with milliseconds is back.
  EXPECT_EQ(encodeDate(d), Json("2001-01-01T00:01:00.500Z"));
}

struct Login {
  std::string user;
  SecretString password;
  std::optional<int> port;
};
void to_json(Json& j, const Login& l) {
  j = Json::object();
  js::put(j, "user", l.user);
  js::put(j, "password", l.password);
  js::put(j, "port", l.port);
}
void from_json(const Json& j, Login& l) {
  l.user = js::required<std::string>(j, "user");
  l.password = js::required<SecretString>(j, "password");
  l.port = js::optional<int>(j, "port");
}

TEST(TovikJSONFields, TypeRulesAndPathsOfFailures) {
  // 443.0 is accepted as an int because it is whole; 443.5 and the string "443" below are refused,
  // not converted.
  auto l = TovikJSON::decode<Login>(R"({"user":"a","password":"pw","port":443.0})");
  EXPECT_EQ(l.port, 443);
  EXPECT_EQ(TovikJSON::encode(l), R"({"password":"pw","port":443,"user":"a"})");
  EXPECT_THROW(TovikJSON::decode<Login>(R"({"user":"a","password":"pw","port":443.5})"), JSONError);
  EXPECT_THROW(TovikJSON::decode<Login>(R"({"user":"a","password":"pw","port":"443"})"), JSONError);
  EXPECT_THROW(TovikJSON::decode<Login>(R"({"user":1,"password":"pw"})"), JSONError);
  try {
    // The first element decodes without a port, so the failure must be reported at index 1,
    // counted from zero, with the member's name.
    TovikJSON::decode<std::vector<Login>>(R"([{"user":"a","password":"p"},{"user":"b","password":2}])");
    FAIL();
  } catch (const JSONError& e) {
    EXPECT_EQ(e.codingPath(), "[1].password");
    EXPECT_EQ(e.kind(), JSONError::Kind::typeMismatch);
  }
}

}  // namespace
}  // namespace tovik
