/*
 * Reads and changes the machine's DNS settings and default route, choosing between
 * systemd-resolved and the resolv.conf file anew on each call. Queries and new settings go to the
 * back-end in force now, while taking an entry out goes to the one recorded with it in the
 * registry, so a switch between the two does not strand old settings. That registry, a folder on
 * disk, is what links one call to the next. Route lookups turn a NetworkError into an empty
 * answer; changes let it reach the caller.
 */
#include "TovikVPNHelper/network/LinuxSystemNetwork.hpp"

#include <net/if.h>
#include <unistd.h>

#include <algorithm>

#include "platform/network/DNSBackend.hpp"
#include "platform/network/NetworkValues.hpp"
#include "platform/network/ResolvConf.hpp"
#include "platform/network/ResolvConfDNS.hpp"
#include "platform/network/ResolvConfFile.hpp"
#include "platform/network/ResolvedDNS.hpp"
#include "platform/network/Rtnetlink.hpp"

namespace tovik {

namespace fs = std::filesystem;

// A name shorter than a prefix yields a shorter piece and so does not match.
bool isTunnelInterface(std::string_view name) {
  return std::any_of(tunnelInterfacePrefixes.begin(), tunnelInterfacePrefixes.end(),
                     [&](std::string_view prefix) { return name.substr(0, prefix.size()) == prefix; });
}

LinuxSystemNetwork::Settings LinuxSystemNetwork::Settings::from(const Paths& paths) {
  return Settings{paths.resolvConf(), paths.dnsRegistryFolder(), "unix:path=" + paths.systemBusSocket().string()};
}

namespace {

// Failing to inspect the link is not final: the error code is ignored and the file's contents
// decide. An unreadable file counts as not leading to resolved.
bool resolvConfLeadsToResolved(const fs::path& path) {
  std::error_code error;
  if (fs::is_symlink(path, error)) {
    const std::string target = fs::read_symlink(path, error).string();
    // Matched without a leading slash, so that a relative link such as
    // ../run/systemd/resolve/stub-resolv.conf counts too.
    if (target.find("run/systemd/resolve/") != std::string::npos) return true;
  }
  try {
    const auto servers = ResolvConf::parse(ResolvConfFile(path).read()).servers();
    // all_of is true for an empty list, hence the first test. One other server beside the stub
    // addresses makes the answer false.
    return !servers.empty() && std::all_of(servers.begin(), servers.end(), [](const std::string& s) {
      return s == "127.0.0.53" || s == "127.0.0.54";
    });
  } catch (const NetworkError&) {
    return false;
  }
}

// Given to ResolvedDNS as a function. It opens its own netlink socket per call and reports a
// failure as no links.
std::vector<std::pair<int, std::string>> kernelLinks() {
  try {
    return Rtnetlink().links();
  } catch (const NetworkError&) {
    return {};
  }
}

}  // namespace

std::unique_ptr<DNSBackend> LinuxSystemNetwork::backendFor(bool resolved) {
  DNSRegistry registry(settings_.registryFolder);
  if (resolved) {
    if (auto bus = ResolvedBus::connect(settings_.busAddress); bus && bus->running())
      return std::make_unique<ResolvedDNS>(std::move(*bus), std::move(registry), kernelLinks);
    // No falling back to the file here: what resolved holds cannot be taken out through
    // resolv.conf.
    throw NetworkError::preferences("open", "systemd-resolved is not on the system bus");
  }
  return std::make_unique<ResolvConfDNS>(ResolvConfFile(settings_.resolvConf), std::move(registry));
}

std::unique_ptr<DNSBackend> LinuxSystemNetwork::dnsBackend() {
  if (resolvConfLeadsToResolved(settings_.resolvConf)) {
    // Not backendFor(true), which throws when resolved is absent; here that case has to fall
    // through to the file.
    if (auto bus = ResolvedBus::connect(settings_.busAddress); bus && bus->running())
      return std::make_unique<ResolvedDNS>(std::move(*bus), DNSRegistry(settings_.registryFolder), kernelLinks);
  }
  return backendFor(false);
}

std::map<std::string, std::vector<std::string>> LinuxSystemNetwork::persistentDNS() {
  return dnsBackend()->configuredServers();
}

std::vector<std::string> LinuxSystemNetwork::tunnelServiceInterfaces() {
  std::vector<std::string> out;
  for (const auto& entry : DNSRegistry(settings_.registryFolder).entries()) {
    if (isTunnelInterface(entry.dns.link)) out.push_back(entry.dns.link);
  }
  return out;  // the registry lists each link once, sorted
}

bool LinuxSystemNetwork::interfaceExists(const std::string& name) {
  // The name is checked first, so a malformed one is simply absent and never reaches the kernel.
  return netvalues::isInterfaceName(name) && ::if_nametoindex(name.c_str()) != 0;
}

void LinuxSystemNetwork::removeServiceEntries(const std::string& name) {
  netvalues::requireInterfaceName(name);
  const DNSRegistry registry(settings_.registryFolder);
  const auto entry = registry.find(name);
  // Removing a name that was never published does nothing.
  if (!entry) return;
  // resolved drops a link's settings when the link goes, so an entry of a
  // vanished link needs no bus, nor resolved itself, to be forgotten.
  if (entry->backend == DNSBackendKind::resolved && !interfaceExists(name)) {
    // Held until the return, so the erase happens under the registry's lock.
    const auto held = registry.lock();
    registry.erase(name);
    return;
  }
  backendFor(entry->backend == DNSBackendKind::resolved)->remove(*entry);
}

std::optional<std::pair<std::string, std::vector<std::string>>> LinuxSystemNetwork::primaryServiceDNS() {
  return dnsBackend()->primaryServers();
}

void LinuxSystemNetwork::setServiceDNS(const std::string& service, const std::vector<std::string>& servers) {
  dnsBackend()->setServers(service, servers);
}

void LinuxSystemNetwork::setPersistentDNS(const std::string& service, const std::vector<std::string>& servers) {
  dnsBackend()->setServers(service, servers);
}

std::optional<std::string> LinuxSystemNetwork::interfaceForDestination(const std::string& destination) {
  try {
    Rtnetlink netlink;
    if (destination == "default") {
      auto route = netlink.defaultRoute();
      // No default route and a failed lookup look the same to the caller: both give nullopt.
      return route ? std::optional(route->device) : std::nullopt;
    }
    return netlink.deviceFor(destination);
  } catch (const NetworkError&) {
    return std::nullopt;
  }
}

std::optional<std::string> LinuxSystemNetwork::defaultRouter() {
  try {
    auto route = Rtnetlink().defaultRoute();
    // While a tunnel holds the default route, its gateway is not the network's router, so none is
    // reported.
    if (!route || isTunnelInterface(route->device)) return std::nullopt;
    return route->gateway;
  } catch (const NetworkError&) {
    return std::nullopt;
  }
}

void LinuxSystemNetwork::addDefaultRoute(const std::string& gateway, const std::optional<std::string>& device) {
  // Both arguments are checked before a netlink socket is opened.
  netvalues::requireIPv4(gateway, "the gateway");
  if (device) netvalues::requireInterfaceName(*device);
  Rtnetlink().addDefaultRoute(gateway, device);
}

void LinuxSystemNetwork::publish(const TunnelServiceEntry& entry) {
  // The kernel already holds the tunnel's address (its engine set it), so only
  // the DNS part of the entry is written anywhere.
  LinkDNS dns{entry.interface, entry.dnsServers, entry.searchDomains, entry.matchDomains, entry.primary};
  // Checked before anything is touched, so an invalid entry leaves an earlier publication in
  // place.
  requireValid(dns);
  auto backend = dnsBackend();
  // A link published before through the other back-end is taken out there first.
  const auto earlier = DNSRegistry(settings_.registryFolder).find(entry.interface);
  // For example, a link first published through the file is removed there once resolved is in
  // force. If the removal throws, the new settings are not published. An earlier entry of the same
  // kind is left to publish.
  if (earlier && earlier->backend != backend->kind())
    backendFor(earlier->backend == DNSBackendKind::resolved)->remove(*earlier);
  backend->publish(dns);
}

std::optional<std::string> LinuxSystemNetwork::primaryInterface() { return dnsBackend()->primaryLink(); }

std::vector<std::string> LinuxSystemNetwork::globalDNSServers() { return dnsBackend()->resolvingServers(); }

bool LinuxSystemNetwork::routesMatchDomains() { return dnsBackend()->routesDomains(); }

}  // namespace tovik
