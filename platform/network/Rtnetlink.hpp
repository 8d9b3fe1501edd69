// Routes and links over rtnetlink (libnl-route-3), on one socket held for one
// operation. A route lookup asks the kernel which way it would send a packet
// (RTM_GETROUTE); nothing is ever sent to the destination.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

struct nl_sock;

namespace tovik {

class Rtnetlink {
 public:
  struct DefaultRoute {
    std::optional<std::string> gateway;
    std::string device;
    friend bool operator==(const DefaultRoute&, const DefaultRoute&) = default;
  };

  // Fails with NetworkError::Route when no netlink socket can be opened.
  Rtnetlink();
  ~Rtnetlink();
  Rtnetlink(const Rtnetlink&) = delete;
  Rtnetlink& operator=(const Rtnetlink&) = delete;

  // The link the kernel routes an IPv4 or IPv6 address through; none when it
  // has no route there or the text is no address (then nothing is asked).
  std::optional<std::string> deviceFor(const std::string& address);
  // The IPv4 default route of the main table (0.0.0.0/0 itself, not the
  // longest match, so the two halves of a def1 tunnel do not count); the one
  // with the lowest metric when there are several.
  std::optional<DefaultRoute> defaultRoute();
  // Adds 0.0.0.0/0 via `gateway` (on `device` when named). The values are
  // checked first: a bad one is refused with nothing sent. Fails with
  // NetworkError::Route when the kernel refuses.
  void addDefaultRoute(const std::string& gateway, const std::optional<std::string>& device);
  // Every link: index and name.
  std::vector<std::pair<int, std::string>> links();

 private:
  nl_sock* socket_ = nullptr;
};

}  // namespace tovik
