/*
 * Turns a tunnel description and its nested IPv4 and IPv6 records into JSON objects and back. The
 * writer and reader of a record must use the same key names, since nothing else ties them
 * together. Each reader builds a complete new value before assigning it, so a key that throws
 * leaves the caller's value as it was.
 */
#include "core/bridge/TunnelInfo.hpp"

namespace tovik {

using Strings = std::vector<std::string>;

void to_json(Json& j, const TunnelInfo::IPv4& ipv4) {
  j = Json::object();
  js::put(j, "address", ipv4.address);
  js::put(j, "netmask", ipv4.netmask);
}

void from_json(const Json& j, TunnelInfo::IPv4& ipv4) {
  ipv4 = TunnelInfo::IPv4{js::required<std::string>(j, "address"), js::optional<std::string>(j, "netmask")};
}

void to_json(Json& j, const TunnelInfo::IPv6& ipv6) {
  j = Json::object();
  js::put(j, "address", ipv6.address);
  js::put(j, "prefix_length", ipv6.prefixLength);
}

void from_json(const Json& j, TunnelInfo::IPv6& ipv6) {
  ipv6 = TunnelInfo::IPv6{js::required<std::string>(j, "address"), js::optional<std::int64_t>(j, "prefix_length")};
}

void to_json(Json& j, const TunnelInfo& info) {
  j = Json::object();
  js::put(j, "ifname", info.ifname);
  js::put(j, "ipv4", info.ipv4);
  js::put(j, "ipv6", info.ipv6);
  js::put(j, "dns", info.dns);
  js::put(j, "domains", info.domains);
  js::put(j, "split_include", info.splitInclude);
  js::put(j, "split_exclude", info.splitExclude);
  js::put(j, "mtu", info.mtu);
  js::put(j, "transport", info.transport);
  js::put(j, "auth_expires_at", info.authExpiresAt);
}

void from_json(const Json& j, TunnelInfo& info) {
  // The values are matched to members by position, so they must follow the declaration order. The
  // four string lists share one type: swapping two of them would still compile and mix up their
  // contents.
  info = TunnelInfo{
      js::required<std::string>(j, "ifname"),
      js::optional<TunnelInfo::IPv4>(j, "ipv4"),
      js::optional<TunnelInfo::IPv6>(j, "ipv6"),
      js::optional<Strings>(j, "dns"),
      js::optional<Strings>(j, "domains"),
      js::optional<Strings>(j, "split_include"),
      js::optional<Strings>(j, "split_exclude"),
      js::optional<std::int64_t>(j, "mtu"),
      js::optional<TunnelInfo::Transport>(j, "transport"),
      js::optional<std::int64_t>(j, "auth_expires_at"),
  };
}

}  // namespace tovik
