// The one description of a running tunnel for the whole system, whichever
// engine runs it: reported by the connect-mode bridge, built by the IPsec and
// OpenVPN supervisors, kept in the helper's status, events and state file.
// The values come from a gateway and are kept as they came; whoever writes
// them into the system checks them first.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/model/Enumeration.hpp"
#include "core/json/TovikJSON.hpp"

namespace tovik {

struct TunnelInfo {
  struct IPv4 {
    std::string address;
    std::optional<std::string> netmask{};

    friend bool operator==(const IPv4&, const IPv4&) = default;
  };

  struct IPv6 {
    std::string address;
    std::optional<std::int64_t> prefixLength{};

    friend bool operator==(const IPv6&, const IPv6&) = default;
  };

  // How the tunnel's packets travel.
  enum class Transport { tls, dtls, esp };

  std::string ifname;
  std::optional<IPv4> ipv4{};
  std::optional<IPv6> ipv6{};
  std::optional<std::vector<std::string>> dns{};
  std::optional<std::vector<std::string>> domains{};
  std::optional<std::vector<std::string>> splitInclude{};
  std::optional<std::vector<std::string>> splitExclude{};
  std::optional<std::int64_t> mtu{};
  std::optional<Transport> transport{};
  std::optional<std::int64_t> authExpiresAt{};  // seconds since 1970-01-01 00:00 UTC

  friend bool operator==(const TunnelInfo&, const TunnelInfo&) = default;
};

template <>
struct EnumTable<TunnelInfo::Transport> {
  static constexpr std::string_view name = "Transport";
  static constexpr std::array<std::pair<TunnelInfo::Transport, std::string_view>, 3> cases{{
      {TunnelInfo::Transport::tls, "tls"},
      {TunnelInfo::Transport::dtls, "dtls"},
      {TunnelInfo::Transport::esp, "esp"},
  }};
};

void to_json(Json& j, const TunnelInfo::IPv4& ipv4);
void from_json(const Json& j, TunnelInfo::IPv4& ipv4);
void to_json(Json& j, const TunnelInfo::IPv6& ipv6);
void from_json(const Json& j, TunnelInfo::IPv6& ipv6);
void to_json(Json& j, const TunnelInfo& info);
void from_json(const Json& j, TunnelInfo& info);

}  // namespace tovik
