// Removing what charon left of its routing table, over rtnetlink (libnl).
#include "TovikVPNHelper/ipsec/CharonRouting.hpp"

#include <netlink/netlink.h>
#include <netlink/route/route.h>
#include <netlink/route/rule.h>

#include <memory>

namespace tovik {

namespace {

struct SocketCloser {
  void operator()(nl_sock* socket) const { nl_socket_free(socket); }
};
struct CacheFreer {
  void operator()(nl_cache* cache) const { nl_cache_free(cache); }
};
using Socket = std::unique_ptr<nl_sock, SocketCloser>;
using Cache = std::unique_ptr<nl_cache, CacheFreer>;

struct Removal {
  nl_sock* socket;
  std::uint32_t table;
  int removed = 0;
  int failed = 0;
};

}  // namespace

std::vector<std::string> removeRoutingTable(std::uint32_t table) {
  const std::string name = "routing table " + std::to_string(table);
  Socket socket(nl_socket_alloc());
  if (!socket) return {"could not open a netlink socket to remove charon's " + name};
  if (int r = nl_connect(socket.get(), NETLINK_ROUTE); r < 0)
    return {"could not open a netlink socket to remove charon's " + name + ": " + nl_geterror(r)};

  std::vector<std::string> notes;
  nl_cache* rules = nullptr;
  if (int r = rtnl_rule_alloc_cache(socket.get(), AF_UNSPEC, &rules); r < 0) {
    notes.push_back("could not read the routing rules: " + std::string(nl_geterror(r)));
  } else {
    Cache owned(rules);
    Removal removal{socket.get(), table};
    nl_cache_foreach(
        rules,
        [](nl_object* object, void* context) {
          auto* r = static_cast<Removal*>(context);
          auto* rule = reinterpret_cast<rtnl_rule*>(object);
          if (rtnl_rule_get_table(rule) != r->table) return;
          (rtnl_rule_delete(r->socket, rule, 0) < 0 ? r->failed : r->removed)++;
        },
        &removal);
    if (removal.removed > 0) notes.push_back("removed the routing rule to charon's " + name);
    if (removal.failed > 0) notes.push_back("could not remove a routing rule to charon's " + name);
  }

  nl_cache* routes = nullptr;
  if (int r = rtnl_route_alloc_cache(socket.get(), AF_UNSPEC, 0, &routes); r < 0) {
    notes.push_back("could not read the routes: " + std::string(nl_geterror(r)));
  } else {
    Cache owned(routes);
    Removal removal{socket.get(), table};
    nl_cache_foreach(
        routes,
        [](nl_object* object, void* context) {
          auto* r = static_cast<Removal*>(context);
          auto* route = reinterpret_cast<rtnl_route*>(object);
          if (rtnl_route_get_table(route) != r->table) return;
          (rtnl_route_delete(r->socket, route, 0) < 0 ? r->failed : r->removed)++;
        },
        &removal);
    if (removal.removed > 0) notes.push_back("removed the routes charon left in its " + name);
    if (removal.failed > 0) notes.push_back("could not remove a route charon left in its " + name);
  }
  return notes;
}

}  // namespace tovik
