// The system's DNS as the helper sees it on Linux, whichever service keeps it:
// systemd-resolved (ResolvedDNS) or resolv.conf itself (ResolvConfDNS). The
// helper's network layer picks one for each operation. Both record what they
// publish in the DNSRegistry and check every value before it is written.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/network/DNSRegistry.hpp"

namespace tovik {

class DNSBackend {
 public:
  virtual ~DNSBackend() = default;

  virtual DNSBackendKind kind() const = 0;
  // Whether names under some domains only can go to a link's servers.
  virtual bool routesDomains() const = 0;

  // The configured servers by service: every link (resolved), or the file's
  // own servers under "resolv.conf". Fails with NetworkError "open".
  virtual std::map<std::string, std::vector<std::string>> configuredServers() = 0;
  // The link whose servers answer every name; none when no link does.
  virtual std::optional<std::string> primaryLink() = 0;
  // The primary service and its current servers.
  virtual std::optional<std::pair<std::string, std::vector<std::string>>> primaryServers() = 0;
  // The servers that answer names no link routes elsewhere, in the order used.
  virtual std::vector<std::string> resolvingServers() = 0;

  // Replaces a service's servers; fails with NetworkError.
  virtual void setServers(const std::string& service, const std::vector<std::string>& servers) = 0;
  // Publishes a link's DNS and records it; fails with NetworkError, then
  // nothing of it is left.
  virtual void publish(const LinkDNS& dns) = 0;
  // Takes out what `entry` published and forgets it; fails with NetworkError.
  virtual void remove(const RegistryEntry& entry) = 0;
};

// The service name the file back-end gives resolv.conf's own servers.
inline constexpr const char* kResolvConfService = "resolv.conf";

// Refuses a LinkDNS with a value that must not be written (NetworkError::Refused).
void requireValid(const LinkDNS& dns);

}  // namespace tovik
