// The resolved back-end: systemd-resolved keeps every link's DNS and the system
// resolves through it. A full tunnel's link gets its servers, its search
// domains, the routing domain "~." (every name no more specific domain claims)
// and the default-route flag; a split tunnel's link gets its servers, its
// domains (as search domains, which resolved also routes) and no default route,
// so only names under those domains go to it.
#pragma once

#include <functional>

#include "platform/network/DNSBackend.hpp"
#include "platform/network/ResolvedBus.hpp"

namespace tovik {

class ResolvedDNS final : public DNSBackend {
 public:
  // Every link the kernel has: index and name.
  using LinkList = std::function<std::vector<std::pair<int, std::string>>()>;

  ResolvedDNS(ResolvedBus bus, DNSRegistry registry, LinkList links)
      : bus_(std::move(bus)), registry_(std::move(registry)), links_(std::move(links)) {}

  DNSBackendKind kind() const override { return DNSBackendKind::resolved; }
  bool routesDomains() const override { return true; }

  std::map<std::string, std::vector<std::string>> configuredServers() override;
  std::optional<std::string> primaryLink() override;
  std::optional<std::pair<std::string, std::vector<std::string>>> primaryServers() override;
  std::vector<std::string> resolvingServers() override;

  void setServers(const std::string& service, const std::vector<std::string>& servers) override;
  void publish(const LinkDNS& dns) override;
  void remove(const RegistryEntry& entry) override;

  // The domains SetLinkDomains gets for a published link, in this order: the
  // search domains, the routing-only domains, and "." (route only) for a link
  // that answers every name.
  static std::vector<std::pair<std::string, bool>> linkDomains(const LinkDNS& dns);

 private:
  // Links with "~." and the default-route flag, by index.
  std::vector<int> allNamesLinks();
  std::vector<std::string> serversOf(int ifindex, const std::vector<ResolvedBus::Server>& all) const;
  std::optional<std::string> nameOf(int ifindex);

  ResolvedBus bus_;
  DNSRegistry registry_;
  LinkList links_;
};

}  // namespace tovik
