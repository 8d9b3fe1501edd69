// The helper's one interface to the system's DNS and routing state: the
// network state guard and the tunnel service's snapshot use nothing else.
// LinuxSystemNetwork implements it; tests give the guard a fake.
//
// On Linux a "service" is a link by name, except that the file back-end keeps
// resolv.conf's own servers under the service "resolv.conf". The "primary"
// interface is the link whose DNS answers every name (never simply the device
// of the default route: a def1 tunnel leaves the physical default in place).
#pragma once

#include <array>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/network/NetworkError.hpp"

namespace tovik {

// What the helper publishes for a running tunnel.
struct TunnelServiceEntry {
  std::string interface;  // e.g. tun0; also the service of the entry
  std::string address;    // the tunnel's IPv4 address
  std::optional<std::string> netmask{};
  bool primary = false;  // the tunnel carries all traffic and answers every name
  std::vector<std::string> dnsServers;
  std::vector<std::string> searchDomains;
  // The only domains resolved through the tunnel's servers (empty: all names).
  std::vector<std::string> matchDomains;

  friend bool operator==(const TunnelServiceEntry&, const TunnelServiceEntry&) = default;
};

// Names that mark an interface as a tunnel, shared with the path watcher.
inline constexpr std::array<std::string_view, 5> tunnelInterfacePrefixes{"utun", "tun", "tap", "ipsec", "ppp"};
bool isTunnelInterface(std::string_view name);

// Every failing operation throws NetworkError; the lookups answer an empty
// result instead.
class SystemNetwork {
 public:
  virtual ~SystemNetwork() = default;

  // The configured DNS servers of every service, possibly empty lists.
  virtual std::map<std::string, std::vector<std::string>> persistentDNS() = 0;
  // Tunnel interfaces the helper published DNS for, unique and sorted.
  virtual std::vector<std::string> tunnelServiceInterfaces() = 0;
  virtual bool interfaceExists(const std::string& name) = 0;
  // Takes out the DNS published for an interface.
  virtual void removeServiceEntries(const std::string& name) = 0;
  // The primary service and its current DNS servers.
  virtual std::optional<std::pair<std::string, std::vector<std::string>>> primaryServiceDNS() = 0;
  virtual void setServiceDNS(const std::string& service, const std::vector<std::string>& servers) = 0;
  // Replaces (empty: clears) a service's configured servers.
  virtual void setPersistentDNS(const std::string& service, const std::vector<std::string>& servers) = 0;
  // The interface the kernel routes an address through; for "default", the
  // device of the default route itself.
  virtual std::optional<std::string> interfaceForDestination(const std::string& destination) = 0;
  // The default route's gateway, unless that route goes through a tunnel.
  virtual std::optional<std::string> defaultRouter() = 0;
  // Adds a default route via an IPv4 gateway, on `device` when named.
  virtual void addDefaultRoute(const std::string& gateway, const std::optional<std::string>& device = std::nullopt) = 0;
  virtual void publish(const TunnelServiceEntry& entry) = 0;
  virtual std::optional<std::string> primaryInterface() = 0;
  // The servers that answer every name the system resolves, in the order used.
  virtual std::vector<std::string> globalDNSServers() = 0;
  // Whether names under some domains only can go to a tunnel's servers; when
  // not, a split tunnel's servers are not used at all.
  virtual bool routesMatchDomains() = 0;
};

}  // namespace tovik
