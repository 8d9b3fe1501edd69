// Everything the helper needs, besides the start request's own settings, to
// start one tunnel with one engine: an OpenConnect sign-in result, the
// strongSwan start data or the OpenVPN start data. Secrets are held only in
// SecretString values, so no printed form of these records shows them.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <variant>

#include "core/bridge/AuthResult.hpp"
#include "core/profile/IPsecOptions.hpp"
#include "core/openvpn/OpenVPNConfig.hpp"
#include "core/profile/OpenVPNOptions.hpp"
#include "core/model/Secrets.hpp"
#include "core/json/TovikJSON.hpp"

namespace tovik {

struct IPsecStart {
  std::string gateway;
  IPsecOptions options;
  std::optional<std::string> username;  // XAuth
  std::optional<SecretString> password;  // XAuth
  SecretString preSharedKey;

  friend bool operator==(const IPsecStart&, const IPsecStart&) = default;
};

struct OpenVPNStart {
  // The most UTF-8 bytes the user name and the password line may have; the
  // sign-in engine and the start-request validation refuse longer ones.
  static constexpr std::size_t maximumCredentialLength = 127;

  std::string config;             // the rendering without key material
  OpenVPNConfig::Secrets secrets;  // the key blocks kept apart from the text
  std::optional<std::string> username;
  std::optional<SecretString> password;
  std::optional<SecretString> otp;  // a one-time code typed by the user
  OpenVPNOptions::OTP otpMode = OpenVPNOptions::OTP::none;
  std::optional<SecretString> challengeResponse;  // the answer to the static challenge
  bool reconnect = false;

  // The one text answered when openvpn asks for the password: the password,
  // joined with the one-time code as otpMode says, then with the static
  // challenge's answer, either appended (`concatenate`, the challenge's own
  // flag; false when the caller has none) or in the "SCRV1:" form. No value
  // without a password. Nothing is trimmed or length-checked here.
  std::optional<SecretString> managementPassword(bool concatenate) const;

  friend bool operator==(const OpenVPNStart&, const OpenVPNStart&) = default;
};

// JSON: one member named by the case, {"openconnect": {...}}, {"ipsec": {...}}
// or {"openvpn": {...}}, holding the record itself.
using TunnelCredentials = std::variant<AuthResult, IPsecStart, OpenVPNStart>;

void to_json(Json& j, const IPsecStart& start);
void from_json(const Json& j, IPsecStart& start);
void to_json(Json& j, const OpenVPNStart& start);
void from_json(const Json& j, OpenVPNStart& start);
void to_json(Json& j, const TunnelCredentials& credentials);
// Takes "openconnect" when present and not null, else "openvpn", else
// requires "ipsec"; other members are ignored.
TunnelCredentials fromJSON(const Json& j, std::type_identity<TunnelCredentials>);

}  // namespace tovik
