// The gateway address of a Fortinet SSL VPN profile that signs in through a
// SAML identity provider, and where that sign-in starts. The sign-in itself
// (OpenConnectEngine::signInWithSAML) probes the gateway's certificate, lets
// the user decide on it, and asks the application to run the web sign-in,
// which hands back the gateway's session cookie.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/model/URL.hpp"

namespace tovik {

struct FortinetGateway {
  static constexpr std::string_view certificateQuestionID = "c1";
  static constexpr std::string_view samlQuestionID = "c2";
  static constexpr std::string_view samlStartPath = "remote/saml/start";
  static constexpr std::string_view realmQueryItem = "realm";
  static constexpr std::string_view sessionCookie = "SVPNCOOKIE";
  static constexpr std::string_view landingPath = "/sslvpn/portal";

  std::string host;  // percent-decoded, without brackets around an IPv6 address
  std::int64_t port = 443;
  URL url;                             // "https://" + the server's host and port part + "/"
  std::optional<std::string> realm{};  // the server's path without the surrounding "/"

  // "vpn.example.com", "vpn.example.com:10443/sales?x", " [fd00::1]:8443/ ".
  // None for a text without a host, with a port that is not a number in
  // 1...65535, with user information ("user@host") or that is no URL.
  static std::optional<FortinetGateway> parse(std::string_view server);

  friend bool operator==(const FortinetGateway&, const FortinetGateway&) = default;
};

// The gateway's SAML start page; a present, non-empty realm is its one query
// item, percent-encoded as a query value.
URL samlStartURL(const FortinetGateway& gateway, const std::optional<std::string>& realm);

// Every byte but A-Z, a-z, 0-9 and "-._~" as %XX ("+", "&", "=" and "%"
// included).
std::string percentEncodedQueryValue(std::string_view text);

}  // namespace tovik
