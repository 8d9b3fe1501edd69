/*
 * Checks the JSON text and the reading rules of the helper's answers: HelperHello, EngineInfo and
 * HelperResponse, which holds either a success value or a HelperFailure under the key _0. Tables
 * of rows drive the writing and reading checks, each with one loop that names the failing row. The
 * other tests follow a failure out of get() and check that HelperHello keeps an absent flag
 * absent. Where XPCPayload is used, the same text sits in an envelope with the keys body and v.
 */
#include <gtest/gtest.h>

#include "helper-protocol/HelperReplies.hpp"
#include "helper-protocol/XPCPayload.hpp"

namespace tovik {
namespace {

TEST(HelperReplies, WriteTheirKeys) {
  struct Case {
    const char* name;
    // Each typed reply becomes Json while the table is built, which lets rows of different types
    // share one array and one loop.
    Json written;
    const char* expected;
  } cases[] = {
      {"hello", HelperHello{"1.2", "00ff", false}, R"({"build_id":"00ff","helper_version":"1.2","tunnel_running":false})"},
      {"hello without the flag", HelperHello{"unknown", "unknown", std::nullopt},
       R"({"build_id":"unknown","helper_version":"unknown"})"},
      {"engines", EngineInfo{"1.0", "9.01", {"gp", "fortinet"}, "abc"},
       R"({"bridge_version":"1.0","engine_version":"9.01","protocols":["gp","fortinet"],"staged_build_id":"abc"})"},
      {"failure", HelperResponse<bool>::failure({"tunnel_busy", "another tunnel is running"}),
       R"({"failure":{"_0":{"code":"tunnel_busy","message":"another tunnel is running"}}})"},
      {"false", HelperResponse<bool>::success(false), R"({"success":{"_0":false}})"},
      {"no status", HelperResponse<std::optional<EngineInfo>>::success(std::nullopt), R"({"success":{"_0":null}})"},
      {"a list", HelperResponse<std::vector<std::string>>::success({}), R"({"success":{"_0":[]}})"},
  };
  // Texts are compared, not parsed values, so key order counts: HelperHello takes its version
  // first, yet build_id is written before helper_version. An unset tunnel_running leaves its key
  // out, whereas an empty optional success value is written as null.
  for (const auto& c : cases) EXPECT_EQ(TovikJSON::encode(c.written), c.expected) << c.name;
}

// The number of known keys decides. Exactly one of success and failure is read; none or both give
// the same error. Unknown keys do not count, and names are case-sensitive, so {"Success":...} has
// zero known keys.
TEST(HelperReplies, ReadResponsesWithExactlyOneCase) {
  using R = HelperResponse<bool>;
  struct Case {
    const char* name;
    const char* json;
    std::optional<R> expected;  // none: fails with the key-count error
  } cases[] = {
      {"success", R"({"success":{"_0":true}})", R::success(true)},
      {"success and an unknown key", R"({"success":{"_0":true},"extra":1})", R::success(true)},
      {"failure", R"({"failure":{"_0":{"code":"tunnel_not_found","message":"no such tunnel"}}})",
       R::failure({"tunnel_not_found", "no such tunnel"})},
      {"both cases", R"({"success":{"_0":true},"failure":{"_0":{"code":"tunnel_busy","message":"another tunnel is running"}}})",
       std::nullopt},
      {"no case", "{}", std::nullopt},
      {"only unknown keys", R"({"Success":{"_0":true}})", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.expected) {
      EXPECT_EQ(TovikJSON::decode<R>(c.json), *c.expected);
      continue;
    }
    try {
      TovikJSON::decode<R>(c.json);
      // Reached only when decode() returned. It records a failure without throwing, so the loop
      // still runs the remaining rows.
      ADD_FAILURE() << "read";
    } catch (const JSONError& e) {
      EXPECT_EQ(e.kind(), JSONError::Kind::typeMismatch);
      EXPECT_EQ(e.debugDescription(), "Invalid number of keys found, expected one.");
    }
  }
}

TEST(HelperReplies, ReadPayloadsStrictly) {
  using K = JSONError::Kind;
  struct Case {
    const char* name;
    const char* json;
    K kind;
    // Keys from the outside in, joined by dots. For a missing key the path ends in the key that
    // was not found, as in failure._0.message.
    const char* path;
  } cases[] = {
      {"success without _0, optional value", R"({"success":{}})", K::keyNotFound, "success._0"},
      {"success not an object", R"({"success":true})", K::typeMismatch, "success"},
      {"failure without message", R"({"failure":{"_0":{"code":"x"}}})", K::keyNotFound, "failure._0.message"},
      {"failure code not text", R"({"failure":{"_0":{"code":1,"message":"m"}}})", K::typeMismatch, "failure._0.code"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      // The value type is optional, yet {"success":{}} is refused with keyNotFound: a missing _0
      // does not stand for an empty value. Only an explicit null does, as the check after the loop
      // shows.
      TovikJSON::decode<HelperResponse<std::optional<EngineInfo>>>(c.json);
      ADD_FAILURE() << "read";
    } catch (const JSONError& e) {
      EXPECT_EQ(e.kind(), c.kind) << e.what();
      EXPECT_EQ(e.codingPath(), c.path);
    }
  }
  EXPECT_EQ(TovikJSON::decode<HelperResponse<std::optional<EngineInfo>>>(R"({"success":{"_0":null}})"),
            HelperResponse<std::optional<EngineInfo>>::success(std::nullopt));
  // The three other keys are present, so the refusal shows that staged_build_id is required.
  EXPECT_THROW(TovikJSON::decode<EngineInfo>(R"({"bridge_version":"1","engine_version":"2","protocols":["gp"]})"),
               JSONError);
}

TEST(HelperReplies, HelloKeepsAnAbsentFlagAbsent) {
  // The absent tunnel_running must stay nullopt and not turn into false, or a reader could not
  // tell "not running" from "not said".
  auto hello = TovikJSON::decode<HelperHello>(R"({"helper_version":"1.0","build_id":"ab","unknown":true})");
  EXPECT_EQ(hello, (HelperHello{"1.0", "ab", std::nullopt}));
  EXPECT_EQ(TovikJSON::encode(hello), R"({"build_id":"ab","helper_version":"1.0"})");
}

TEST(HelperReplies, GetThrowsTheCarriedFailureItself) {
  auto response = HelperResponse<int>::failure({"no_question", "the tunnel asks no such question"});
  try {
    // With no value to return, get() throws the stored HelperFailure, so a caller can catch that
    // type and read its code.
    response.get();
    ADD_FAILURE() << "returned";
  } catch (const HelperFailure& f) {
    EXPECT_EQ(f, HelperFailure("no_question", "the tunnel asks no such question"));
    // what() gives the message alone; the code has to be taken from the failure object.
    EXPECT_STREQ(f.what(), "the tunnel asks no such question");
  }
  EXPECT_EQ(HelperResponse<int>::success(7).get(), 7);
  // Two layers come off in turn: decode() takes the response out of body, then get() takes the
  // value out of success.
  EXPECT_EQ(XPCPayload::decode<HelperResponse<bool>>(R"({"body":{"success":{"_0":true}},"v":1})").get(), true);
}

}  // namespace
}  // namespace tovik

