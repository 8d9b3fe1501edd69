// What the connection coordinator hands a sign-in engine: the profile to
// sign in with and the secrets stored for it that this engine may use.
#pragma once

#include <optional>

#include "core/model/Enums.hpp"
#include "core/model/Secrets.hpp"
#include "core/openvpn/OpenVPNConfig.hpp"
#include "core/profile/Profile.hpp"

namespace tovik {

struct AuthenticationRequest {
  Profile profile;
  // Only when the profile remembers its password and it was not refused in
  // this run of the application; offered to the first suitable form.
  std::optional<SecretString> savedPassword{};
  std::optional<SecretString> preSharedKey{};   // the strongswan kind only
  OpenVPNConfig::Secrets openvpnSecrets{};      // the openvpn kind only
  LogLevel logLevel = LogLevel::info;           // passed on to the engine process

  friend bool operator==(const AuthenticationRequest&, const AuthenticationRequest&) = default;
};

}  // namespace tovik
