// logind's notices over the system bus, the Linux stand-in for the power
// and console-user notifications: PrepareForSleep of the login manager
// (before the system sleeps and after it woke), and changes of seat0's
// active session, with the user at the console (none for a greeter or no
// session). The monitor never delays or refuses sleep: it holds no inhibitor.
//
// One connection and one thread of its own: the handlers run there, one at
// a time, and must only hand their work on. The thread sleeps in poll()
// until the bus speaks; it wakes for nothing else.
#pragma once

#include <sys/types.h>

#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include "platform/dbus/Bus.hpp"

struct sd_bus_message;
struct sd_bus_slot;

namespace tovik {

class LogindError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class LogindMonitor {
 public:
  struct Handlers {
    // true before the system sleeps, false once it woke.
    std::function<void(bool sleeping)> prepareForSleep;
    // Each change of seat0's active session: the uid at the console, or none.
    std::function<void(std::optional<uid_t> uid)> consoleUser;
  };

  // Connects to the bus at `address` ("unix:path=...") and subscribes to
  // both notices; throws LogindError when there is no bus to talk to.
  LogindMonitor(const std::string& address, Handlers handlers);
  // Stops the thread and closes the connection.
  ~LogindMonitor();
  LogindMonitor(const LogindMonitor&) = delete;
  LogindMonitor& operator=(const LogindMonitor&) = delete;

 private:
  friend struct LogindCallbacks;  // the bus's handlers, in the .cpp
  // Asked on the monitor's thread: seat0's active session (its object path,
  // empty for none), and the user of a session (none for a greeter).
  std::string activeSession();
  std::optional<uid_t> userOf(const std::string& session);
  // Whether logind itself sent `message`.
  bool fromLogind(sd_bus_message* message);
  void run();

  Handlers handlers_;
  dbus::Bus bus_;
  sd_bus_slot* sleepSlot_ = nullptr;
  sd_bus_slot* seatSlot_ = nullptr;
  int wake_ = -1;  // an eventfd that ends the thread
  std::thread thread_;
};

}  // namespace tovik
