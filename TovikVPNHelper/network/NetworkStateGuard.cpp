/*
 * Decides what to change in DNS and routing around a tunnel, and leaves every lookup and change to
 * the SystemNetwork it refers to. It keeps nothing between calls: the caller takes the snapshot
 * before the tunnel starts and hands it back to restore. Publish and verify both ask where the
 * probe address is routed to tell a full tunnel from a split one, so the tunnel's routes must be
 * in place before either call. Restore goes from published entries to configured servers to the
 * default route, and a change that fails becomes a note while the next step still runs.
 */
#include "TovikVPNHelper/network/NetworkStateGuard.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <bit>
#include <charconv>

#include "platform/network/NetworkValues.hpp"

namespace tovik {

namespace {

std::string joined(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& item : items) out += (out.empty() ? "" : ", ") + item;
  return out;
}

// A name or address from outside, as it may appear in a log line.
std::string shownName(const std::string& name) {
  return netvalues::isInterfaceName(name) ? name : netvalues::display(name);
}
std::string shownAddress(const std::string& address) {
  return netvalues::isAddress(address) ? address : netvalues::display(address);
}

std::optional<int> prefixLength(const std::string& text) {
  in_addr mask{};
  if (netvalues::isIPv4Address(text) && ::inet_pton(AF_INET, text.c_str(), &mask) == 1)
    return std::popcount(mask.s_addr);
  std::string_view digits = text;
  // from_chars takes no leading plus, so the sign comes off here and a minus is applied after the
  // parse.
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  long value = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // The whole text must be used up, or "24abc" would pass as 24.
  if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  if (text.front() == '-') value = -value;
  if (value < 0 || value > 32) return std::nullopt;
  return static_cast<int>(value);
}

}  // namespace

NetworkSnapshot NetworkStateGuard::snapshot() {
  NetworkSnapshot snapshot;
  snapshot.persistentDNS = system_.persistentDNS();
  // Linux keeps no router of its own once a full tunnel replaced the default
  // route, so the one before the tunnel is kept for restore.
  snapshot.defaultGateway = system_.defaultRouter();
  // Asked only when there is a gateway, so a snapshot taken here has no device without one.
  if (snapshot.defaultGateway) snapshot.defaultDevice = system_.interfaceForDestination(defaultRouteDestination);
  return snapshot;
}

std::optional<std::string> NetworkStateGuard::publish(const TunnelInfo& info) {
  if (!info.dns || info.dns->empty() || !info.ipv4) return std::nullopt;
  // An outside address is looked up rather than "default", because def1 routes take all traffic
  // while the default route stays on the physical link.
  const bool full = system_.interfaceForDestination(routeProbeAddress) == info.ifname;
  const std::vector<std::string> domains = info.domains.value_or(std::vector<std::string>{});
  // With the domain "corp.example" a split tunnel gets it both for searching and for matching. A
  // full tunnel gets it only for searching, since an empty match list means all names.
  TunnelServiceEntry entry{info.ifname, info.ipv4->address, info.ipv4->netmask, full, *info.dns, domains,
                           full ? std::vector<std::string>{} : domains};
  // This decides only the wording of the note: the entry is published either way.
  const bool routed = full || domains.empty() || system_.routesMatchDomains();
  try {
    system_.publish(entry);
  } catch (const NetworkError& e) {
    return std::string("the tunnel's DNS servers were not published: ") + e.what();
  }
  if (full) return "the tunnel's DNS servers answer every query";
  // Tested before the routing case, because routed is also true when there are no domains.
  if (domains.empty()) return "the tunnel carries only some networks and names no domains, so its DNS servers are not used";
  if (!routed) return "the tunnel's DNS servers are not used: resolv.conf cannot send only " + joined(domains) + " to them";
  return "the tunnel's DNS servers answer for " + joined(domains);
}

std::vector<std::string> NetworkStateGuard::verify(const TunnelInfo& info) {
  const std::string& tunnel = info.ifname;
  if (!system_.interfaceExists(tunnel)) return {"the tunnel interface " + shownName(tunnel) + " does not exist"};

  std::vector<std::string> problems;
  std::string probe = routeProbeAddress;
  std::string label = defaultProbeLabel;
  for (const auto& route : info.splitInclude.value_or(std::vector<std::string>{})) {
    if (auto address = probeAddress(route)) {
      probe = label = *address;
      break;
    }
  }
  const auto via = system_.interfaceForDestination(probe);
  if (!via) problems.push_back("there is no route to " + label);
  else if (*via != tunnel) problems.push_back("traffic to " + label + " goes through " + *via + ", not " + tunnel);

  if (!info.dns || info.dns->empty()) return problems;
  // A split tunnel's servers need not answer every name, so the DNS checks below are for full
  // tunnels.
  if (system_.interfaceForDestination(routeProbeAddress) != tunnel) return problems;
  if (system_.primaryInterface() != tunnel) {
    problems.push_back("DNS queries do not go through " + tunnel);
    return problems;
  }
  const auto global = system_.globalDNSServers();
  const bool used = std::any_of(info.dns->begin(), info.dns->end(), [&](const std::string& server) {
    return std::find(global.begin(), global.end(), server) != global.end();
  });
  if (!used) problems.push_back("the system does not use the tunnel's DNS servers");
  return problems;
}

