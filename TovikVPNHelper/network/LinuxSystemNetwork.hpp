// SystemNetwork on Linux: DNS through systemd-resolved on the system bus when
// it runs and resolv.conf points at it, else resolv.conf itself; routes and
// lookups over rtnetlink. No state between calls: each operation picks its DNS
// back-end and opens its own bus connection and netlink socket.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "TovikVPNHelper/network/SystemNetwork.hpp"
#include "platform/paths/Paths.hpp"

namespace tovik {

class DNSBackend;

class LinuxSystemNetwork final : public SystemNetwork {
 public:
  struct Settings {
    std::filesystem::path resolvConf;
    std::filesystem::path registryFolder;
    std::string busAddress;  // "unix:path=..."

    static Settings from(const Paths& paths);
  };

  explicit LinuxSystemNetwork(Settings settings) : settings_(std::move(settings)) {}

  std::map<std::string, std::vector<std::string>> persistentDNS() override;
  std::vector<std::string> tunnelServiceInterfaces() override;
  bool interfaceExists(const std::string& name) override;
  void removeServiceEntries(const std::string& name) override;
  std::optional<std::pair<std::string, std::vector<std::string>>> primaryServiceDNS() override;
  void setServiceDNS(const std::string& service, const std::vector<std::string>& servers) override;
  void setPersistentDNS(const std::string& service, const std::vector<std::string>& servers) override;
  std::optional<std::string> interfaceForDestination(const std::string& destination) override;
  std::optional<std::string> defaultRouter() override;
  void addDefaultRoute(const std::string& gateway, const std::optional<std::string>& device) override;
  void publish(const TunnelServiceEntry& entry) override;
  std::optional<std::string> primaryInterface() override;
  std::vector<std::string> globalDNSServers() override;
  bool routesMatchDomains() override;

  // The back-end in force now: resolved when it holds its bus name and
  // resolv.conf leads to it (a link into /run/systemd/resolve/, or only its
  // stub addresses), else the file.
  std::unique_ptr<DNSBackend> dnsBackend();

 private:
  // The back-end that published an entry, whichever is in force now.
  std::unique_ptr<DNSBackend> backendFor(bool resolved);

  Settings settings_;
};

}  // namespace tovik
