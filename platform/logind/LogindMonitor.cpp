/*
 * Follows logind on a thread of its own and tells its handlers of sleep notices and of the user
 * who holds seat0. The constructor connects, registers both signal matches and makes the wake
 * eventfd before it starts the thread; run then processes the bus and waits in poll for traffic, a
 * deadline or the wake. Each signal must pass fromLogind before a handler hears of it, and a seat
 * change is resolved from session path to uid by further calls on the same bus. The handlers run
 * on that thread.
 */
#include "platform/logind/LogindMonitor.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <systemd/sd-bus.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "platform/dbus/BusValues.hpp"

namespace tovik {

namespace {

constexpr const char* kLogin = "org.freedesktop.login1";
constexpr const char* kManagerPath = "/org/freedesktop/login1";
constexpr const char* kManager = "org.freedesktop.login1.Manager";
constexpr const char* kSeatPath = "/org/freedesktop/login1/seat/seat0";
constexpr const char* kSeat = "org.freedesktop.login1.Seat";
constexpr const char* kSession = "org.freedesktop.login1.Session";
constexpr const char* kProperties = "org.freedesktop.DBus.Properties";
// logind answers at once; one that does not must not hold the notices long.
constexpr std::chrono::seconds kCallTimeout{5};

using dbus::Error;
using dbus::Message;

// sd_bus_get_timeout gives an absolute time on CLOCK_MONOTONIC, so the time compared with it must
// come from the same clock.
std::uint64_t monotonicMicroseconds() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::uint64_t>(now.tv_sec) * 1'000'000 + static_cast<std::uint64_t>(now.tv_nsec) / 1000;
}

// What a PropertiesChanged of the seat says of ActiveSession: nothing (it
// is not named), the session it now holds (its object path, empty for none),
// or that it changed without its value (invalidated), to be asked for.
struct ActiveSessionNotice {
  bool named = false;
  std::optional<std::string> session;
};

// The signal carries the interface, the changed properties with their values, then the names of
// invalidated ones. Reading moves through the message, so each part must be consumed or skipped
// before the next; a read error returns what was learned so far.
ActiveSessionNotice readNotice(sd_bus_message* message) {
  ActiveSessionNotice notice;
  const char* interface = nullptr;
  if (sd_bus_message_read(message, "s", &interface) < 0 || std::string_view(interface) != kSeat) return notice;
  if (sd_bus_message_enter_container(message, 'a', "{sv}") < 0) return notice;
  while (sd_bus_message_enter_container(message, 'e', "sv") > 0) {
    const char* name = nullptr;
    if (sd_bus_message_read(message, "s", &name) < 0) return notice;
    if (std::string_view(name) == "ActiveSession") {
      const char* id = nullptr;
      const char* path = nullptr;
      // A value that cannot be read still means a change, so it is reported as one without a value
      // and onSeatChanged asks logind.
      if (sd_bus_message_enter_container(message, 'v', "(so)") < 0 ||
          sd_bus_message_read(message, "(so)", &id, &path) < 0 || sd_bus_message_exit_container(message) < 0)
        return ActiveSessionNotice{true, std::nullopt};
      // An empty id means no active session, whatever path comes with it; the empty string then
      // makes userOf answer nobody without a call.
      notice = ActiveSessionNotice{true, std::string(id != nullptr && *id != '\0' ? path : "")};
    } else if (sd_bus_message_skip(message, "v") < 0) {
      return notice;
    }
    if (sd_bus_message_exit_container(message) < 0) return notice;
  }
  if (sd_bus_message_exit_container(message) < 0 || sd_bus_message_enter_container(message, 'a', "s") < 0)
    return notice;
  const char* name = nullptr;
  while (sd_bus_message_read(message, "s", &name) > 0)
    if (std::string_view(name) == "ActiveSession") notice = ActiveSessionNotice{true, std::nullopt};
  return notice;
}

}  // namespace

struct LogindCallbacks {
  static int onPrepareForSleep(sd_bus_message* message, void* self, sd_bus_error* error);
  static int onSeatChanged(sd_bus_message* message, void* self, sd_bus_error* error);
};

LogindMonitor::LogindMonitor(const std::string& address, Handlers handlers) : handlers_(std::move(handlers)) {
  try {
    bus_ = dbus::connect(address, kCallTimeout);
  } catch (const dbus::BusError& error) {
    throw LogindError(error.what());
  }
  // The connection closes itself; what is made after it is undone here.
  auto fail = [&](const std::string& what, int r) {
    sd_bus_slot_unref(sleepSlot_);
    sd_bus_slot_unref(seatSlot_);
    if (wake_ >= 0) ::close(wake_);
    return LogindError(what + ": " + std::strerror(-r));
  };
  int r = 0;
  if ((r = sd_bus_match_signal(bus_.get(), &sleepSlot_, kLogin, kManagerPath, kManager, "PrepareForSleep",
                               &LogindCallbacks::onPrepareForSleep, this)) < 0 ||
      (r = sd_bus_match_signal(bus_.get(), &seatSlot_, kLogin, kSeatPath, kProperties, "PropertiesChanged",
                               &LogindCallbacks::onSeatChanged, this)) < 0)
    throw fail("cannot follow logind's notices", r);
  wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake_ < 0) throw fail("cannot make an eventfd", -errno);
  thread_ = std::thread([this] { run(); });
}

