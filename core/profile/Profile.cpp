/*
 * Chooses the engine of a saved profile and converts the profile to and from its JSON object.
 * Reading replaces the whole target, so nothing of its earlier content survives. An option record
 * that is missing or null stays absent; defaults are filled in only inside a record that is
 * present.
 */
#include "core/profile/Profile.hpp"

namespace tovik {

EngineKind Profile::engine() const {
  // The record is tested before it is read, so a Fortinet profile without one falls through to its
  // vendor's engine. A Fortinet record on a profile of another vendor has no effect.
  if (vendor == Vendor::fortinet && fortinet && fortinet->connection == FortinetOptions::Connection::ipsec)
    return EngineKind::strongswan;
  // The qualified name is needed: a plain engine(vendor) would find this member function, which
  // takes no argument, and hide the free one.
  return tovik::engine(vendor);
}

void to_json(Json& j, const Profile& profile) {
  j = Json::object();
  js::put(j, "id", profile.id);
  js::put(j, "name", profile.name);
  js::put(j, "description", profile.description);
  js::put(j, "vendor", profile.vendor);
  js::put(j, "server", profile.server);
  js::put(j, "username", profile.username);
  js::put(j, "remember_password", profile.rememberPassword);
  js::put(j, "globalprotect", profile.globalProtect);
  js::put(j, "fortinet", profile.fortinet);
  js::put(j, "ipsec", profile.ipsec);
  js::put(j, "openvpn", profile.openvpn);
  js::put(j, "advanced", profile.advanced);
}

void from_json(const Json& j, Profile& profile) {
  profile = Profile{
      .id = js::required<UUID>(j, "id"),
      .name = js::required<std::string>(j, "name"),
      .description = js::optional<std::string>(j, "description"),
      .vendor = js::required<Vendor>(j, "vendor"),
      .server = js::required<std::string>(j, "server"),
      .username = js::optional<std::string>(j, "username"),
      .rememberPassword = js::optional(j, "remember_password", false),
      .globalProtect = js::optional<GlobalProtectOptions>(j, "globalprotect"),
      .fortinet = js::optional<FortinetOptions>(j, "fortinet"),
      .ipsec = js::optional<IPsecOptions>(j, "ipsec"),
      .openvpn = js::optional<OpenVPNOptions>(j, "openvpn"),
      .advanced = js::optional<AdvancedOptions>(j, "advanced"),
  };
}

}  // namespace tovik
