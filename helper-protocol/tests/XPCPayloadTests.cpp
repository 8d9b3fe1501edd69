/*
 * Checks the versioned JSON envelope that XPCPayload puts around a body. Exact comparisons fix the
 * text that encode writes, and decode is then given good and bad envelopes to see which error
 * comes out. Stamp is a small body with a date and a URL, written and read by the two functions
 * beside it, while HelperHello and HelperResponse are bodies from the helper's replies. A version
 * number that is not supported is expected as a PayloadError, whereas malformed or incomplete
 * input is expected as a JSONError with a kind and a path.
 */
#include <gtest/gtest.h>

#include "helper-protocol/HelperReplies.hpp"
#include "helper-protocol/XPCPayload.hpp"

namespace tovik {

// A record with a date and a text, to see the envelope's writer settings.
struct Stamp {
  Date at;
  std::string url;
  friend bool operator==(const Stamp&, const Stamp&) = default;
};
void to_json(Json& j, const Stamp& s) {
  j = Json::object();
  js::put(j, "at", s.at);
  js::put(j, "url", s.url);
}
void from_json(const Json& j, Stamp& s) {
  s.at = js::required<Date>(j, "at");
  s.url = js::required<std::string>(j, "url");
}

namespace {

// Takes milliseconds so that a case can ask for a fraction or for a moment before the reference
// date: one minute is written as 60, and -1500 ms as -1.5.
Date referencePlus(std::chrono::milliseconds offset) {
  return Date(std::chrono::seconds(978307200)) + offset;  // 2001-01-01T00:00:00Z
}

TEST(XPCPayload, WritesSortedCompactWithSlashesEscapedAndReferenceDates) {
  struct Case {
    const char* name;
    std::string written;
    std::string expected;
  } cases[] = {
      {"a Boolean success", XPCPayload::encode(HelperResponse<bool>::success(true)),
       R"({"body":{"success":{"_0":true}},"v":1})"},
      {"a whole-second date as a whole number, a URL with its slashes escaped",
       XPCPayload::encode(Stamp{referencePlus(std::chrono::minutes(1)), "https://gw.example/a"}),
       R"({"body":{"at":60,"url":"https:\/\/gw.example\/a"},"v":1})"},
      {"a date with a fraction, before the reference date",
       XPCPayload::encode(Stamp{referencePlus(std::chrono::milliseconds(-1500)), ""}),
       R"({"body":{"at":-1.5,"url":""},"v":1})"},
      {"an absent optional is left out", XPCPayload::encode(HelperHello{"1.0", "ab", std::nullopt}),
       R"({"body":{"build_id":"ab","helper_version":"1.0"},"v":1})"},
  };
  // The text is compared byte for byte, so a change in key order, spacing or escaping fails here
  // even if the JSON still means the same.
  for (const auto& c : cases) EXPECT_EQ(c.written, c.expected) << c.name;

  Stamp stamp{referencePlus(std::chrono::minutes(1)), "https://gw.example/a"};
  EXPECT_EQ(XPCPayload::decode<Stamp>(XPCPayload::encode(stamp)), stamp);
}

TEST(XPCPayload, ChecksTheVersionBeforeTheBody) {
  // The first body lacks the members HelperHello requires and the second has no body at all. A
  // decoder that looked at the body first would throw a JSONError, which is not caught here and
  // fails the test.
  for (const char* bytes : {R"({"v":2,"body":{}})", R"({"v":2})"}) {
    SCOPED_TRACE(bytes);
    try {
      XPCPayload::decode<HelperHello>(bytes);
      ADD_FAILURE() << "read";
    } catch (const XPCPayload::PayloadError& e) {
      EXPECT_EQ(e, XPCPayload::PayloadError::unsupportedVersion(2));
      EXPECT_STREQ(e.what(), "unsupportedVersion(2)");
    }
  }
}

TEST(XPCPayload, PassesTheReadersErrorsOn) {
  using K = JSONError::Kind;
  struct Case {
    const char* name;
    std::string bytes;
    K kind;
    // The dotted route to the value at fault, empty when the text as a whole or its top level is
    // wrong.
    std::string path;
  } cases[] = {
      {"empty data", "", K::dataCorrupted, ""},
      {"not JSON", "{", K::dataCorrupted, ""},
      {"not an object", "[1]", K::typeMismatch, ""},
      {"a body but no version", R"({"body":{"helper_version":"1","build_id":"x"}})", K::keyNotFound, "v"},
      {"a version that is text", R"({"v":"1","body":{}})", K::typeMismatch, "v"},
      {"a version with a fraction", R"({"v":1.5,"body":{}})", K::dataCorrupted, "v"},
      {"no body", R"({"v":1})", K::keyNotFound, "body"},
      {"a body of the wrong shape", R"({"v":1,"body":{"helper_version":"1"}})", K::keyNotFound, "body.build_id"},
      {"a body as a string", R"({"v":1,"body":"{}"})", K::typeMismatch, "body"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      XPCPayload::decode<HelperHello>(c.bytes);
      ADD_FAILURE() << "read";
    } catch (const JSONError& e) {
      EXPECT_EQ(e.kind(), c.kind) << e.what();
      EXPECT_EQ(e.codingPath(), c.path);
    }
  }
  EXPECT_EQ(XPCPayload::decode<HelperHello>(R"({"v":1.0,"extra":[],"body":{"helper_version":"1","build_id":"x"}})"),
            (HelperHello{"1", "x", std::nullopt}))
      << "unknown keys are ignored; a whole 1.0 is the version 1";
}

}  // namespace
}  // namespace tovik