LogindMonitor::~LogindMonitor() {
  const std::uint64_t one = 1;
  // run does not read the eventfd, so the count stays set and the wake is not lost while the
  // thread is in a handler. A handler must not destroy the monitor: the thread would have to join
  // itself.
  [[maybe_unused]] auto written = ::write(wake_, &one, sizeof one);
  thread_.join();
  // sd-bus objects must not be used from two threads at once, so the slots are released after the
  // join.
  sd_bus_slot_unref(sleepSlot_);
  sd_bus_slot_unref(seatSlot_);
  ::close(wake_);
}

void LogindMonitor::run() {
  for (;;) {
    const int r = sd_bus_process(bus_.get(), nullptr);
    if (r < 0) return;  // the bus went away: no notices any more
    // More messages may already be queued inside sd-bus, where poll cannot see them, so the queue
    // is drained before waiting.
    if (r > 0) continue;
    std::uint64_t until = UINT64_MAX;
    sd_bus_get_timeout(bus_.get(), &until);
    int timeout = -1;
    if (until != UINT64_MAX) {
      const std::uint64_t now = monotonicMicroseconds();
      // Rounded up to whole milliseconds: 1500 microseconds left gives 2. Rounding down would wake
      // early and spin through the last part of a millisecond. Testing until <= now first keeps
      // the unsigned difference from wrapping.
      timeout = until <= now ? 0 : static_cast<int>(std::min<std::uint64_t>((until - now + 999) / 1000, INT32_MAX));
    }
    // Asked anew each round, because the events sd-bus waits for change, for example when it has
    // output queued.
    pollfd fds[2] = {{sd_bus_get_fd(bus_.get()), static_cast<short>(sd_bus_get_events(bus_.get())), 0},
                     {wake_, POLLIN, 0}};
    if (::poll(fds, 2, timeout) < 0 && errno != EINTR) return;
    if (fds[1].revents != 0) return;
  }
}

int LogindCallbacks::onPrepareForSleep(sd_bus_message* message, void* self, sd_bus_error*) {
  auto& monitor = *static_cast<LogindMonitor*>(self);
  // An int, not a bool: sd-bus stores a D-Bus boolean through an int pointer.
  int sleeping = 0;
  if (!monitor.fromLogind(message) || sd_bus_message_read(message, "b", &sleeping) < 0 ||
      !monitor.handlers_.prepareForSleep)
    return 0;
  // An exception must not unwind through the C frames of sd-bus, so it ends here.
  try {
    monitor.handlers_.prepareForSleep(sleeping != 0);
  } catch (...) {
  }
  return 0;
}

int LogindCallbacks::onSeatChanged(sd_bus_message* message, void* self, sd_bus_error*) {
  auto& monitor = *static_cast<LogindMonitor*>(self);
  if (!monitor.fromLogind(message)) return 0;
  const auto notice = readNotice(message);
  if (!notice.named || !monitor.handlers_.consoleUser) return 0;
  try {
    // A path in the notice saves a call; without one activeSession asks. An empty path from either
    // reports no user.
    monitor.handlers_.consoleUser(monitor.userOf(notice.session ? *notice.session : monitor.activeSession()));
  } catch (...) {
  }
  return 0;
}

// Any peer on the system bus may send a signal, also straight to us, and the
// bus passes a signal sent to one peer by whatever that peer asked to hear:
// only the current owner of logind's name speaks for logind.
bool LogindMonitor::fromLogind(sd_bus_message* message) {
  const char* sender = sd_bus_message_get_sender(message);
  if (sender == nullptr) return false;
  sd_bus_creds* creds = nullptr;
  // The sender is a unique name such as :1.7, so logind's well-known name is resolved to its
  // owner, anew for each signal because a restart of logind changes it.
  if (sd_bus_get_name_creds(bus_.get(), kLogin, SD_BUS_CREDS_UNIQUE_NAME, &creds) < 0) return false;
  const char* owner = nullptr;
  // owner points into creds, so the comparison must come before the unref.
  const bool same =
      sd_bus_creds_get_unique_name(creds, &owner) >= 0 && owner != nullptr && std::strcmp(owner, sender) == 0;
  sd_bus_creds_unref(creds);
  return same;
}

// A failed call looks the same as a seat without a session: both give an empty path.
std::string LogindMonitor::activeSession() {
  Error error;
  Message reply;
  const char* id = nullptr;
  const char* path = nullptr;
  if (sd_bus_get_property(bus_.get(), kLogin, kSeatPath, kSeat, "ActiveSession", &error.value, &reply.value, "(so)") <
          0 ||
      sd_bus_message_read(reply.value, "(so)", &id, &path) < 0 || id == nullptr || *id == '\0')
    return {};
  return path;
}

// No session, a greeter and a failed call all give nullopt, so the handler cannot tell them apart.
std::optional<uid_t> LogindMonitor::userOf(const std::string& session) {
  if (session.empty()) return std::nullopt;
  Error classError;
  Message classReply;
  const char* sessionClass = nullptr;
  if (sd_bus_get_property(bus_.get(), kLogin, session.c_str(), kSession, "Class", &classError.value, &classReply.value,
                          "s") < 0 ||
      sd_bus_message_read(classReply.value, "s", &sessionClass) < 0)
    return std::nullopt;
  // The login screen is nobody.
  if (std::string_view(sessionClass) == "greeter") return std::nullopt;

  Error userError;
  Message userReply;
  std::uint32_t uid = 0;
  const char* userPath = nullptr;
  if (sd_bus_get_property(bus_.get(), kLogin, session.c_str(), kSession, "User", &userError.value, &userReply.value,
                          "(uo)") < 0 ||
      sd_bus_message_read(userReply.value, "(uo)", &uid, &userPath) < 0)
    return std::nullopt;
  return static_cast<uid_t>(uid);
}

}  // namespace tovik