namespace tovik {
namespace {

// answering() turns a caught error into the failure to send. A HelperFailure keeps its own code,
// while payload and JSON errors become invalid_request with the error's text as the message.
TEST(HelperReplies, TheHelpersOwnFailuresAndAnswers) {
  struct Case {
    const char* name;
    HelperFailure failure;
    HelperFailure expected;
  } cases[] = {
      {"no engines", HelperFailure::noEngineConfiguration(),
       {"engine_not_configured", "the helper has no engine configuration"}},
      {"no tunnel", HelperFailure::noSuchTunnel(), {"tunnel_not_found", "no such tunnel"}},
      {"no question", HelperFailure::noSuchQuestion(), {"no_question", "the tunnel asks no such question"}},
      {"a failure answers as itself", HelperFailure::answering(HelperFailure("tunnel_busy", "busy")),
       {"tunnel_busy", "busy"}},
      {"a wrong version", HelperFailure::answering(XPCPayload::PayloadError::unsupportedVersion(2)),
       {"invalid_request", "unsupportedVersion(2)"}},
      {"an unreadable argument",
       HelperFailure::answering(JSONError(JSONError::Kind::keyNotFound, "No value associated with key \"v\".", "v")),
       {"invalid_request", JSONError(JSONError::Kind::keyNotFound, "No value associated with key \"v\".", "v").what()}},
  };
  for (const auto& c : cases) EXPECT_EQ(c.failure, c.expected) << c.name;

  EXPECT_EQ(XPCPayload::encodeReply(HelperResponse<bool>::failure(HelperFailure::noSuchTunnel())),
            R"({"body":{"failure":{"_0":{"code":"tunnel_not_found","message":"no such tunnel"}}},"v":1})");
  // The byte 0xff never occurs in valid UTF-8, so this build_id cannot be written as JSON text.
  // encodeReply() must then return an empty string and let no exception out.
  EXPECT_EQ(XPCPayload::encodeReply(HelperHello{"1", "\xff", false}), "") << "a reply that cannot be written is empty";
}

}  // namespace
}  // namespace tovik
