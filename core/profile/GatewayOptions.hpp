// The small per-vendor records a profile carries: GlobalProtect and Fortinet
// settings, and the advanced options (MTU, UDP switch, trusted servers).
// Keys missing on reading take the defaults below, so a profile written by
// an earlier version keeps loading.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/model/Enumeration.hpp"
#include "core/json/TovikJSON.hpp"
#include "core/profile/TrustedServer.hpp"

namespace tovik {

struct GlobalProtectOptions {
  enum class ConnectTarget { portal, gateway };

  ConnectTarget connectTo = ConnectTarget::portal;
  std::optional<std::string> preferredGateway;

  friend bool operator==(const GlobalProtectOptions&, const GlobalProtectOptions&) = default;
};

struct FortinetOptions {
  // Decides the profile's engine: SSL VPN runs over OpenConnect, IPsec over strongSwan.
  enum class Connection { sslVPN, ipsec };
  enum class SignIn { password, saml };

  Connection connection = Connection::sslVPN;
  std::optional<std::string> realm;
  SignIn signIn = SignIn::password;

  friend bool operator==(const FortinetOptions&, const FortinetOptions&) = default;
};

struct AdvancedOptions {
  // Not range-checked here: the editor and the start-request validation do that.
  std::optional<std::int64_t> mtu;
  bool disableUDP = false;
  std::vector<TrustedServer> trustedServers;  // in the order they were added

  friend bool operator==(const AdvancedOptions&, const AdvancedOptions&) = default;
};

template <>
struct EnumTable<GlobalProtectOptions::ConnectTarget> {
  using E = GlobalProtectOptions::ConnectTarget;
  static constexpr std::string_view name = "ConnectTarget";
  static constexpr std::array<std::pair<E, std::string_view>, 2> cases{{
      {E::portal, "portal"},
      {E::gateway, "gateway"},
  }};
};

template <>
struct EnumTable<FortinetOptions::Connection> {
  using E = FortinetOptions::Connection;
  static constexpr std::string_view name = "Connection";
  static constexpr std::array<std::pair<E, std::string_view>, 2> cases{{
      {E::sslVPN, "ssl_vpn"},
      {E::ipsec, "ipsec"},
  }};
};

template <>
struct EnumTable<FortinetOptions::SignIn> {
  using E = FortinetOptions::SignIn;
  static constexpr std::string_view name = "SignIn";
  static constexpr std::array<std::pair<E, std::string_view>, 2> cases{{
      {E::password, "password"},
      {E::saml, "saml"},
  }};
};

void to_json(Json& j, const GlobalProtectOptions& options);
void from_json(const Json& j, GlobalProtectOptions& options);
void to_json(Json& j, const FortinetOptions& options);
void from_json(const Json& j, FortinetOptions& options);
void to_json(Json& j, const AdvancedOptions& options);
void from_json(const Json& j, AdvancedOptions& options);

}  // namespace tovik
