// The file back-end: the system resolves with resolv.conf alone. A full
// tunnel's servers go first and its domains to the head of the search list;
// the file has no way to send only some names to some servers, so a split
// tunnel's servers are not written at all (routesDomains() is false).
#pragma once

#include "platform/network/DNSBackend.hpp"
#include "platform/network/ResolvConfFile.hpp"

namespace tovik {

class ResolvConfDNS final : public DNSBackend {
 public:
  ResolvConfDNS(ResolvConfFile file, DNSRegistry registry) : file_(std::move(file)), registry_(std::move(registry)) {}

  DNSBackendKind kind() const override { return DNSBackendKind::resolvConf; }
  bool routesDomains() const override { return false; }

  std::map<std::string, std::vector<std::string>> configuredServers() override;
  std::optional<std::string> primaryLink() override;
  std::optional<std::pair<std::string, std::vector<std::string>>> primaryServers() override;
  std::vector<std::string> resolvingServers() override;

  void setServers(const std::string& service, const std::vector<std::string>& servers) override;
  void publish(const LinkDNS& dns) override;
  void remove(const RegistryEntry& entry) override;

 private:
  std::vector<ResolvConfEdit> edits() const;
  std::optional<RegistryEntry> primaryEntry(const ResolvConf& conf) const;

  ResolvConfFile file_;
  DNSRegistry registry_;
};

}  // namespace tovik
