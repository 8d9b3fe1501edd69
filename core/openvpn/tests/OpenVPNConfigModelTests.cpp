// The model's value semantics, the Block and Reason raw texts, the secrets
// map's JSON form and every problem's message.
#include <gtest/gtest.h>

#include "core/openvpn/OpenVPNConfig.hpp"

namespace tovik {
namespace {

using Block = OpenVPNConfig::Block;
using Problem = OpenVPNConfig::Problem;

TEST(OpenVPNConfigModel, BlocksHaveTheirRawTextsAndOnlyTheLastFiveAreSecret) {
  // The rows follow the order of the enumerators, since the loop pairs them by index. The secret
  // blocks must stay together at the end: index 4, peer-fingerprint, is not secret and index 5,
  // key, is the first that is.
  const std::pair<Block, std::string_view> expected[] = {
      {Block::ca, "ca"},
      {Block::cert, "cert"},
      {Block::extraCerts, "extra-certs"},
      {Block::crlVerify, "crl-verify"},
      {Block::peerFingerprint, "peer-fingerprint"},
      {Block::key, "key"},
      {Block::pkcs12, "pkcs12"},
      {Block::tlsAuth, "tls-auth"},
      {Block::tlsCrypt, "tls-crypt"},
      {Block::tlsCryptV2, "tls-crypt-v2"},
  };
  auto all = allCases<Block>();
  // This stops the test before the loop could index past expected, and it makes a new enumerator
  // fail until it has a row.
  ASSERT_EQ(all.size(), std::size(expected));
  for (std::size_t i = 0; i < all.size(); ++i) {
    EXPECT_EQ(all[i], expected[i].first);
    EXPECT_EQ(rawValue(all[i]), expected[i].second);
    EXPECT_EQ(OpenVPNConfig::isSecret(all[i]), i >= 5) << expected[i].second;
  }
  EXPECT_EQ(enumFromRaw<Block>("tls-crypt-v2"), Block::tlsCryptV2);
  // The next two are tags that the parser handles without a Block for them, and "CA" shows that
  // the lookup is case-sensitive.
  EXPECT_EQ(enumFromRaw<Block>("secret"), std::nullopt);
  EXPECT_EQ(enumFromRaw<Block>("auth-user-pass"), std::nullopt);
  EXPECT_EQ(enumFromRaw<Block>("CA"), std::nullopt);
}

TEST(OpenVPNConfigModel, ReasonsHaveTheirRawTexts) {
  // Paired by index with allCases, so the order here has to be the order of the enumerators.
  const std::string_view expected[] = {"set_by_tovik_vpn", "runs_program",   "loads_code",
                                       "server_only",      "other_platform", "not_supported",
                                       "removed",          "password_file",  "unknown"};
  auto all = allCases<OpenVPNConfig::Reason>();
  ASSERT_EQ(all.size(), std::size(expected));
  for (std::size_t i = 0; i < all.size(); ++i) EXPECT_EQ(rawValue(all[i]), expected[i]);
  EXPECT_EQ(enumFromRaw<OpenVPNConfig::Reason>("runs_program"), OpenVPNConfig::Reason::runsProgram);
}

TEST(OpenVPNConfigModel, SecretsTravelAsAnObjectKeyedByRawValues) {
  // tls-auth is put in first, yet key is encoded first: the output follows the map's order and not
  // the order of insertion, so equal maps give the same JSON.
  OpenVPNConfig::Secrets secrets{{Block::tlsAuth, SecretString("T")}, {Block::key, SecretString("K")}};
  EXPECT_EQ(TovikJSON::encode(Json(secrets)), R"({"key":"K","tls-auth":"T"})");
  EXPECT_EQ(js::decode<OpenVPNConfig::Secrets>(TovikJSON::parse(R"({"key":"K","tls-auth":"T"})")), secrets);
  EXPECT_EQ(TovikJSON::encode(Json(OpenVPNConfig::Secrets{})), "{}");

  // A try block instead of EXPECT_THROW, because the kind and the path of the error are checked
  // too. The path is the offending key itself.
  try {
    js::decode<OpenVPNConfig::Secrets>(TovikJSON::parse(R"({"secret":"x"})"));
    FAIL() << "an unknown block name was accepted";
  } catch (const JSONError& e) {
    EXPECT_EQ(e.kind(), JSONError::Kind::dataCorrupted);
    EXPECT_EQ(e.codingPath(), "secret");
  }
  // The value has to be a JSON string and the map a JSON object; a flat array of keys and values
  // is refused as well.
  EXPECT_THROW(js::decode<OpenVPNConfig::Secrets>(TovikJSON::parse(R"({"key":1})")), JSONError);
  EXPECT_THROW(js::decode<OpenVPNConfig::Secrets>(TovikJSON::parse(R"(["key","K"])")), JSONError);
}

TEST(OpenVPNConfigModel, EqualityComparesOrderAndAbsence) {
  OpenVPNConfig a;
  a.items = {OpenVPNConfig::Directive{"client", {}}, OpenVPNConfig::Directive{"nobind", {}}};
  OpenVPNConfig b = a;
  EXPECT_EQ(a, b);
  // The same directives in another order make a different configuration.
  std::swap(b.items[0], b.items[1]);
  EXPECT_NE(a, b);
  OpenVPNConfig c = a;
  // reconnect is unset in a, so an explicit false has to count as different from no hint at all.
  c.hints.reconnect = false;
  EXPECT_NE(a, c);
  EXPECT_EQ(OpenVPNConfig{}.hints, OpenVPNConfig::Hints{});
}

TEST(OpenVPNConfigModel, EveryProblemHasItsMessage) {
  const std::pair<Problem, std::string_view> cases[] = {
      {Problem::notUTF8(4), "line 4 is not UTF-8"},
      {Problem::syntax(7, "more than 16 words"), "line 7: more than 16 words"},
      {Problem::lineTooLong(2), "line 2 is longer than OpenVPN reads"},
      {Problem::unclosedBlock(3, "key"), "<key> on line 3 is never closed"},
      {Problem::invalidBlock(5, "cert"), "<cert> on line 5 does not hold what it must"},
      {Problem::duplicateBlock(12, "ca"), "<ca> appears again on line 12"},
      {Problem::nestedBlock(8), "line 8 puts an inline file inside <connection>"},
      {Problem::invalidArguments(6, "port"), "the arguments of port on line 6 are not valid"},
      {Problem::notInConnection(9, "persist-tun"), "persist-tun on line 9 cannot be inside <connection>"},
      {Problem::missingFile(1, "ca.crt"), "line 1 names ca.crt, which is not there"},
      {Problem::fileOutsideFolder(1, "/etc/ca.crt"), "line 1 names /etc/ca.crt, outside the configuration's folder"},
      {Problem::tap(10), "line 10 asks for a TAP device, which Tovik VPN does not support"},
      {Problem::staticKey(11), "line 11 uses a static key instead of TLS"},
      {Problem::tooLarge(), "the configuration is larger than 256 KiB"},
      {Problem::notAClient(), "this is not a client configuration"},
      {Problem::noServer(), "the configuration names no server"},
      {Problem::noTrust(), "the configuration has no CA or fingerprint to check the server with"},
      {Problem::certificateWithoutKey(), "the configuration has a client certificate but no key"},
      {Problem::keyWithoutCertificate(), "the configuration has a client key but no certificate"},
      {Problem::noClientAuthentication(), "the configuration has no client certificate and asks for no password"},
      {Problem::conflict(9, "ping", "keepalive"), "ping on line 9 cannot be used together with keepalive"},
  };
  // The table is meant to hold one row for each kind, so a new kind fails here until its message
  // is added.
  ASSERT_EQ(std::size(cases), allCases<Problem::Kind>().size());
  for (const auto& [problem, message] : cases) {
    EXPECT_EQ(problem.description(), message);
    // what() gives a C string, so the view is copied into a std::string to be sure of a
    // terminating zero. Both calls must give the same text.
    EXPECT_STREQ(problem.what(), std::string(message).c_str());
  }
  // The parser tests compare whole problems, so equality has to cover the line, the kind and the
  // arguments down to the last one. Otherwise a problem on the wrong line would pass there.
  EXPECT_EQ(Problem::duplicateBlock(12, "ca"), Problem::duplicateBlock(12, "ca"));
  EXPECT_NE(Problem::duplicateBlock(12, "ca"), Problem::duplicateBlock(13, "ca"));
  EXPECT_NE(Problem::duplicateBlock(12, "ca"), Problem::invalidBlock(12, "ca"));
  EXPECT_NE(Problem::conflict(9, "ping", "keepalive"), Problem::conflict(9, "ping", "tls-auth"));
}

}  // namespace
}  // namespace tovik
