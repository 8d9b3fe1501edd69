// A client's connection to a D-Bus bus over sd-bus, opened the one way the
// helper's clients of system services open theirs, flushed and closed when
// it goes.
#pragma once

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>

struct sd_bus;

namespace tovik::dbus {

class BusError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct BusCloser {
  void operator()(sd_bus* bus) const noexcept;
};
using Bus = std::unique_ptr<sd_bus, BusCloser>;

// Connects to the bus at `address` ("unix:path=...") as a client that
// authenticates, each method call given up after `callTimeout`, so that a
// peer that does not answer holds its caller no longer. Throws BusError,
// with the address and the cause, when there is no bus to talk to.
Bus connect(const std::string& address, std::chrono::microseconds callTimeout);

}  // namespace tovik::dbus
