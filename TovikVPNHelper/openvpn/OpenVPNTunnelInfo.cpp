// Reading dns.json and building the tunnel information.
#include "TovikVPNHelper/openvpn/OpenVPNTunnelInfo.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <bit>

#include "TovikVPNHelper/openvpn/OpenVPNManagement.hpp"
#include "core/json/TovikJSON.hpp"
#include "core/text/WholeMatch.hpp"

namespace tovik::OpenVPN {

namespace {

// A whole address of the family: inet_pton alone would stop at a NUL byte.
bool isAddress(int family, const std::string& text) {
  if (text.find('\0') != std::string::npos) return false;
  // Sixteen bytes hold an IPv6 address, the longer of the two families. The parsed bytes are
  // thrown away, since callers keep the text and need only the verdict.
  unsigned char buffer[16];
  return inet_pton(family, text.c_str(), buffer) == 1;
}

// The pointer refers into the caller's map and stays good only as long as that entry does. Null
// means the name was not sent, which differs from a name sent with an empty value.
const std::string* value(const std::map<std::string, std::string>& environment, const std::string& name) {
  auto it = environment.find(name);
  return it == environment.end() ? nullptr : &it->second;
}

// A number openvpn reported, kept only within what it can mean.
std::optional<std::int64_t> numberWithin(const std::string* text, std::int64_t lowest, std::int64_t highest) {
  // A null text is accepted so that the result of value() can be passed straight in.
  if (!text) return std::nullopt;
  auto number = decimalNumber(*text);
  if (!number || *number < lowest || *number > highest) return std::nullopt;
  return number;
}

}  // namespace

void from_json(const Json& j, DNSFile::Server::Address& address) {
  address.address = js::required<std::string>(j, "address");
  address.port = js::optional<std::int64_t>(j, "port");
}

void from_json(const Json& j, DNSFile::Server& server) {
  server.addresses = js::required<std::vector<DNSFile::Server::Address>>(j, "addresses");
  server.resolveDomains = js::required<std::vector<std::string>>(j, "resolve_domains");
  server.dnssec = js::optional<std::string>(j, "dnssec");
  server.transport = js::optional<std::string>(j, "transport");
}

void from_json(const Json& j, DNSFile& file) {
  file.v = js::required<std::int64_t>(j, "v");
  file.dev = js::required<std::string>(j, "dev");
  file.searchDomains = js::required<std::vector<std::string>>(j, "search_domains");
  file.servers = js::required<std::vector<DNSFile::Server>>(j, "servers");
}

// Only JSONError counts as an unreadable file; an exception of another kind passes on to the
// caller.
std::optional<DNSFile> parseDNSFile(std::string_view text) {
  try {
    return js::decode<DNSFile>(TovikJSON::parse(text));
  } catch (const JSONError&) {
    return std::nullopt;
  }
}

std::optional<int> prefixLength(std::string_view netmask) {
  // inet_pton needs a terminated string, which a string_view does not promise.
  std::string text(netmask);
  if (!isAddress(AF_INET, text)) return std::nullopt;
  in_addr address{};
  inet_pton(AF_INET, text.c_str(), &address);
  const std::uint32_t mask = ntohl(address.s_addr);
  const int ones = std::popcount(mask);
  const std::uint32_t contiguous = ones == 0 ? 0 : ~std::uint32_t{0} << (32 - ones);
  if (mask != contiguous) return std::nullopt;
  return ones;
}

std::optional<std::pair<std::vector<std::string>, std::vector<std::string>>> chooseDNS(
    const std::vector<std::string>& searchDomains, const std::vector<DNSFile::Server>& servers) {
  for (const auto& server : servers) {
    if (server.transport && *server.transport != "plain") continue;
    if (server.dnssec && *server.dnssec == "yes") continue;
    // A single address on another port rules out the whole server, since the result carries
    // addresses without ports.
    if (!std::all_of(server.addresses.begin(), server.addresses.end(),
                     [](const auto& address) { return !address.port || *address.port == 53; }))
      continue;
    std::vector<std::string> addresses;
    for (const auto& address : server.addresses) addresses.push_back(address.address);
    std::vector<std::string> domains;
    // Keeps the first occurrence and the order: resolve domains a, b with search domains b, c give
    // a, b, c.
    auto add = [&](const std::string& domain) {
      if (std::find(domains.begin(), domains.end(), domain) == domains.end()) domains.push_back(domain);
    };
    for (const auto& domain : server.resolveDomains) add(domain);
    for (const auto& domain : searchDomains) add(domain);
    return std::pair{std::move(addresses), std::move(domains)};
  }
  return std::nullopt;
}

std::optional<TunnelInfo> tunnelInfo(const std::map<std::string, std::string>& environment,
                                     const std::optional<DNSFile>& dnsFile) {
  static const WholeMatch tunDevice("tun[0-9]{1,5}");
  const std::string* dev = value(environment, "dev");
  if (!dev || !tunDevice.matches(*dev)) return std::nullopt;

  TunnelInfo info{.ifname = *dev};
  if (const auto* local = value(environment, "ifconfig_local"); local && isAddress(AF_INET, *local)) {
    const auto* netmask = value(environment, "ifconfig_netmask");
    // A missing or malformed netmask does not lose the address; it is then reported as a single
    // host.
    info.ipv4 = TunnelInfo::IPv4{*local, netmask && isAddress(AF_INET, *netmask) ? *netmask : "255.255.255.255"};
  }
  if (const auto* local = value(environment, "ifconfig_ipv6_local"); local && isAddress(AF_INET6, *local))
    info.ipv6 = TunnelInfo::IPv6{*local, numberWithin(value(environment, "ifconfig_ipv6_netbits"), 0, 128)};
  if (!info.ipv4 && !info.ipv6) return std::nullopt;

  const auto* redirect = value(environment, "redirect_gateway");
  const bool fullTunnel = redirect && (*redirect == "1" || *redirect == "2");

  std::vector<std::string> routes;
  // Routes are numbered from 1 and the first gap ends the list: with 1, 2 and 4 present, only 1
  // and 2 are read. The upper bound limits the work whatever the environment holds.
  for (int n = 1; n <= 1024; ++n) {
    const auto* network = value(environment, "route_network_" + std::to_string(n));
    if (!network) break;
    const auto* netmask = value(environment, "route_netmask_" + std::to_string(n));
    auto prefix = netmask ? prefixLength(*netmask) : std::nullopt;
    if (isAddress(AF_INET, *network) && prefix) routes.push_back(*network + "/" + std::to_string(*prefix));
  }

  // Settings written for another device are ignored, and the tunnel is then reported without DNS.
  if (dnsFile && dnsFile->dev == *dev) {
    if (auto chosen = chooseDNS(dnsFile->searchDomains, dnsFile->servers)) {
      info.dns = std::move(chosen->first);
      info.domains = std::move(chosen->second);
    }
  }
  // splitInclude stays unset both for a full tunnel and when no route was usable, so a reader
  // cannot tell the two apart by it.
  if (!fullTunnel && !routes.empty()) info.splitInclude = std::move(routes);
  // 68 is the least an IPv4 link may carry; a tun device takes no more than 65535.
  info.mtu = numberWithin(value(environment, "tun_mtu"), 68, 65535);
  return info;
}

}  // namespace tovik::OpenVPN
