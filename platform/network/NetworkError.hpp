// The one error of the system-network layers: a DNS or preferences change that
// failed at a named step, a route the kernel refused, or a value from outside
// refused before anything was written.
#pragma once

#include <stdexcept>
#include <string>
#include <variant>

namespace tovik {

class NetworkError : public std::runtime_error {
 public:
  // A DNS change that failed; step is one of "open", "lock", "find service",
  // "DNS settings", "save".
  struct Preferences {
    std::string step;
    std::string detail;
    friend bool operator==(const Preferences&, const Preferences&) = default;
  };
  // The kernel refused a route change or lookup; detail is its reason.
  struct Route {
    int code = 0;  // the netlink error (negative), as libnl reports it
    std::string detail;
    friend bool operator==(const Route&, const Route&) = default;
  };
  // A value from outside that must not reach a file, the bus or the kernel.
  struct Refused {
    std::string reason;
    friend bool operator==(const Refused&, const Refused&) = default;
  };
  using Case = std::variant<Preferences, Route, Refused>;

  explicit NetworkError(Case error);

  static NetworkError preferences(std::string step, std::string detail) {
    return NetworkError(Preferences{std::move(step), std::move(detail)});
  }
  static NetworkError route(int code, std::string detail) { return NetworkError(Route{code, std::move(detail)}); }
  static NetworkError refused(std::string reason) { return NetworkError(Refused{std::move(reason)}); }

  const Case& error() const noexcept { return error_; }

 private:
  Case error_;
};

// "the network configuration could not be changed (save): ...",
// "the route could not be changed: ...", or the refusal's reason.
std::string describe(const NetworkError::Case& error);

}  // namespace tovik
