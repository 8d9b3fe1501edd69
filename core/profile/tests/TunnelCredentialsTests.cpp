// Engine start data: the three cases round-trip through their JSON forms,
// the case member decides the engine, broken start data give typed errors,
// and the password line answered to openvpn.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/profile/TunnelCredentials.hpp"

namespace tovik {
namespace {

using K = JSONError::Kind;
using OTP = OpenVPNOptions::OTP;

const char* const kPinA = "pin-sha256:VIvehxhDt2KjN5O2MU6TnoXZFEsHIwCppUURj1ynWsE=";

AuthResult signInResult() {
  return AuthResult{VPNProtocol::gp,
                    SecretString("cookie-value"),
                    *URL::fromString("https://vpn.example.com/gateway"),
                    "vpn.example.com",
                    *CertificatePin::fromRaw(kPinA),
                    ResolvePin{"vpn.example.com", "192.0.2.10"}};
}

IPsecStart ipsecStart() {
  IPsecStart start;
  start.gateway = "fw.example.com";
  start.options.exchangeMode = IPsecOptions::ExchangeMode::main;
  start.options.backupGateways = {"fw2.example.com"};
  start.username = "alice";
  start.password = SecretString("xauth-pass");
  start.preSharedKey = SecretString("psk/secret");
  return start;
}

OpenVPNStart openvpnStart() {
  OpenVPNStart start;
  start.config = "client\ndev tun\nremote vpn.example.com 1194 udp\n";
  start.secrets = {{OpenVPNConfig::Block::key, SecretString("-----BEGIN PRIVATE KEY-----\n...\n")},
                   {OpenVPNConfig::Block::tlsAuth, SecretString("-----BEGIN OpenVPN Static key V1-----\n")}};
  start.username = "bob";
  start.password = SecretString("pw");
  start.otp = SecretString("123456");
  start.otpMode = OTP::comma;
  start.challengeResponse = SecretString("blue");
  start.reconnect = true;
  return start;
}

TEST(TunnelCredentialsJSON, EachEngineRoundTrips) {
  OpenVPNStart bare;
  bare.config = "client\n";
  IPsecStart noXAuth = ipsecStart();
  noXAuth.username.reset();
  noXAuth.password.reset();
  noXAuth.options = IPsecOptions{};
  AuthResult unresolved = signInResult();
  unresolved.resolve.reset();

  const std::string defaultOptions =
      R"({"backup_gateways":[],"exchange_mode":"aggressive",)"
      R"("phase1":{"dead_peer_detection":true,"dh_groups":[14],"key_life":86400,)"
      R"("proposals":[{"authentication":"sha256","encryption":"aes128"},)"
      R"({"authentication":"sha256","encryption":"aes256"}]},)"
      R"("phase2":{"dh_group":14,"key_life_seconds":43200,"pfs":true,)"
      R"("proposals":[{"authentication":"sha1","encryption":"aes128"},)"
      R"({"authentication":"sha256","encryption":"aes256"}]},"xauth":true})";
  struct Case {
    const char* name;
    TunnelCredentials credentials;
    std::string json;
  };
  const Case cases[] = {
      {"openconnect", signInResult(),
       std::string(R"({"openconnect":{"connect_url":"https://vpn.example.com/gateway","cookie":"cookie-value",)") +
           R"("fingerprint":")" + kPinA +
           R"(","host":"vpn.example.com","protocol":"gp","resolve":{"host":"vpn.example.com","ip":"192.0.2.10"}}})"},
      {"openconnect without resolve", unresolved,
       std::string(R"({"openconnect":{"connect_url":"https://vpn.example.com/gateway","cookie":"cookie-value",)") +
           R"("fingerprint":")" + kPinA + R"(","host":"vpn.example.com","protocol":"gp"}})"},
      {"ipsec", ipsecStart(),
       R"({"ipsec":{"gateway":"fw.example.com","options":{"backup_gateways":["fw2.example.com"],)"
       R"("exchange_mode":"main","phase1":{"dead_peer_detection":true,"dh_groups":[14],"key_life":86400,)"
       R"("proposals":[{"authentication":"sha256","encryption":"aes128"},)"
       R"({"authentication":"sha256","encryption":"aes256"}]},)"
       R"("phase2":{"dh_group":14,"key_life_seconds":43200,"pfs":true,)"
       R"("proposals":[{"authentication":"sha1","encryption":"aes128"},)"
       R"({"authentication":"sha256","encryption":"aes256"}]},"xauth":true},)"
       R"("password":"xauth-pass","pre_shared_key":"psk/secret","username":"alice"}})"},
      {"ipsec without xauth", noXAuth,
       R"({"ipsec":{"gateway":"fw.example.com","options":)" + defaultOptions + R"(,"pre_shared_key":"psk/secret"}})"},
      {"openvpn", openvpnStart(),
       R"({"openvpn":{"challenge_response":"blue","config":"client\ndev tun\nremote vpn.example.com 1194 udp\n",)"
       R"("otp":"123456","otp_mode":"comma","password":"pw","reconnect":true,)"
       R"("secrets":{"key":"-----BEGIN PRIVATE KEY-----\n...\n",)"
       R"("tls-auth":"-----BEGIN OpenVPN Static key V1-----\n"},"username":"bob"}})"},
      {"openvpn with nothing optional", bare,
       R"({"openvpn":{"config":"client\n","otp_mode":"none","reconnect":false,"secrets":{}}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(TovikJSON::encode(c.credentials), c.json);
    const auto read = TovikJSON::decode<TunnelCredentials>(c.json);
    EXPECT_EQ(read.index(), c.credentials.index());
    EXPECT_TRUE(read == c.credentials);
    EXPECT_EQ(TovikJSON::encode(read), c.json);
  }
}

TEST(TunnelCredentialsJSON, CaseMembersAreTakenInAFixedOrder) {
  const std::string openconnect = TovikJSON::encode(Json(signInResult()));
  const std::string ipsec = TovikJSON::encode(Json(ipsecStart()));
  const std::string openvpn = TovikJSON::encode(Json(openvpnStart()));
  struct Case {
    const char* name;
    std::string json;
    std::size_t index;  // 0 openconnect, 1 ipsec, 2 openvpn
  };
  const Case cases[] = {
      {"openvpn before ipsec", R"({"ipsec":)" + ipsec + R"(,"openvpn":)" + openvpn + "}", 2},
      {"openconnect before all", R"({"ipsec":)" + ipsec + R"(,"openconnect":)" + openconnect + R"(,"openvpn":)" +
                                     openvpn + "}",
       0},
      {"null openconnect is absent", R"({"openconnect":null,"ipsec":)" + ipsec + "}", 1},
      {"null openvpn is absent", R"({"openvpn":null,"ipsec":)" + ipsec + "}", 1},
      {"unknown members are ignored", R"({"wireguard":{},"openvpn":)" + openvpn + "}", 2},
  };
  for (const auto& c : cases) EXPECT_EQ(TovikJSON::decode<TunnelCredentials>(c.json).index(), c.index) << c.name;
}

TEST(TunnelCredentialsJSON, BrokenStartDataGiveTypedErrors) {
  struct Case {
    const char* name;
    const char* patch;  // one JSON Patch operation
    const char* base;   // "openconnect", "ipsec" or "openvpn"
    K kind;
    const char* path;
  };
  const Case cases[] = {
      {"no case member", R"({"op":"remove","path":"/ipsec"})", "ipsec", K::keyNotFound, "ipsec"},
      {"null ipsec", R"({"op":"replace","path":"/ipsec","value":null})", "ipsec", K::valueNotFound, "ipsec"},
      {"ipsec without pre-shared key", R"({"op":"remove","path":"/ipsec/pre_shared_key"})", "ipsec", K::keyNotFound,
       "ipsec.pre_shared_key"},
      {"ipsec without options", R"({"op":"remove","path":"/ipsec/options"})", "ipsec", K::keyNotFound,
       "ipsec.options"},
      {"ipsec without gateway", R"({"op":"remove","path":"/ipsec/gateway"})", "ipsec", K::keyNotFound,
       "ipsec.gateway"},
      {"ipsec password a number", R"({"op":"replace","path":"/ipsec/password","value":7})", "ipsec", K::typeMismatch,
       "ipsec.password"},
      {"ipsec unknown group", R"({"op":"replace","path":"/ipsec/options/phase2/dh_group","value":3})", "ipsec",
       K::dataCorrupted, "ipsec.options.phase2.dh_group"},
      {"openvpn unknown otp mode", R"({"op":"replace","path":"/openvpn/otp_mode","value":"Comma"})", "openvpn",
       K::dataCorrupted, "openvpn.otp_mode"},
      {"openvpn without otp mode", R"({"op":"remove","path":"/openvpn/otp_mode"})", "openvpn", K::keyNotFound,
       "openvpn.otp_mode"},
      {"openvpn without reconnect", R"({"op":"remove","path":"/openvpn/reconnect"})", "openvpn", K::keyNotFound,
       "openvpn.reconnect"},
      {"openvpn without secrets", R"({"op":"remove","path":"/openvpn/secrets"})", "openvpn", K::keyNotFound,
       "openvpn.secrets"},
      {"openvpn without config", R"({"op":"remove","path":"/openvpn/config"})", "openvpn", K::keyNotFound,
       "openvpn.config"},
      {"openvpn unknown block", R"({"op":"add","path":"/openvpn/secrets/secret","value":"x"})", "openvpn",
       K::dataCorrupted, "openvpn.secrets.secret"},
      {"openvpn secrets as a list", R"({"op":"replace","path":"/openvpn/secrets","value":[]})", "openvpn",
       K::typeMismatch, "openvpn.secrets"},
      {"openvpn secret not a text", R"({"op":"replace","path":"/openvpn/secrets/key","value":1})", "openvpn",
       K::typeMismatch, "openvpn.secrets.key"},
      {"openvpn challenge answer not a text", R"({"op":"replace","path":"/openvpn/challenge_response","value":[]})",
       "openvpn", K::typeMismatch, "openvpn.challenge_response"},
      {"openvpn reconnect a text", R"({"op":"replace","path":"/openvpn/reconnect","value":"yes"})", "openvpn",
       K::typeMismatch, "openvpn.reconnect"},
      {"openconnect without cookie", R"({"op":"remove","path":"/openconnect/cookie"})", "openconnect",
       K::keyNotFound, "openconnect.cookie"},
      {"openconnect bad fingerprint", R"({"op":"replace","path":"/openconnect/fingerprint","value":"AAAA"})",
       "openconnect", K::dataCorrupted, "openconnect.fingerprint"},
      {"not an object", R"({"op":"replace","path":"","value":["ipsec"]})", "ipsec", K::typeMismatch, ""},
  };
  const std::map<std::string, Json> bases{{"openconnect", Json(TunnelCredentials(signInResult()))},
                                          {"ipsec", Json(TunnelCredentials(ipsecStart()))},
                                          {"openvpn", Json(TunnelCredentials(openvpnStart()))}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Json& base = bases.at(c.base);
    ASSERT_NO_THROW(js::decode<TunnelCredentials>(base));
    try {
      js::decode<TunnelCredentials>(base.patch(Json::array({TovikJSON::parse(c.patch)})));
      ADD_FAILURE() << "read without error";
    } catch (const JSONError& e) {
      EXPECT_EQ(e.kind(), c.kind) << e.what();
      EXPECT_EQ(e.codingPath(), c.path) << e.what();
    }
  }
}

TEST(OpenVPNPasswordLine, JoinsPasswordCodeAndChallengeAnswer) {
  struct Case {
    const char* name;
    std::optional<SecretString> password;
    std::optional<SecretString> otp;
    OTP mode;
    std::optional<SecretString> answer;
    bool concatenate;
    std::optional<std::string> line;
  };
  const std::nullopt_t none = std::nullopt;
  const Case cases[] = {
      {"password alone", "hunter2", none, OTP::none, none, false, "hunter2"},
      {"password alone, concatenate flag", "hunter2", none, OTP::append, none, true, "hunter2"},
      {"code appended", "hunter2", "123456", OTP::append, none, false, "hunter2123456"},
      {"code after a comma", "hunter2", "123456", OTP::comma, none, false, "hunter2,123456"},
      {"code ignored in mode none", "hunter2", "123456", OTP::none, none, false, "hunter2"},
      {"answer in challenge-response form", "hunter2", none, OTP::none, "blue", false, "SCRV1:aHVudGVyMg==:Ymx1ZQ=="},
      {"answer concatenated", "hunter2", none, OTP::none, "blue", true, "hunter2blue"},
      {"comma code and answer", "hunter2", "123456", OTP::comma, "blue", false,
       "SCRV1:aHVudGVyMiwxMjM0NTY=:Ymx1ZQ=="},
      {"appended code and concatenated answer", "hunter2", "123456", OTP::append, "blue", true, "hunter2123456blue"},
      {"ignored code and answer", "hunter2", "123456", OTP::none, "blue", false, "SCRV1:aHVudGVyMg==:Ymx1ZQ=="},
      {"no password", none, "123456", OTP::comma, "blue", false, none},
      {"no password, concatenate", none, none, OTP::none, "blue", true, none},
      {"empty code after a comma", "hunter2", "", OTP::comma, none, false, "hunter2,"},
      {"empty answer", "hunter2", none, OTP::none, "", false, "SCRV1:aHVudGVyMg==:"},
      {"empty password", "", none, OTP::none, none, false, ""},
      {"empty password with answer", "", none, OTP::none, "blue", false, "SCRV1::Ymx1ZQ=="},
      {"non-ASCII texts as UTF-8 bytes", "pässwörd", none, OTP::none, "grün", false, "SCRV1:cMOkc3N3w7ZyZA==:Z3LDvG4="},
      {"nothing trimmed", " pw ", " 1 ", OTP::append, " a ", true, " pw  1  a "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OpenVPNStart start;
    start.password = c.password;
    start.otp = c.otp;
    start.otpMode = c.mode;
    start.challengeResponse = c.answer;
    const auto line = start.managementPassword(c.concatenate);
    ASSERT_EQ(line.has_value(), c.line.has_value());
    if (line) {
      EXPECT_EQ(line->revealed(), *c.line);
    }
  }
}

TEST(OpenVPNPasswordLine, PrintsOnlyTheMask) {
  const auto line = openvpnStart().managementPassword(false);
  ASSERT_TRUE(line);
  EXPECT_EQ(testing::PrintToString(*line), "<redacted>");
  EXPECT_EQ(fmt::format("{}", *line), "<redacted>");
  EXPECT_EQ(OpenVPNStart::maximumCredentialLength, 127u);
}

}  // namespace
}  // namespace tovik
