/*
 * Publishes a link's DNS through systemd-resolved and works out from resolved's own state which
 * link answers every name. Links are named outside and numbered on the bus, so names are turned
 * into indexes on the way in and back into names through links_ on the way out. Publishing records
 * the link in the registry, then sends servers, domains and the default-route flag; removal
 * reverts the link, then erases the record. Both hold the registry's lock throughout.
 */
#include "platform/network/ResolvedDNS.hpp"

#include <net/if.h>

#include <algorithm>
#include <set>

#include "platform/network/NetworkError.hpp"
#include "platform/network/NetworkValues.hpp"

namespace tovik {

namespace {

// Checks the form of the name before asking the kernel, where 0 means no such link.
int indexOf(const std::string& link) {
  netvalues::requireInterfaceName(link);
  const unsigned index = ::if_nametoindex(link.c_str());
  if (index == 0) throw NetworkError::preferences("find service", "there is no link named " + link);
  return static_cast<int>(index);
}

}  // namespace

// Each pair is a domain and its route-only flag. Search domains a.example, routing domains
// a.example and b.example, and allNames give (a.example, false), (b.example, true), (".", true): a
// domain in both lists stays a search domain.
std::vector<std::pair<std::string, bool>> ResolvedDNS::linkDomains(const LinkDNS& dns) {
  std::vector<std::pair<std::string, bool>> out;
  for (const auto& domain : dns.searchDomains) out.emplace_back(domain, false);
  for (const auto& domain : dns.routingDomains) {
    if (std::find(dns.searchDomains.begin(), dns.searchDomains.end(), domain) == dns.searchDomains.end())
      out.emplace_back(domain, true);
  }
  if (dns.allNames) out.emplace_back(".", true);
  return out;
}

std::vector<std::string> ResolvedDNS::serversOf(int ifindex, const std::vector<ResolvedBus::Server>& all) const {
  std::vector<std::string> out;
  for (const auto& server : all) {
    if (server.ifindex == ifindex) out.push_back(server.address);
  }
  return out;
}

std::optional<std::string> ResolvedDNS::nameOf(int ifindex) {
  for (const auto& [index, name] : links_()) {
    if (index == ifindex) return name;
  }
  return std::nullopt;
}

std::map<std::string, std::vector<std::string>> ResolvedDNS::configuredServers() {
  std::vector<ResolvedBus::Server> all;
  try {
    all = bus_.dns();
  } catch (const NetworkError& e) {
    // Rewrapped so that a failure to list the servers is reported under the step "open" instead of
    // "DNS settings".
    throw NetworkError::preferences("open", e.what());
  }
  std::map<std::string, std::vector<std::string>> out;
  // A link without servers still appears, with an empty list. Servers whose index matches no
  // listed link are left out.
  for (const auto& [index, name] : links_()) out[name] = serversOf(index, all);
  return out;
}

std::vector<int> ResolvedDNS::allNamesLinks() {
  // The set removes duplicates and sorts by index, so the callers that take the first link get the
  // lowest index.
  std::set<int> rooted;
  for (const auto& domain : bus_.domains()) {
    if (domain.ifindex > 0 && domain.name == "." && domain.routeOnly) rooted.insert(domain.ifindex);
  }
  std::vector<int> out;
  for (int index : rooted) {
    try {
      // The root domain alone isn't enough; the default-route flag must be set as well. This costs
      // extra bus calls for each candidate, so only links with the root domain are asked.
      if (bus_.defaultRoute(index)) out.push_back(index);
    } catch (const NetworkError&) {
      // A link that went away meanwhile answers nothing.
    }
  }
  return out;
}

std::optional<std::string> ResolvedDNS::primaryLink() {
  try {
    const auto links = allNamesLinks();
    if (!links.empty()) return nameOf(links.front());
  } catch (const NetworkError&) {
  }
  return std::nullopt;
}

std::optional<std::pair<std::string, std::vector<std::string>>> ResolvedDNS::primaryServers() {
  try {
    const auto links = allNamesLinks();
    if (links.empty()) return std::nullopt;
    auto name = nameOf(links.front());
    if (!name) return std::nullopt;
    // The servers are fetched after the link is chosen. A link with no servers gives its name with
    // an empty list, not "none".
    return std::pair{*name, serversOf(links.front(), bus_.dns())};
  } catch (const NetworkError&) {
    return std::nullopt;
  }
}

// With a "~." link, its servers answer every name no other link routes; without
// one, resolved asks its global servers and those of every default-route link.
std::vector<std::string> ResolvedDNS::resolvingServers() {
  try {
    const auto all = bus_.dns();
    auto links = allNamesLinks();
    std::vector<std::string> out;
    if (links.empty()) {
      // Index 0 selects the global servers, which therefore come ahead of those of the links.
      out = serversOf(0, all);
      std::set<int> withServers;
      for (const auto& server : all) {
        // Only links that have servers are asked for the flag, as others would add nothing to the
        // result.
        if (server.ifindex > 0) withServers.insert(server.ifindex);
      }
      for (int index : withServers) {
        try {
          if (bus_.defaultRoute(index)) links.push_back(index);
        } catch (const NetworkError&) {
        }
      }
    }
    for (int index : links) {
      for (auto& server : serversOf(index, all)) out.push_back(std::move(server));
    }
    return out;
  } catch (const NetworkError&) {
    return {};
  }
}

void ResolvedDNS::setServers(const std::string& service, const std::vector<std::string>& servers) {
  // Changes the link's servers only: its domains, its flag and the registry entry stay as they
  // are.
  netvalues::requireServers(servers);
  bus_.setLinkDNS(indexOf(service), servers);
}

void ResolvedDNS::publish(const LinkDNS& dns) {
  requireValid(dns);
  // Looked up before the lock and the record, so an unknown link fails without leaving an entry
  // behind.
  const int index = indexOf(dns.link);
  const auto held = registry_.lock();
  // Recorded first, so that restore reverts the link even after a crash half-way.
  registry_.put(RegistryEntry{dns, DNSBackendKind::resolved});
  try {
    bus_.setLinkDNS(index, dns.servers);
    bus_.setLinkDomains(index, linkDomains(dns));
    // Sent even when false, so that publishing a split tunnel clears the flag a full one had set.
    bus_.setLinkDefaultRoute(index, dns.allNames);
  } catch (const NetworkError&) {
    try {
      // Reverting drops all three settings, however many were applied, and the entry is erased
      // only once that worked. Settings from an earlier publish of the link are not brought back.
      bus_.revertLink(index);
      registry_.erase(dns.link);
    } catch (const NetworkError&) {
      // The entry stays, so that restore tries again.
    }
    throw;
  }
}

void ResolvedDNS::remove(const RegistryEntry& entry) {
  const auto held = registry_.lock();
  // resolved forgets a link's settings when the link goes; only a link that is
  // still there has anything to revert.
  if (netvalues::isInterfaceName(entry.dns.link)) {
    if (const unsigned index = ::if_nametoindex(entry.dns.link.c_str()); index != 0)
      bus_.revertLink(static_cast<int>(index));
  }
  // Reached when the revert worked or there was nothing to revert. A failed revert throws first
  // and keeps the entry.
  registry_.erase(entry.dns.link);
}

}  // namespace tovik
