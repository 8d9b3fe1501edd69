// One saved connection: the gateway, its kind, who signs in, and the option
// records the sign-in engines and the helper need. The profile file is a JSON
// array of these; a file written by any earlier version keeps loading because
// every key but "id", "name", "vendor" and "server" may be missing.
#pragma once

#include <optional>
#include <string>

#include "core/model/Enums.hpp"
#include "core/profile/GatewayOptions.hpp"
#include "core/profile/IPsecOptions.hpp"
#include "core/profile/OpenVPNOptions.hpp"
#include "core/json/TovikJSON.hpp"
#include "core/model/UUID.hpp"

namespace tovik {

struct Profile {
  UUID id;
  std::string name;
  std::optional<std::string> description;
  Vendor vendor = Vendor::globalProtect;
  std::string server;  // as the user gave it; the engine that uses it reads it
  std::optional<std::string> username;
  bool rememberPassword = false;
  // Independent of one another; consumers read the one that belongs to the
  // vendor and engine and leave the others alone.
  std::optional<GlobalProtectOptions> globalProtect;
  std::optional<FortinetOptions> fortinet;
  std::optional<IPsecOptions> ipsec;
  std::optional<OpenVPNOptions> openvpn;
  std::optional<AdvancedOptions> advanced;

  // The engine that carries this profile's tunnel. Only a Fortinet profile
  // whose Fortinet options choose IPsec runs over strongSwan; whether it
  // carries IPsec options plays no part.
  EngineKind engine() const;

  friend bool operator==(const Profile&, const Profile&) = default;
};

void to_json(Json& j, const Profile& profile);
void from_json(const Json& j, Profile& profile);

}  // namespace tovik
