// The calls of systemd-resolved's D-Bus interface (org.freedesktop.resolve1)
// that the resolved back-end makes, on one connection held for one operation.
// Values are checked by the caller; this layer only encodes them.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/dbus/Bus.hpp"

namespace tovik {

class ResolvedBus {
 public:
  // A server or domain of resolved's lists, with the link it belongs to
  // (ifindex 0: resolved's own global settings).
  struct Server {
    int ifindex = 0;
    std::string address;
  };
  struct Domain {
    int ifindex = 0;
    std::string name;  // "." for the root
    bool routeOnly = false;
  };

  // Connects to the bus at `address` ("unix:path=..."), as a client that
  // authenticates; none when there is no bus there.
  static std::optional<ResolvedBus> connect(const std::string& address);

  ResolvedBus(ResolvedBus&&) noexcept = default;
  ResolvedBus& operator=(ResolvedBus&&) noexcept = default;
  ~ResolvedBus();

  // Whether resolved holds its name on the bus (asked without activating it).
  bool running();

  // Manager properties; fail with NetworkError "DNS settings".
  std::vector<Server> dns();
  std::vector<Domain> domains();
  // The Link object's DefaultRoute; fails with "find service" for a link that
  // resolved does not know and "DNS settings" otherwise.
  bool defaultRoute(int ifindex);

  // Manager methods; fail with NetworkError "save".
  void setLinkDNS(int ifindex, const std::vector<std::string>& servers);
  void setLinkDomains(int ifindex, const std::vector<std::pair<std::string, bool>>& domains);
  void setLinkDefaultRoute(int ifindex, bool enable);
  void revertLink(int ifindex);

 private:
  explicit ResolvedBus(dbus::Bus bus) : bus_(std::move(bus)) {}

  dbus::Bus bus_;
};

}  // namespace tovik
