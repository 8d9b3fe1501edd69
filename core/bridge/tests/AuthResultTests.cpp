// AuthResult, ResolvePin, TrustedServer and URL: the records that carry a
// sign-in beyond the bridge.
#include <gtest/gtest.h>

#include <type_traits>

#include "core/bridge/AuthResult.hpp"
#include "core/profile/TrustedServer.hpp"
#include "core/profile/TunnelCredentials.hpp"

namespace tovik {
namespace {

const std::string kPin = "pin-sha256:AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=";

AuthResult sampleResult() {
  return AuthResult{VPNProtocol::gp, SecretString("authcookie=abc/def"),
                    *URL::fromString("https://vpn.example.com:8443/ssl-vpn"), "vpn.example.com",
                    *CertificatePin::fromRaw(kPin), ResolvePin{"vpn.example.com", "2001:db8::1"}};
}

TEST(AuthResultJSON, WritesEveryKeyAndReadsItBack) {
  const std::string text = R"({"connect_url":"https://vpn.example.com:8443/ssl-vpn","cookie":"authcookie=abc/def",)"
                           R"("fingerprint":")" + kPin + R"(","host":"vpn.example.com","protocol":"gp",)"
                           R"("resolve":{"host":"vpn.example.com","ip":"2001:db8::1"}})";
  EXPECT_EQ(TovikJSON::encode(sampleResult()), text);
  EXPECT_EQ(TovikJSON::decode<AuthResult>(text), sampleResult());
}

// An empty URL or pin would write JSON ("" for connect_url or fingerprint)
// that no reader accepts: there is no way to build one, nor a record that
// holds one, so no such JSON can be written.
TEST(AuthResultJSON, HasNoEmptyValueThatCouldNotBeReadBack) {
  static_assert(!std::is_default_constructible_v<URL>);
  static_assert(!std::is_default_constructible_v<CertificatePin>);
  static_assert(!std::is_default_constructible_v<AuthResult>);
  static_assert(!std::is_default_constructible_v<TrustedServer>);
  static_assert(!std::is_default_constructible_v<TunnelCredentials>);
  // What an empty value would have written is refused when read.
  for (const char* key : {"connect_url", "fingerprint"}) {
    Json j = Json(sampleResult());
    j[key] = "";
    EXPECT_THROW(js::decode<AuthResult>(j), JSONError) << key;
  }
  // Every value that can be built reads back as itself, also held in the
  // credentials.
  const TunnelCredentials credentials = sampleResult();
  EXPECT_EQ(TovikJSON::decode<TunnelCredentials>(TovikJSON::encode(credentials)), credentials);
}

TEST(AuthResultJSON, ResolveIsOptionalButComplete) {
  auto result = sampleResult();
  result.resolve.reset();
  auto text = TovikJSON::encode(result);
  EXPECT_EQ(text.find("resolve"), std::string::npos);
  EXPECT_EQ(TovikJSON::decode<AuthResult>(text), result);

  struct Case {
    const char* name;
    std::string change;  // a key and value that replace the sample's
    const char* path;
  };
  const Case cases[] = {
      {"resolve without ip", R"("resolve":{"host":"vpn.example.com"})", "resolve.ip"},
      {"fingerprint without its prefix", R"("fingerprint":"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=")",
       "fingerprint"},
      {"connect_url not a URL", R"("connect_url":"https://vpn example.com/")", "connect_url"},
      {"connect_url relative", R"("connect_url":"/ssl-vpn")", "connect_url"},
      {"unknown protocol", R"("protocol":"GP")", "protocol"},
      {"cookie null", R"("cookie":null)", "cookie"},
  };
  for (const auto& c : cases) {
    auto j = Json(sampleResult());
    auto change = TovikJSON::parse("{" + c.change + "}");
    for (const auto& [key, value] : change.items()) j[key] = value;
    try {
      js::decode<AuthResult>(j);
      ADD_FAILURE() << c.name << ": read";
    } catch (const JSONError& e) {
      EXPECT_EQ(e.codingPath(), c.path) << c.name << ": " << e.what();
    }
  }
}

TEST(URLText, AcceptsAbsoluteURLsUnchangedAndRefusesTheRest) {
  for (std::string_view good : {"https://vpn.example.com", "https://[2001:db8::1]:443/a%20b?x=1#f", "HTTPS://a",
                                "mailto:a@b", "x+y-z.w:"}) {
    auto url = URL::fromString(good);
    ASSERT_TRUE(url) << good;
    EXPECT_EQ(url->absoluteString(), good);
  }
  EXPECT_EQ(URL::fromString("HTTPS://a")->scheme(), "https");
  for (std::string_view bad : {"", "vpn.example.com", "/path", ":x", "1http://a", "https://a b", "https://a\n",
                               "https://a%2", "https://a%zz", "https://\"a\"", "https://ä.example", "https://a\\b"})
    EXPECT_FALSE(URL::fromString(bad)) << bad;
  try {
    TovikJSON::decode<URL>(R"("not a url")");
    FAIL();
  } catch (const JSONError& e) {
    EXPECT_EQ(e.kind(), JSONError::Kind::dataCorrupted);
    EXPECT_EQ(e.debugDescription(), "Invalid URL string.");
  }
}

TEST(TrustedServerJSON, AllThreeKeysRequiredAndThePinChecked) {
  TrustedServer server{"vpn.example.com", 443, *CertificatePin::fromRaw(kPin)};
  const std::string text = R"({"host":"vpn.example.com","pin":")" + kPin + R"(","port":443})";
  EXPECT_EQ(TovikJSON::encode(server), text);
  EXPECT_EQ(TovikJSON::decode<TrustedServer>(text), server);
  for (const std::string& text : std::vector<std::string>{R"({"host":"h","port":443})", R"({"pin":")" + kPin + R"(","port":443})",
                           R"({"host":"h","pin":")" + kPin + R"("})", R"({"host":"h","port":443,"pin":"pin-sha256:x"})",
                           R"({"host":"h","port":"443","pin":")" + kPin + R"("})"})
    EXPECT_THROW(TovikJSON::decode<TrustedServer>(text), JSONError) << text;
  // Host case counts: the server is the one the connection named.
  EXPECT_NE(server, (TrustedServer{"VPN.example.com", 443, server.pin}));
  EXPECT_NE(std::hash<TrustedServer>{}(server), std::hash<TrustedServer>{}(TrustedServer{"vpn.example.com", 444, server.pin}));
}

}  // namespace
}  // namespace tovik
