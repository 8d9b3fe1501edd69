// The helper's policy for the system's DNS and routes around one tunnel, over
// SystemNetwork: publish the tunnel's DNS, verify a connected tunnel, restore
// what a tunnel left behind. It never fails: what it did or found comes back
// as sentences for the tunnel service's log.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "TovikVPNHelper/network/NetworkGuard.hpp"
#include "TovikVPNHelper/network/SystemNetwork.hpp"

namespace tovik {

class NetworkStateGuard final : public NetworkGuard {
 public:
  // The destination whose route tells whether a tunnel carries all traffic.
  static constexpr const char* routeProbeAddress = "198.51.100.1";
  static constexpr const char* defaultProbeLabel = "the internet";
  static constexpr const char* defaultRouteDestination = "default";

  explicit NetworkStateGuard(SystemNetwork& system) : system_(system) {}

  NetworkSnapshot snapshot() override;
  std::optional<std::string> publish(const TunnelInfo& info) override;
  std::vector<std::string> verify(const TunnelInfo& info) override;
  std::vector<std::string> restore(const NetworkSnapshot& snapshot, const std::optional<TunnelInfo>& info) override;

  // An address inside an IPv4 route ("10.0.0.0/8" -> "10.0.0.1"), or none.
  static std::optional<std::string> probeAddress(const std::string& route);

 private:
  void restoreDefaultRoute(const NetworkSnapshot& snapshot, std::vector<std::string>& notes);

  SystemNetwork& system_;
};

}  // namespace tovik
