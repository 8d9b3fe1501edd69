/*
 * Holds two rtnetlink sockets: one only receives change notifications, the other carries queries.
 * The notifications are not parsed; they only tell that something moved, so a caller drains them
 * and then asks usableLinks() for the present state. That method dumps links, addresses and routes
 * into three caches and joins them by interface index. Between calls nothing is kept but the two
 * sockets.
 */
#include "platform/network/RtnetlinkWatch.hpp"

#include <linux/rtnetlink.h>
#include <net/if.h>
#include <netlink/netlink.h>
#include <netlink/route/addr.h>
#include <netlink/route/link.h>
#include <netlink/route/route.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <set>

#include "platform/network/NetworkError.hpp"

namespace tovik {

namespace {

// Starts null so that an early return in usableLinks() after one failed dump still releases the
// dumps that succeeded.
struct Cache {
  nl_cache* value = nullptr;
  ~Cache() { nl_cache_free(value); }
};

bool isDefault(rtnl_route* route) {
  nl_addr* dst = rtnl_route_get_dst(route);
  return rtnl_route_get_table(route) == RT_TABLE_MAIN && rtnl_route_get_type(route) == RTN_UNICAST &&
         (dst == nullptr || nl_addr_get_prefixlen(dst) == 0);
}

}  // namespace

RtnetlinkWatch::RtnetlinkWatch() {
  notifications_ = ::socket(AF_NETLINK, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, NETLINK_ROUTE);
  if (notifications_ < 0)
    throw NetworkError::route(-NLE_FAILURE, std::string("cannot open a netlink socket: ") + std::strerror(errno));
  sockaddr_nl address{};
  address.nl_family = AF_NETLINK;
  // These groups cover the same three things usableLinks() reads, so a change to its answer brings
  // a notification.
  address.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR | RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_ROUTE;
  if (::bind(notifications_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    // Saved first, because close() may overwrite errno.
    const int error = errno;
    ::close(notifications_);
    throw NetworkError::route(-NLE_FAILURE,
                              std::string("cannot follow netlink notifications: ") + std::strerror(error));
  }
  // The destructor does not run when a constructor throws, so each failure from here on releases
  // what was opened before it.
  query_ = nl_socket_alloc();
  if (query_ == nullptr) {
    ::close(notifications_);
    throw NetworkError::route(-NLE_NOMEM, "cannot open a netlink socket");
  }
  if (const int r = nl_connect(query_, NETLINK_ROUTE); r < 0) {
    nl_socket_free(query_);
    ::close(notifications_);
    throw NetworkError::route(r, std::string("cannot open a netlink socket: ") + nl_geterror(r));
  }
}

RtnetlinkWatch::~RtnetlinkWatch() {
  nl_socket_free(query_);
  ::close(notifications_);
}

bool RtnetlinkWatch::drainNotifications() {
  bool any = false;
  char buffer[16384];
  // Runs until recv() has nothing left. The bytes are dropped, so a message cut to the buffer size
  // does no harm.
  for (;;) {
    ssize_t n = ::recv(notifications_, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n > 0) {
      any = true;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // ENOBUFS: the kernel dropped notifications; something changed.
    if (n < 0 && errno == ENOBUFS) {
      any = true;
      continue;
    }
    return any;
  }
}

std::vector<RtnetlinkWatch::Link> RtnetlinkWatch::usableLinks() {
  Cache links, addresses, routes;
  if (rtnl_link_alloc_cache(query_, AF_UNSPEC, &links.value) < 0 ||
      rtnl_addr_alloc_cache(query_, &addresses.value) < 0 ||
      rtnl_route_alloc_cache(query_, AF_UNSPEC, 0, &routes.value) < 0)
    return {};

  std::set<int> global;
  for (nl_object* o = nl_cache_get_first(addresses.value); o; o = nl_cache_get_next(o)) {
    auto* address = reinterpret_cast<rtnl_addr*>(o);
    // Leaves out link-local and host addresses, which reach nothing beyond the link.
    if (rtnl_addr_get_scope(address) == RT_SCOPE_UNIVERSE) global.insert(rtnl_addr_get_ifindex(address));
  }
  std::map<int, std::uint32_t> metrics;
  for (nl_object* o = nl_cache_get_first(routes.value); o; o = nl_cache_get_next(o)) {
    auto* route = reinterpret_cast<rtnl_route*>(o);
    if (!isDefault(route)) continue;
    const std::uint32_t metric = rtnl_route_get_priority(route);
    // A multipath route counts for the link of each of its next hops, with the one metric of the
    // route.
    for (int i = 0; i < rtnl_route_get_nnexthops(route); ++i) {
      const int index = rtnl_route_nh_get_ifindex(rtnl_route_nexthop_n(route, i));
      // With two defaults on a link, say metrics 600 and 100, the link ends up with 100.
      auto [it, added] = metrics.emplace(index, metric);
      if (!added) it->second = std::min(it->second, metric);
    }
  }

  std::vector<Link> usable;
  for (nl_object* o = nl_cache_get_first(links.value); o; o = nl_cache_get_next(o)) {
    auto* link = reinterpret_cast<rtnl_link*>(o);
    const unsigned flags = rtnl_link_get_flags(link);
    const int index = rtnl_link_get_ifindex(link);
    const char* name = rtnl_link_get_name(link);
    if (name == nullptr || (flags & IFF_LOOPBACK) || !(flags & IFF_UP) || rtnl_link_get_carrier(link) == 0 ||
        !global.contains(index))
      continue;
    Link out{index, name, std::nullopt};
    if (auto metric = metrics.find(index); metric != metrics.end()) out.defaultRouteMetric = metric->second;
    usable.push_back(std::move(out));
  }
  // Metric 100 on link 5, 600 on link 3 and no default on link 2 give the order 5, 3, 2. The index
  // settles ties, so equal states give equal lists.
  std::sort(usable.begin(), usable.end(), [](const Link& a, const Link& b) {
    if (a.defaultRouteMetric.has_value() != b.defaultRouteMetric.has_value()) return a.defaultRouteMetric.has_value();
    if (a.defaultRouteMetric && *a.defaultRouteMetric != *b.defaultRouteMetric)
      return *a.defaultRouteMetric < *b.defaultRouteMetric;
    return a.index < b.index;
  });
  return usable;
}

}  // namespace tovik
