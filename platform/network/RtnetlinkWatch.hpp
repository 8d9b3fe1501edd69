// The system's network path as rtnetlink tells it: which links could carry
// traffic now (up, with carrier and a global address), in the order the
// kernel would use them, and a socket that becomes readable whenever a link,
// an address or a route changes. Both sockets belong to the network
// namespace of the thread that made the watch, wherever they are used later.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

struct nl_sock;

namespace tovik {

class RtnetlinkWatch {
 public:
  struct Link {
    int index = 0;
    std::string name;
    // The lowest metric of the link's default routes (IPv4 or IPv6, main
    // table); none when it has none.
    std::optional<std::uint32_t> defaultRouteMetric;
    friend bool operator==(const Link&, const Link&) = default;
  };

  // Opens both sockets in the calling thread's network namespace; fails with
  // NetworkError::Route when it cannot.
  RtnetlinkWatch();
  ~RtnetlinkWatch();
  RtnetlinkWatch(const RtnetlinkWatch&) = delete;
  RtnetlinkWatch& operator=(const RtnetlinkWatch&) = delete;

  // Readable (non-blocking) whenever notifications wait.
  int notificationFD() const noexcept { return notifications_; }
  // Reads every waiting notification; true when any came (or the kernel
  // dropped some because they were not read in time).
  bool drainNotifications();

  // The links that could carry traffic: up, with carrier, not loopback, with
  // an IPv4 or IPv6 address of global scope. Those with a default route come
  // first, by its metric; the rest follow by index. Empty when the kernel
  // cannot be asked.
  std::vector<Link> usableLinks();

 private:
  int notifications_ = -1;
  nl_sock* query_ = nullptr;
};

}  // namespace tovik
