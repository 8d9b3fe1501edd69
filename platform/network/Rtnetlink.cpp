/*
 * Asks the kernel about routes and links over one netlink socket, opened with the object and
 * closed with it. Lookups either query a single route or load a fresh table and walk it, then copy
 * names and addresses into strings before the libnl objects are released. Lookups report failure
 * as an absent or empty result, while opening the socket and adding a route throw.
 */
#include "platform/network/Rtnetlink.hpp"

#include <arpa/inet.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <netlink/netlink.h>
#include <netlink/route/link.h>
#include <netlink/route/route.h>

#include <cstring>
#include <limits>

#include "platform/network/NetworkError.hpp"
#include "platform/network/NetworkValues.hpp"

namespace tovik {

namespace {

// Holds one reference to a libnl address and gives it back on every way out of a scope. The two
// structs below do the same for a route and a cache. A null value is fine, but a copy would
// release the same object twice.
struct Address {
  nl_addr* value = nullptr;
  ~Address() { nl_addr_put(value); }
};
struct Route {
  rtnl_route* value = nullptr;
  ~Route() { rtnl_route_put(value); }
};
struct Cache {
  nl_cache* value = nullptr;
  ~Cache() { nl_cache_free(value); }
};

std::optional<std::string> linkName(int ifindex) {
  char name[IF_NAMESIZE] = {};
  // Interface indexes start at 1. A positive one can still have no name if the link went away
  // since it was read.
  if (ifindex <= 0 || ::if_indextoname(static_cast<unsigned>(ifindex), name) == nullptr) return std::nullopt;
  return std::string(name);
}

std::optional<std::string> addressText(nl_addr* address) {
  if (address == nullptr) return std::nullopt;
  const int family = nl_addr_get_family(address);
  const unsigned size = nl_addr_get_len(address);
  // The length is checked with the family because inet_ntop reads 4 or 16 bytes without knowing
  // how many there are.
  if ((family != AF_INET || size != 4) && (family != AF_INET6 || size != 16)) return std::nullopt;
  char text[INET6_ADDRSTRLEN] = {};
  if (!::inet_ntop(family, nl_addr_get_binary_addr(address), text, sizeof text)) return std::nullopt;
  return std::string(text);
}

// Of a multipath route only the first hop is considered; a route without hops gives null.
rtnl_nexthop* firstHop(rtnl_route* route) {
  return rtnl_route_get_nnexthops(route) > 0 ? rtnl_route_nexthop_n(route, 0) : nullptr;
}

}  // namespace

Rtnetlink::Rtnetlink() : socket_(nl_socket_alloc()) {
  if (socket_ == nullptr) throw NetworkError::route(-NLE_NOMEM, "cannot open a netlink socket");
  if (const int r = nl_connect(socket_, NETLINK_ROUTE); r < 0) {
    // The destructor doesn't run when a constructor throws, so the socket has to be freed here.
    nl_socket_free(socket_);
    throw NetworkError::route(r, std::string("cannot open a netlink socket: ") + nl_geterror(r));
  }
}

Rtnetlink::~Rtnetlink() { nl_socket_free(socket_); }

std::optional<std::string> Rtnetlink::deviceFor(const std::string& address) {
  in6_addr bytes{};
  int family = AF_INET;
  std::size_t size = 4;
  // Rejects anything but an address up front, so text that isn't IPv4 can be parsed as IPv6 below
  // without checking the result.
  if (!netvalues::isAddress(address)) return std::nullopt;
  if (::inet_pton(AF_INET, address.c_str(), &bytes) != 1) {
    family = AF_INET6;
    size = 16;
    ::inet_pton(AF_INET6, address.c_str(), &bytes);
  }
  Address destination{nl_addr_build(family, &bytes, size)};
  if (destination.value == nullptr) return std::nullopt;
  Route found;
  // The kernel picks the route, so its own routing rules and metrics decide the answer.
  if (rtnl_route_lookup(socket_, destination.value, &found.value) < 0 || found.value == nullptr) return std::nullopt;
  // Unreachable, blackhole and similar routes lead to no device. Local ones are accepted, so one
  // of the machine's own addresses also gets an answer.
  if (rtnl_route_get_type(found.value) != RTN_UNICAST && rtnl_route_get_type(found.value) != RTN_LOCAL)
    return std::nullopt;
  rtnl_nexthop* hop = firstHop(found.value);
  return hop ? linkName(rtnl_route_nh_get_ifindex(hop)) : std::nullopt;
}

std::optional<Rtnetlink::DefaultRoute> Rtnetlink::defaultRoute() {
  Cache routes;
  // Loads IPv4 routes only; a default route for IPv6 is never reported.
  if (rtnl_route_alloc_cache(socket_, AF_INET, 0, &routes.value) < 0) return std::nullopt;
  std::optional<DefaultRoute> best;
  std::uint32_t bestMetric = std::numeric_limits<std::uint32_t>::max();
  for (nl_object* object = nl_cache_get_first(routes.value); object; object = nl_cache_get_next(object)) {
    auto* route = reinterpret_cast<rtnl_route*>(object);
    nl_addr* dst = rtnl_route_get_dst(route);
    // A default route is one with no destination or with a prefix length of 0. Other tables and
    // route types are skipped.
    if (rtnl_route_get_table(route) != RT_TABLE_MAIN || rtnl_route_get_type(route) != RTN_UNICAST ||
        (dst != nullptr && nl_addr_get_prefixlen(dst) != 0))
      continue;
    rtnl_nexthop* hop = firstHop(route);
    if (hop == nullptr) continue;
    auto device = linkName(rtnl_route_nh_get_ifindex(hop));
    if (!device) continue;
    const std::uint32_t metric = rtnl_route_get_priority(route);
    // The lowest metric wins and a tie keeps the earlier route: metrics 100, 50, 50 give the
    // second. Testing best first lets a route with the largest possible metric be taken when it is
    // the only one.
    if (best && metric >= bestMetric) continue;
    // The gateway is absent for a route that goes straight out of the device, and also when it
    // isn't a plain IPv4 or IPv6 address.
    best = DefaultRoute{addressText(rtnl_route_nh_get_gateway(hop)), *device};
    bestMetric = metric;
  }
  return best;
}

void Rtnetlink::addDefaultRoute(const std::string& gateway, const std::optional<std::string>& device) {
  netvalues::requireIPv4(gateway, "the gateway");
  // 0 stands for "no device given", which is free for this use because no link has that index.
  unsigned ifindex = 0;
  if (device) {
    netvalues::requireInterfaceName(*device);
    ifindex = ::if_nametoindex(device->c_str());
    if (ifindex == 0) throw NetworkError::route(-NLE_NODEV, "there is no link named " + *device);
  }
  in_addr bytes{};
  ::inet_pton(AF_INET, gateway.c_str(), &bytes);
  const in_addr any{};
  Address via{nl_addr_build(AF_INET, &bytes, 4)};
  Address destination{nl_addr_build(AF_INET, &any, 4)};
  Route route{rtnl_route_alloc()};
  // The hop has no wrapper because the route takes it over further down. Until then it must be
  // freed by hand, as in the failure branch below.
  rtnl_nexthop* hop = rtnl_route_nh_alloc();
  if (via.value == nullptr || destination.value == nullptr || route.value == nullptr || hop == nullptr) {
    if (hop) rtnl_route_nh_free(hop);
    throw NetworkError::route(-NLE_NOMEM, "out of memory");
  }
  nl_addr_set_prefixlen(destination.value, 0);
  rtnl_route_set_family(route.value, AF_INET);
  rtnl_route_set_table(route.value, RT_TABLE_MAIN);
  rtnl_route_set_scope(route.value, RT_SCOPE_UNIVERSE);
  rtnl_route_set_protocol(route.value, RTPROT_STATIC);
  rtnl_route_set_type(route.value, RTN_UNICAST);
  rtnl_route_set_dst(route.value, destination.value);
  rtnl_route_nh_set_gateway(hop, via.value);
  // Without a device the kernel finds the link through which the gateway can be reached.
  if (ifindex != 0) rtnl_route_nh_set_ifindex(hop, static_cast<int>(ifindex));
  // From here the route owns the hop and frees it along with itself.
  rtnl_route_add_nexthop(route.value, hop);
  // NLM_F_EXCL makes the kernel refuse when such a route already exists, so an existing one is not
  // replaced.
  if (const int r = rtnl_route_add(socket_, route.value, NLM_F_EXCL); r < 0)
    throw NetworkError::route(r, nl_geterror(r));
}

std::vector<std::pair<int, std::string>> Rtnetlink::links() {
  Cache cache;
  std::vector<std::pair<int, std::string>> out;
  // A failed load gives the same empty list as a system without links, so callers can't tell the
  // two apart.
  if (rtnl_link_alloc_cache(socket_, AF_UNSPEC, &cache.value) < 0) return out;
  for (nl_object* object = nl_cache_get_first(cache.value); object; object = nl_cache_get_next(object)) {
    auto* link = reinterpret_cast<rtnl_link*>(object);
    // The name belongs to the cache and is copied into the pair before the cache is freed.
    if (const char* name = rtnl_link_get_name(link)) out.emplace_back(rtnl_link_get_ifindex(link), name);
  }
  return out;
}

}  // namespace tovik
