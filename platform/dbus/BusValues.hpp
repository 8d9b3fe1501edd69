// Holders of what sd-bus hands a caller: a message, unreferenced when its
// holder goes, and an error, freed when its holder goes.
#pragma once

#include <systemd/sd-bus.h>

#include <string>

namespace tovik::dbus {

struct Message {
  sd_bus_message* value = nullptr;

  Message() = default;
  Message(const Message&) = delete;
  Message& operator=(const Message&) = delete;
  ~Message() { sd_bus_message_unref(value); }
};

struct Error {
  sd_bus_error value = SD_BUS_ERROR_NULL;

  Error() = default;
  Error(const Error&) = delete;
  Error& operator=(const Error&) = delete;
  ~Error() { sd_bus_error_free(&value); }

  // What the peer said of the failure, else the cause of the call's result
  // `r` (a negative errno).
  std::string text(int r) const;
};

}  // namespace tovik::dbus
