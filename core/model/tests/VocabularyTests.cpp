// Raw texts, orderings and JSON forms of the shared enumerations and of
// ConnectionError.
#include <gtest/gtest.h>

#include "core/model/ConnectionError.hpp"
#include "core/model/Enums.hpp"

namespace tovik {
namespace {

// A raw text must match to the letter: neither the enumerator's name, other capitals, surrounding
// blanks nor empty text is accepted.
TEST(Enumerations, RawTextsAreExactAndCaseSensitive) {
  EXPECT_EQ(enumFromRaw<ConnectionStage>("routes_dns"), ConnectionStage::routesDNS);
  for (std::string_view bad : {"routesDNS", "ROUTES_DNS", " routes_dns", "routes_dns ", ""})
    EXPECT_EQ(enumFromRaw<ConnectionStage>(bad), std::nullopt) << bad;
  EXPECT_EQ(enumFromRaw<Vendor>("globalprotect"), Vendor::globalProtect);
  EXPECT_EQ(enumFromRaw<Vendor>("GlobalProtect"), std::nullopt);
  EXPECT_EQ(rawValue(Vendor::globalProtect), "globalprotect");
  EXPECT_EQ(rawValue(LogLevel::warning), "warning");
  EXPECT_EQ(rawValue(VPNProtocol::anyconnect), "anyconnect");
  EXPECT_EQ(rawValue(EngineKind::strongswan), "strongswan");
  // The raw text has a hyphen here, unlike the underscore in "routes_dns", so it can't be derived
  // from a common rule.
  EXPECT_EQ(rawValue(ReportedOS::linux64), "linux-64");
  EXPECT_EQ(enumFromRaw<ReportedOS>("mac-intel"), ReportedOS::macIntel);
  EXPECT_EQ(enumFromRaw<ReportedOS>("macos"), std::nullopt);
}

// Writes each listed case and reads it back. Two cases sharing a raw text would fail, because the
// text can give back just one of them.
TEST(Enumerations, EveryCaseRoundTripsThroughItsRawText) {
  auto check = [](auto cases) {
    // The loop variable is a plain copy, so decltype(c) is the enumeration type itself and one
    // lambda serves them all.
    for (auto c : cases) EXPECT_EQ(enumFromRaw<decltype(c)>(rawValue(c)), c);
  };
  check(allCases<ConnectionStage>());
  check(allCases<LogLevel>());
  check(allCases<VPNProtocol>());
  check(allCases<EngineKind>());
  check(allCases<ReportedOS>());
  check(allCases<Vendor>());
  check(allCases<ConnectionError::Code>());
  // A new stage changes this count, and the expectation has to change with it.
  EXPECT_EQ(allCases<ConnectionStage>().size(), 8u);
  EXPECT_EQ(allCases<Vendor>().front(), Vendor::globalProtect);
  EXPECT_EQ(allCases<Vendor>().back(), Vendor::openvpn);
}

// Comparisons follow position, so reordering the enumerators changes behaviour and not just
// appearance.
TEST(Enumerations, StagesAndLevelsOrderByPosition) {
  EXPECT_LT(ConnectionStage::connected, ConnectionStage::disconnect);
  EXPECT_LT(ConnectionStage::resolve, ConnectionStage::tls);
  EXPECT_FALSE(ConnectionStage::auth < ConnectionStage::auth);
  EXPECT_LE(ConnectionStage::auth, ConnectionStage::auth);
  // Levels grow with verbosity, from error as the smallest to trace as the largest.
  EXPECT_GT(LogLevel::trace, LogLevel::debug);
  EXPECT_GT(LogLevel::debug, LogLevel::info);
  EXPECT_GT(LogLevel::info, LogLevel::warning);
  EXPECT_GT(LogLevel::warning, LogLevel::error);
  // The first argument is the limit, the second the message's level. A limit of info lets through
  // warning and info itself, but not the more verbose debug.
  EXPECT_TRUE(admits(LogLevel::info, LogLevel::warning));
  EXPECT_TRUE(admits(LogLevel::info, LogLevel::info));
  EXPECT_FALSE(admits(LogLevel::info, LogLevel::debug));
}

// The display name is separate from the raw text, and the protocol is optional: a vendor such as
// watchguard has none for openconnect.
TEST(Enumerations, VendorDeterminesNameEngineAndProtocol) {
  EXPECT_EQ(displayName(Vendor::watchguard), "WatchGuard");
  EXPECT_EQ(displayName(Vendor::globalProtect), "GlobalProtect");
  EXPECT_EQ(engine(Vendor::fortinet), EngineKind::openconnect);
  EXPECT_EQ(engine(Vendor::sophos), EngineKind::openvpn);
  EXPECT_EQ(openConnectProtocol(Vendor::globalProtect), VPNProtocol::gp);
  EXPECT_EQ(openConnectProtocol(Vendor::fortinet), VPNProtocol::fortinet);
  EXPECT_EQ(openConnectProtocol(Vendor::watchguard), std::nullopt);
}

// Covers the plain string both ways, then checks which error kind a wrong value gives.
TEST(Enumerations, JSONFormIsTheRawString) {
  EXPECT_EQ(TovikJSON::encode(ConnectionStage::routesDNS), "\"routes_dns\"");
  EXPECT_EQ(TovikJSON::decode<ConnectionStage>("\"tls\""), ConnectionStage::tls);
  // Neither a stage as a number, nor any other non-string, nor a display
  // name is a raw text: all are dataCorrupted, inside a record too.
  for (const char* text : {"3", "null", "true", "[\"tls\"]", "{}"}) {
    try {
      TovikJSON::decode<ConnectionStage>(text);
      // Reached if decoding succeeds. It records the failure and lets the remaining texts run,
      // where FAIL would leave the test.
      ADD_FAILURE() << text;
    } catch (const JSONError& e) {
      EXPECT_EQ(e.kind(), JSONError::Kind::dataCorrupted) << text;
    }
  }
  try {
    // The display name differs from the raw text "globalprotect" just in its capitals.
    TovikJSON::decode<Vendor>("\"GlobalProtect\"");
    FAIL();
  } catch (const JSONError& e) {
    EXPECT_EQ(e.kind(), JSONError::Kind::dataCorrupted);
  }
  try {
    TovikJSON::decode<ConnectionError>(R"({"stage":3,"code":"internal"})");
    FAIL();
  } catch (const JSONError& e) {
    EXPECT_EQ(e.kind(), JSONError::Kind::dataCorrupted);
    // Inside a record the error also names the key where decoding stopped.
    EXPECT_EQ(e.codingPath(), "stage");
  }
}

// The exact text is compared, so key order counts: "code" comes before "detail" and "stage",
// although the constructor takes the stage first. An absent field leaves out its key and is not
// written as null.
TEST(ConnectionErrorJSON, WritesSortedKeysAndOnlyPresentFields) {
  using C = ConnectionError::Code;
  EXPECT_EQ(TovikJSON::encode(ConnectionError(ConnectionStage::auth, C::authFailed)),
            R"({"code":"auth_failed","stage":"auth"})");
  // The slash in the detail is written as it is, without a backslash before it.
  EXPECT_EQ(TovikJSON::encode(ConnectionError(ConnectionStage::tls, C::tlsFailed, "bad/peer")),
            R"({"code":"tls_failed","detail":"bad/peer","stage":"tls"})");
  // A record without a stage survives reading and writing with no key added.
  EXPECT_EQ(TovikJSON::encode(TovikJSON::decode<ConnectionError>(R"({"code":"internal"})")), R"({"code":"internal"})");
}

// For the optional stage and detail, null means the same as a missing key, and the unknown "extra"
// is skipped without an error.
TEST(ConnectionErrorJSON, ReadsNullAsAbsentAndIgnoresUnknownKeys) {
  auto e = TovikJSON::decode<ConnectionError>(R"({"code":"tls_failed","stage":null,"detail":null,"extra":1})");
  EXPECT_EQ(e, ConnectionError(std::nullopt, ConnectionError::Code::tlsFailed));
}

// Each kind of damage has its own error kind. A missing code is keyNotFound but a null one is
// valueNotFound. A number as code is dataCorrupted, because it is read as an enumeration, while
// typeMismatch is for a record that isn't an object at all.
TEST(ConnectionErrorJSON, RefusesBrokenRecords) {
  struct Case {
    const char* name;
    const char* json;
    JSONError::Kind kind;
  };
  const Case cases[] = {
      {"missing code", R"({"stage":"auth"})", JSONError::Kind::keyNotFound},
      {"code in capitals", R"({"code":"AUTH_FAILED"})", JSONError::Kind::dataCorrupted},
      {"code joined differently", R"({"code":"authfailed"})", JSONError::Kind::dataCorrupted},
      {"code not a string", R"({"code":7})", JSONError::Kind::dataCorrupted},  // an enumeration
      {"null code", R"({"code":null})", JSONError::Kind::valueNotFound},
      {"unknown stage", R"({"code":"internal","stage":"dns"})", JSONError::Kind::dataCorrupted},
      {"not an object", R"(["internal"])", JSONError::Kind::typeMismatch},
  };
  for (const auto& c : cases) {
    try {
      TovikJSON::decode<ConnectionError>(c.json);
      ADD_FAILURE() << c.name;
    } catch (const JSONError& e) {
      // The message is printed with the row's name, so a wrong kind can be traced to the text that
      // produced it.
      EXPECT_EQ(e.kind(), c.kind) << c.name << ": " << e.what();
    }
  }
}

// Two errors with the same stage and code still differ when their details do.
TEST(ConnectionErrorJSON, EqualityCoversTheDetail) {
  using C = ConnectionError::Code;
  EXPECT_NE(ConnectionError(ConnectionStage::auth, C::authFailed, "a"),
            ConnectionError(ConnectionStage::auth, C::authFailed, "b"));
  // The count and both ends pin the list of codes. Adding one changes the number, and placing it
  // first or last also breaks the raw texts below.
  EXPECT_EQ(allCases<C>().size(), 23u);
  EXPECT_EQ(rawValue(allCases<C>().front()), "invalid_input");
  EXPECT_EQ(rawValue(allCases<C>().back()), "internal");
}

}  // namespace
}  // namespace tovik