std::vector<std::string> NetworkStateGuard::restore(const NetworkSnapshot& snapshot,
                                                    const std::optional<TunnelInfo>& info) {
  std::vector<std::string> notes;
  const std::vector<std::string> tunnelServers =
      info && info->dns ? *info->dns : std::vector<std::string>{};

  for (const auto& name : system_.tunnelServiceInterfaces()) {
    // The entries of an interface that still exists may belong to a running tunnel, so they stay.
    if (system_.interfaceExists(name)) continue;
    try {
      system_.removeServiceEntries(name);
      notes.push_back("removed the DNS entries of " + name);
    } catch (const NetworkError& e) {
      notes.push_back("could not remove the DNS entries of " + name + ": " + e.what());
    }
  }

  if (!tunnelServers.empty()) {
    if (auto primary = system_.primaryServiceDNS()) {
      const auto& [service, current] = *primary;
      std::vector<std::string> kept;
      for (const auto& server : current) {
        if (std::find(tunnelServers.begin(), tunnelServers.end(), server) == tunnelServers.end())
          kept.push_back(server);
      }
      const auto saved = snapshot.persistentDNS.find(service);
      if (!kept.empty() && kept.size() < current.size()) {
        try {
          system_.setServiceDNS(service, kept);
          notes.push_back("removed the tunnel's DNS servers from service " + service);
        } catch (const NetworkError& e) {
          notes.push_back("could not remove the tunnel's DNS servers from service " + service + ": " + e.what());
        }
      } else if (kept.empty() && !current.empty() && saved != snapshot.persistentDNS.end() &&
                 saved->second != current) {
        // Only the ended tunnel's servers are left, and they answer no more:
        // the service gets the servers it had before the tunnel.
        try {
          system_.setServiceDNS(service, saved->second);
          notes.push_back((saved->second.empty() ? "cleared the DNS servers of service "
                                                 : "restored the DNS servers of service ") +
                          service);
        } catch (const NetworkError& e) {
          notes.push_back("could not restore the DNS servers of service " + service + ": " + e.what());
        }
      }
    }
  }

  std::optional<std::map<std::string, std::vector<std::string>>> current;
  try {
    // Read only now, because the step above may have changed the same service. If the read fails,
    // the loop is skipped and the default route is still looked after.
    current = system_.persistentDNS();
  } catch (const NetworkError&) {
  }
  if (current) {
    for (const auto& [service, saved] : snapshot.persistentDNS) {
      const auto now = current->find(service);
      if (now == current->end() || now->second == saved) continue;
      // Servers that are neither empty nor exactly the tunnel's list, order included, count as
      // someone else's change and stay. Without the tunnel's list there is nothing to compare
      // with, so every difference is undone.
      const bool ours = !info || !info->dns || now->second == *info->dns;
      if (!now->second.empty() && !ours) continue;
      try {
        system_.setPersistentDNS(service, saved);
        notes.push_back((saved.empty() ? "cleared the DNS servers of service " : "restored the DNS servers of service ") +
                        service);
      } catch (const NetworkError& e) {
        notes.push_back("could not restore the DNS servers of service " + service + ": " + e.what());
      }
    }
  }

  restoreDefaultRoute(snapshot, notes);
  return notes;
}

void NetworkStateGuard::restoreDefaultRoute(const NetworkSnapshot& snapshot, std::vector<std::string>& notes) {
  // A default route that is already there is left alone, whatever interface it uses.
  if (system_.interfaceForDestination(defaultRouteDestination)) return;
  // A router the system still reports goes before the one in the snapshot, and is then added
  // without naming a device.
  std::optional<std::string> gateway = system_.defaultRouter();
  std::optional<std::string> device;
  if (!gateway && snapshot.defaultGateway) {
    // The route before the tunnel, where it led through a link that is still
    // there and is no tunnel.
    if (snapshot.defaultDevice &&
        (isTunnelInterface(*snapshot.defaultDevice) || !system_.interfaceExists(*snapshot.defaultDevice)))
      return;
    gateway = snapshot.defaultGateway;
    device = snapshot.defaultDevice;
  }
  if (!gateway) return;
  try {
    system_.addDefaultRoute(*gateway, device);
    notes.push_back("added the default route via " + *gateway);
  } catch (const NetworkError& e) {
    notes.push_back("could not add the default route via " + shownAddress(*gateway) + ": " + e.what());
  }
}

std::optional<std::string> NetworkStateGuard::probeAddress(const std::string& route) {
  const std::size_t slash = route.find('/');
  std::vector<std::string> parts;
  for (std::string part : {route.substr(0, slash), slash == std::string::npos ? std::string() : route.substr(slash + 1)}) {
    if (!part.empty()) parts.push_back(std::move(part));
  }
  in_addr address{};
  if (parts.empty() || !netvalues::isIPv4Address(parts[0]) || ::inet_pton(AF_INET, parts[0].c_str(), &address) != 1)
    return std::nullopt;
  if (parts.size() == 1) return parts[0];
  const auto length = prefixLength(parts[1]);
  if (!length) return std::nullopt;
  if (*length >= 31) return parts[0];
  const std::uint32_t value = ntohl(address.s_addr);
  if (value == 0xffffffffu) return std::nullopt;  // no address follows 255.255.255.255
  address.s_addr = htonl(value + 1);
  char text[INET_ADDRSTRLEN] = {};
  return std::string(::inet_ntop(AF_INET, &address, text, sizeof text));
}

}  // namespace tovik
