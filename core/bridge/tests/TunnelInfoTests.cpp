// The JSON form of TunnelInfo, which the helper's state file, its events and
// the bridge's lines all share.
#include <gtest/gtest.h>

#include "core/bridge/TunnelInfo.hpp"

namespace tovik {
namespace {

// Absent fields must stay absent in both directions: reading leaves them empty, and writing adds
// no key and no null for them.
TEST(TunnelInfoJSON, OnlyIfnameReadsWithEverythingAbsentAndWritesBackTheSameKey) {
  auto info = TovikJSON::decode<TunnelInfo>(R"({"ifname":"tun0"})");
  EXPECT_EQ(info, TunnelInfo{.ifname = "tun0"});
  EXPECT_EQ(TovikJSON::encode(info), R"({"ifname":"tun0"})");
}

TEST(TunnelInfoJSON, EveryFieldRoundTripsUnderItsKey) {
  // The values are given by position, so this list follows the declaration order of TunnelInfo's
  // fields; a field added in the middle would shift the ones after it.
  TunnelInfo info{"tun3",
                  TunnelInfo::IPv4{"10.1.2.3", "255.255.255.0"},
                  TunnelInfo::IPv6{"fd00::3", 64},
                  std::vector<std::string>{"10.0.0.53", "fd00::53"},
                  std::vector<std::string>{"corp.example", "example.com"},
                  std::vector<std::string>{"10.0.0.0/8"},
                  std::vector<std::string>{"10.9.0.0/255.255.0.0"},
                  1400,
                  TunnelInfo::Transport::esp,
                  1767225600};
  // The keys stand in sorted order because Json sorts them, whatever order the fields are written
  // in. Nested objects are sorted in the same way.
  const std::string text =
      R"({"auth_expires_at":1767225600,"dns":["10.0.0.53","fd00::53"],"domains":["corp.example","example.com"],)"
      R"("ifname":"tun3","ipv4":{"address":"10.1.2.3","netmask":"255.255.255.0"},)"
      R"("ipv6":{"address":"fd00::3","prefix_length":64},"mtu":1400,"split_exclude":["10.9.0.0/255.255.0.0"],)"
      R"("split_include":["10.0.0.0/8"],"transport":"esp"})";
  // Writing and reading are both checked against the literal text. A round trip alone would still
  // pass if both sides shared the same misspelt key.
  EXPECT_EQ(TovikJSON::encode(info), text);
  EXPECT_EQ(TovikJSON::decode<TunnelInfo>(text), info);
}

TEST(TunnelInfoJSON, AbsentNestedFieldsAreLeftOutAndNullReadsAsAbsent) {
  // An empty dns list is a value and is written as [], unlike the optional fields without a value,
  // which leave no key behind.
  TunnelInfo info{.ifname = "tun0", .ipv4 = TunnelInfo::IPv4{"10.0.0.2", std::nullopt},
                  .ipv6 = TunnelInfo::IPv6{"fd00::2", std::nullopt}, .dns = std::vector<std::string>{}};
  EXPECT_EQ(TovikJSON::encode(info), R"({"dns":[],"ifname":"tun0","ipv4":{"address":"10.0.0.2"},"ipv6":{"address":"fd00::2"}})");
  // The key "x" belongs to no field and is ignored, so text with additional keys can still be
  // read.
  auto read = TovikJSON::decode<TunnelInfo>(
      R"({"ifname":"tun0","ipv4":{"address":"10.0.0.2","netmask":null},"mtu":null,"transport":null,"x":1})");
  EXPECT_EQ(read, (TunnelInfo{.ifname = "tun0", .ipv4 = TunnelInfo::IPv4{"10.0.0.2", std::nullopt}}));
}

TEST(TunnelInfoJSON, RefusesWhatItCannotHold) {
  struct Case {
    const char* name;
    const char* text;
    JSONError::Kind kind;
    const char* path;
  };
  // The kind tells a wrong JSON type from a bad value: "1400" as text is a typeMismatch, while 1.5
  // is a number but not a whole one and gives dataCorrupted. The paths name the exact spot, with a
  // dot before a nested key ("ipv4.address") and none before an index ("dns[1]").
  const Case cases[] = {
      {"no ifname", R"({"mtu":1400})", JSONError::Kind::keyNotFound, "ifname"},
      {"null ifname", R"({"ifname":null})", JSONError::Kind::valueNotFound, "ifname"},
      {"unknown transport", R"({"ifname":"t","transport":"udp"})", JSONError::Kind::dataCorrupted, "transport"},
      {"transport in capitals", R"({"ifname":"t","transport":"ESP"})", JSONError::Kind::dataCorrupted, "transport"},
      {"ipv4 without address", R"({"ifname":"t","ipv4":{"netmask":"255.0.0.0"}})", JSONError::Kind::keyNotFound,
       "ipv4.address"},
      {"mtu as text", R"({"ifname":"t","mtu":"1400"})", JSONError::Kind::typeMismatch, "mtu"},
      {"fractional expiry", R"({"ifname":"t","auth_expires_at":1.5})", JSONError::Kind::dataCorrupted,
       "auth_expires_at"},
      {"dns not a list", R"({"ifname":"t","dns":"10.0.0.53"})", JSONError::Kind::typeMismatch, "dns"},
      {"dns element a number", R"({"ifname":"t","dns":["10.0.0.53",5]})", JSONError::Kind::typeMismatch, "dns[1]"},
  };
  for (const auto& c : cases) {
    try {
      TovikJSON::decode<TunnelInfo>(c.text);
      // Reached only when decode returns, which means that bad text was accepted. An exception of
      // another type is not caught here and fails the test as well.
      ADD_FAILURE() << c.name << ": read";
    } catch (const JSONError& e) {
      EXPECT_EQ(e.kind(), c.kind) << c.name << ": " << e.what();
      EXPECT_EQ(e.codingPath(), c.path) << c.name;
    }
  }
}

TEST(TunnelInfoJSON, ExpiryIsWrittenAsAWholeInteger) {
  // 4102444800 is above 2147483647, so a signed 32-bit field could not hold it. It must also come
  // out as plain digits, without a fraction or an exponent.
  EXPECT_EQ(TovikJSON::encode(TunnelInfo{.ifname = "t", .authExpiresAt = 4102444800}),
            R"({"auth_expires_at":4102444800,"ifname":"t"})");
  // With ".0" the parser yields a floating number, which is accepted because its value is whole.
  EXPECT_EQ(TovikJSON::decode<TunnelInfo>(R"({"ifname":"t","auth_expires_at":4102444800.0})").authExpiresAt,
            4102444800);
}

}  // namespace
}  // namespace tovik
