/*
 * Opens a bus connection step by step, turning the first negative sd-bus result into a BusError,
 * and picks the words for a failed call.
 */
#include "platform/dbus/Bus.hpp"

#include <systemd/sd-bus.h>

#include <cstdint>
#include <cstring>

#include "platform/dbus/BusValues.hpp"

namespace tovik::dbus {

void BusCloser::operator()(sd_bus* bus) const noexcept { sd_bus_flush_close_unref(bus); }

Bus connect(const std::string& address, std::chrono::microseconds callTimeout) {
  sd_bus* made = nullptr;
  int r = sd_bus_new(&made);
  if (r < 0) throw BusError(std::string("cannot make a bus connection: ") + std::strerror(-r));
  // Owned from here on, so a throw below still releases it.
  Bus bus(made);
  // Address and client flag must be set before the start; the first failure leaves its code in r.
  if ((r = sd_bus_set_address(made, address.c_str())) < 0 || (r = sd_bus_set_bus_client(made, 1)) < 0 ||
      (r = sd_bus_set_method_call_timeout(made, static_cast<std::uint64_t>(callTimeout.count()))) < 0 ||
      (r = sd_bus_start(made)) < 0)
    throw BusError("no system bus at " + address + ": " + std::strerror(-r));
  return bus;
}

std::string Error::text(int r) const {
  if (value.message) return value.message;
  if (value.name) return value.name;
  return std::strerror(-r);
}

}  // namespace tovik::dbus
