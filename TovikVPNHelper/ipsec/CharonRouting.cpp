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

// Deletes every object of a freshly dumped cache that belongs to `table`; the
// counts of what went and what would not go.
template <class Object>
std::pair<int, int> removeFrom(nl_sock* socket, nl_cache* cache, std::uint32_t table,
                               std::uint32_t (*tableOf)(Object*), int (*remove)(nl_sock*, Object*, int)) {
  struct Removal {
    nl_sock* socket;
    std::uint32_t table;
    std::uint32_t (*tableOf)(Object*);
    int (*remove)(nl_sock*, Object*, int);
    int removed = 0;
    int failed = 0;
  } removal{socket, table, tableOf, remove};
  nl_cache_foreach(
      cache,
      [](nl_object* object, void* context) {
        auto* r = static_cast<Removal*>(context);
        auto* item = reinterpret_cast<Object*>(object);
        if (r->tableOf(item) != r->table) return;
        (r->remove(r->socket, item, 0) < 0 ? r->failed : r->removed)++;
      },
      &removal);
  return {removal.removed, removal.failed};
}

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
    auto [removed, failed] = removeFrom<rtnl_rule>(socket.get(), rules, table, &rtnl_rule_get_table, &rtnl_rule_delete);
    if (removed > 0) notes.push_back("removed the routing rule to charon's " + name);
    if (failed > 0) notes.push_back("could not remove a routing rule to charon's " + name);
  }
  nl_cache* routes = nullptr;
  if (int r = rtnl_route_alloc_cache(socket.get(), AF_UNSPEC, 0, &routes); r < 0) {
    notes.push_back("could not read the routes: " + std::string(nl_geterror(r)));
  } else {
    Cache owned(routes);
    auto [removed, failed] =
        removeFrom<rtnl_route>(socket.get(), routes, table, &rtnl_route_get_table, &rtnl_route_delete);
    if (removed > 0) notes.push_back("removed the routes charon left in its " + name);
    if (failed > 0) notes.push_back("could not remove a route charon left in its " + name);
  }
  return notes;
}

}  // namespace tovik
