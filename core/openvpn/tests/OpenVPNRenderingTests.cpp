// How a configuration is written back (quoting, blocks, the text for
// openvpn 2.6) and what it answers about itself.
#include <gtest/gtest.h>

#include "core/openvpn/OpenVPN26.hpp"
#include "core/openvpn/tests/OpenVPNFixtures.hpp"

namespace tovik {
namespace {

using Block = OpenVPNConfig::Block;
using Directive = OpenVPNConfig::Directive;
using Problem = OpenVPNConfig::Problem;
using Remote = OpenVPNConfig::Remote;
using testing::clientWith;
using testing::inlineBlock;

OpenVPNConfig withDirectives(std::vector<Directive> directives) {
  OpenVPNConfig config;
  for (auto& d : directives) config.items.emplace_back(std::move(d));
  return config;
}

TEST(OpenVPNRendering, WordsAreQuotedOnlyWhenTheyMustBe) {
  struct Case {
    std::vector<std::string> arguments;
    const char* line;
  } cases[] = {
      {{"CN=vpn server", "subject"}, "x \"CN=vpn server\" subject"},
      {{"a\\\"b"}, "x \"a\\\\\\\"b\""},
      {{""}, "x \"\""},
      {{"AES-256-GCM:AES-128-GCM"}, "x AES-256-GCM:AES-128-GCM"},
      {{"-!%._:/@+=,"}, "x -!%._:/@+=,"},
      {{"a#b", "a;b", "it's"}, "x \"a#b\" \"a;b\" \"it's\""},
      {{"gr\xC3\xBC\xC3\x9F"}, "x \"gr\xC3\xBC\xC3\x9F\""},
      {{}, "x"},
  };
  for (const auto& c : cases) EXPECT_EQ(OpenVPNConfig::renderDirective("x", c.arguments), c.line);
  EXPECT_FALSE(OpenVPNConfig::needsQuoting("vpn.example"));
  EXPECT_TRUE(OpenVPNConfig::needsQuoting("a b"));
  EXPECT_TRUE(OpenVPNConfig::needsQuoting("a\\b"));
}

TEST(OpenVPNRendering, ItemsRenderInOrder) {
  OpenVPNConfig config;
  config.items = {Directive{"client", {}}, OpenVPNConfig::BlockItem{Block::ca, "B"},
                  OpenVPNConfig::Connection{{Directive{"remote", {"10.0.0.1", "1194"}}}}};
  EXPECT_EQ(config.text(), "client\n<ca>\nB\n</ca>\n<connection>\nremote 10.0.0.1 1194\n</connection>\n");
  EXPECT_EQ(OpenVPNConfig{}.text(), "");
}

TEST(OpenVPNRendering, LineLengthLimit) {
  const std::vector<std::string> sixteen(16, "a");
  EXPECT_THROW(OpenVPNConfig::checkLineLength("x", sixteen, 4), Problem);
  EXPECT_NO_THROW(OpenVPNConfig::checkLineLength("x", std::vector<std::string>(15, "a"), 4));
  // "x " + quoted word: 2 + 2 quotes + escapes.
  const std::string fits = std::string(248, 'a') + "\\";  // rendered "…\\" = 248 + 2 + 2 → 254 bytes
  EXPECT_EQ(OpenVPNConfig::renderDirective("x", {fits}).size(), 254u);
  EXPECT_NO_THROW(OpenVPNConfig::checkLineLength("x", {fits}, 4));
  try {
    OpenVPNConfig::checkLineLength("x", {fits + "a"}, 4);
    ADD_FAILURE() << "255 bytes accepted";
  } catch (const Problem& p) {
    EXPECT_EQ(p, Problem::lineTooLong(4));
  }
}

TEST(OpenVPNRendering, CipherFallback) {
  struct Case {
    std::vector<Directive> directives;
    std::optional<std::string> fallback;
  } cases[] = {
      {{{"cipher", {"aes-256-cbc"}}}, "DEFAULT:AES-256-CBC"},
      {{{"cipher", {"AES-192-GCM"}}}, "DEFAULT:AES-192-GCM"},
      {{{"cipher", {"AES-256-CBC"}}, {"data-ciphers", {"AES-256-GCM"}}}, std::nullopt},
      {{{"ncp-ciphers", {"AES-256-GCM"}}, {"cipher", {"AES-256-CBC"}}}, std::nullopt},
      {{{"cipher", {"AES-256-GCM"}}}, std::nullopt},
      {{{"cipher", {"BF-CBC"}}}, std::nullopt},
      {{{"cipher", {"AES-128-CBC"}}, {"cipher", {"AES-256-GCM"}}}, std::nullopt},
      {{{"cipher", {"AES-256-GCM"}}, {"cipher", {"AES-128-CBC"}}}, "DEFAULT:AES-128-CBC"},
      {{{"cipher", {"XAES-256-CBC"}}}, std::nullopt},
      {{}, std::nullopt},
  };
  for (const auto& c : cases) {
    auto config = withDirectives(c.directives);
    auto fallback = OpenVPNConfig::cipherFallbackDirective(config);
    EXPECT_EQ(fallback ? std::optional(fallback->arguments.at(0)) : std::nullopt, c.fallback)
        << OpenVPNConfig::renderDirective(
               "cipher", c.directives.empty() ? std::vector<std::string>{} : c.directives[0].arguments);
  }
}

TEST(OpenVPNRendering, TextForOpenVPNAddsFallbackAndKeysInKindOrder) {
  const std::string ca = testing::readFixture("ca.crt");
  auto config = withDirectives({{"client", {}}, {"cipher", {"AES-256-CBC"}}});
  const std::string key = *OpenVPNConfig::normalizeBlock(Block::key, testing::readFixture("client.key"));
  const std::string caText = *OpenVPNConfig::normalizeBlock(Block::ca, ca);
  const std::string text = config.textWith({{Block::key, SecretString(key)}, {Block::ca, SecretString(caText)}});
  EXPECT_EQ(text,
            "client\ncipher AES-256-CBC\n"
            "data-ciphers AES-256-GCM:AES-128-GCM:CHACHA20-POLY1305:AES-256-CBC\n"
            "<ca>\n" +
                caText + "\n</ca>\n<key>\n" + key + "\n</key>\n");
  EXPECT_EQ(config.textWith({}),
            "client\ncipher AES-256-CBC\ndata-ciphers AES-256-GCM:AES-128-GCM:CHACHA20-POLY1305:AES-256-CBC\n");

  // A value that is not canonical could close its block and add lines.
  try {
    config.textWith({{Block::key, SecretString(key + "\n</key>\nup /bin/sh")}});
    ADD_FAILURE() << "an injected key was written";
  } catch (const Problem& p) {
    EXPECT_EQ(p, Problem::invalidBlock(0, "key"));
  }
}

TEST(OpenVPNRendering, TextForOpenVPNSpeaksOpenVPN26) {
  auto config = withDirectives({{"static-challenge", {"Enter code", "1", "concat"}},
                                {"data-ciphers", {"DEFAULT:aes-256-gcm:AES-256-CBC"}},
                                {"ncp-ciphers", {"AES-128-GCM:DEFAULT"}},
                                {"auth-user-pass", {"username-only"}}});
  EXPECT_EQ(config.text(),
            "static-challenge \"Enter code\" 1 concat\ndata-ciphers DEFAULT:aes-256-gcm:AES-256-CBC\n"
            "ncp-ciphers AES-128-GCM:DEFAULT\nauth-user-pass username-only\n");
  EXPECT_EQ(config.textWith({}),
            "static-challenge \"Enter code\" 1\n"
            "data-ciphers AES-256-GCM:AES-128-GCM:CHACHA20-POLY1305:AES-256-CBC\n"
            "ncp-ciphers AES-128-GCM:AES-256-GCM:CHACHA20-POLY1305\nauth-user-pass\n");
  // The model keeps what the file says.
  EXPECT_EQ(config.staticChallenge(), (OpenVPNConfig::StaticChallenge{"Enter code", true, true}));
  EXPECT_FALSE(config.asksForCredentials());
}

TEST(OpenVPNRendering, TextForOpenVPNNeverWritesAPublicBlockTwice) {
  const std::string ca = *OpenVPNConfig::normalizeBlock(Block::ca, testing::readFixture("ca.crt"));
  OpenVPNConfig config;
  config.items = {Directive{"client", {}}, OpenVPNConfig::BlockItem{Block::ca, ca}};
  try {
    config.textWith({{Block::ca, SecretString(ca)}});
    ADD_FAILURE() << "a second <ca> was written";
  } catch (const Problem& p) {
    EXPECT_EQ(p, Problem::duplicateBlock(0, "ca"));
  }
  // A public file the items lack is written once, as before.
  config.items.pop_back();
  EXPECT_EQ(config.textWith({{Block::ca, SecretString(ca)}}), "client\n<ca>\n" + ca + "\n</ca>\n");
}

TEST(OpenVPNRendering, CipherListsAreReadAsOpenVPN26ReadsThem) {
  EXPECT_EQ(openvpn26::cipherList("DEFAULT"), "AES-256-GCM:AES-128-GCM:CHACHA20-POLY1305");
  EXPECT_EQ(openvpn26::cipherList("aes-128-gcm:DEFAULT:BF-CBC"),
            "aes-128-gcm:AES-256-GCM:CHACHA20-POLY1305:BF-CBC");
  EXPECT_EQ(openvpn26::cipherList("AES-256-CBC"), "AES-256-CBC");
  EXPECT_EQ(openvpn26::cipherList("default"), "default");

  // A list that only grows past openvpn 2.6's limit by the expansion.
  const std::string fits = "DEFAULT:AES-256-CBC:AES-192-CBC:AES-128-CBC:AES-192-GCM:CAMELLIA-128-CBC:CAMELLIA-192-CFB8";
  EXPECT_EQ(openvpn26::cipherList(fits).size(), 124u);
  EXPECT_NO_THROW(OpenVPNConfig::parse(clientWith("data-ciphers " + fits)));
  EXPECT_EQ(testing::problemOf(clientWith("ncp-ciphers " + fits + "1")), Problem::invalidArguments(1, "ncp-ciphers"));
}

TEST(OpenVPNRendering, StaticChallengeAndCredentials) {
  EXPECT_EQ(withDirectives({{"static-challenge", {"Code", "0"}}}).staticChallenge(),
            (OpenVPNConfig::StaticChallenge{"Code", false, false}));
  EXPECT_EQ(withDirectives({{"static-challenge", {"Code", "1", "scrv1"}}}).staticChallenge(),
            (OpenVPNConfig::StaticChallenge{"Code", true, false}));
  EXPECT_EQ(
      withDirectives({{"static-challenge", {"A", "0"}}, {"static-challenge", {"B", "1"}}}).staticChallenge()->text,
      "B");
  EXPECT_EQ(withDirectives({}).staticChallenge(), std::nullopt);

  auto usernameOnly = withDirectives({{"auth-user-pass", {"username-only"}}});
  EXPECT_TRUE(usernameOnly.hasAuthUserPass());
  EXPECT_FALSE(usernameOnly.asksForCredentials());
  auto plain = withDirectives({{"auth-user-pass", {}}});
  EXPECT_TRUE(plain.hasAuthUserPass());
  EXPECT_TRUE(plain.asksForCredentials());
  OpenVPNConfig inConnection;
  inConnection.items = {OpenVPNConfig::Connection{{Directive{"auth-user-pass", {}}}}};
  EXPECT_FALSE(inConnection.hasAuthUserPass());
}

TEST(OpenVPNRendering, ServerIdentity) {
  for (const char* name :
       {"remote-cert-tls", "verify-x509-name", "remote-cert-eku", "ns-cert-type", "peer-fingerprint"})
    EXPECT_TRUE(withDirectives({{name, {"x"}}}).checksServerIdentity()) << name;
  EXPECT_FALSE(withDirectives({{"client", {}}}).checksServerIdentity());
  OpenVPNConfig pinned;
  pinned.items = {OpenVPNConfig::BlockItem{Block::peerFingerprint, testing::serverFingerprint}};
  EXPECT_TRUE(pinned.checksServerIdentity());
  OpenVPNConfig inConnection;
  inConnection.items = {OpenVPNConfig::Connection{{Directive{"remote-cert-tls", {"server"}}}}};
  EXPECT_FALSE(inConnection.checksServerIdentity());
  EXPECT_THROW(OpenVPNConfig::parse(clientWith("<connection>\nremote-cert-tls server\n</connection>")), Problem);
}

TEST(OpenVPNRendering, RemotesTakeDefaultsFromAnywhere) {
  struct Case {
    const char* lines;
    std::vector<Remote> remotes;
  } cases[] = {
      {"remote a\nport 443", {{"a", 443, "udp"}}},
      {"remote a 1195 tcp", {{"a", 1195, "tcp"}}},
      {"remote a\nrport 444\nport 443\nproto tcp", {{"a", 443, "tcp"}}},
      {"<connection>\nremote b\nproto tcp\n</connection>\nremote a", {{"b", 1194, "tcp"}, {"a", 1194, "udp"}}},
      {"port 443\n<connection>\nremote b\nremote c 80\nport 8443\n</connection>",
       {{"b", 8443, "udp"}, {"c", 80, "udp"}}},
      // Ten digits pass the argument check; leading zeros do not make them larger.
      {"remote a\nport 0000000443", {{"a", 443, "udp"}}},
      {"remote a 0000000443", {{"a", 443, "udp"}}},
      {"<connection>\nremote b\nport 0000008443\n</connection>", {{"b", 8443, "udp"}}},
  };
  for (const auto& c : cases) {
    auto config =
        OpenVPNConfig::parse("client\nauth-user-pass\npeer-fingerprint " + testing::serverFingerprint + "\n" + c.lines);
    EXPECT_EQ(config.remotes(), c.remotes) << c.lines;
  }
  EXPECT_EQ(OpenVPNConfig::makeRemote({"a", "", "tcp"}, 1, "udp"), (Remote{"a", 1, "tcp"}));
  EXPECT_EQ(OpenVPNConfig::makeRemote({"a", "+80"}, 1, "udp"), (Remote{"a", 80, "udp"}));
  EXPECT_EQ(OpenVPNConfig::makeRemote({"a", "99999999999"}, 1, "udp"), (Remote{"a", 1, "udp"}));
}

TEST(OpenVPNRendering, RenderingIsAFixedPointOfParsing) {
  const std::string ca = testing::readFixture("ca.crt");
  const std::string texts[] = {
      clientWith("verify-x509-name 'CN=vpn \"server\"' subject\nsetenv UV_X 'a\\b'\npull-filter ignore \"route 10.\""),
      clientWith("--remote \"b.example\" 443\r\n<ca>\n  " + ca +
                 "</ca> x\nauth-user-pass creds\n#auto_reconnect 1\n"
                 "<connection>\nremote c.example\n--up x\n</connection>\ncipher aes-256-cbc\nstatic-challenge "
                 "\"Code:\" 1 concat"),
  };
  for (const auto& text : texts) {
    auto first = OpenVPNConfig::parse(text);
    auto again = OpenVPNConfig::parse(first.text(), first.secrets);
    EXPECT_EQ(again.items, first.items);
    EXPECT_EQ(again.secrets, first.secrets);
    EXPECT_TRUE(again.leftOut.empty());
    EXPECT_EQ(again.text(), first.text());
  }
}

}  // namespace
}  // namespace tovik
