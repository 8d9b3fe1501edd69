// A stand-in for systemd-logind on a private bus, for the tests of the
// power and console-user notices: it owns org.freedesktop.login1, offers
// the manager's PrepareForSleep signal, seat0's ActiveSession and the
// sessions' User and Class, and does what its standard input says, one line
// at a time, answering "ok" once the signal is out:
//
//   sleep | wake                 PrepareForSleep(true | false)
//   session ID UID CLASS         ID becomes seat0's active session ("user", "greeter", ...)
//   nosession                    seat0 has no active session
//
//   tovik_fake_login1 --address unix:path=...
//
// "ready" on standard output says the name is owned.
#include <poll.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <map>
#include <sstream>
#include <string>

namespace {

// Both the registration in main and the change signal in perform use this path; if they differed,
// sd-bus would find no ActiveSession to announce.
constexpr const char* kSeatPath = "/org/freedesktop/login1/seat/seat0";

// The address of a Session is handed to sd-bus as userdata for its property getters, so an entry
// must stay where it is once registered.
struct Session {
  std::string id;
  std::string path;
  std::uint32_t uid = 0;
  std::string sessionClass;
};

// `active` and the registered objects point into `sessions`. A std::map keeps its nodes in place
// when others are added, and nothing is erased here; a container that moves its elements would
// leave those pointers dangling.
struct State {
  std::map<std::string, Session> sessions;
  const Session* active = nullptr;
  std::map<std::string, sd_bus_slot*> slots;
};

// Runs when a peer reads the property and also while perform emits the change, so the signal
// carries whatever `active` holds at that moment.
int activeSession(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void* userdata,
                  sd_bus_error*) {
  auto& state = *static_cast<State*>(userdata);
  // D-Bus allows no empty object path, so "/" stands beside the empty id when no session is
  // active.
  if (state.active == nullptr) return sd_bus_message_append(reply, "(so)", "", "/");
  return sd_bus_message_append(reply, "(so)", state.active->id.c_str(), state.active->path.c_str());
}

int sessionUser(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void* userdata, sd_bus_error*) {
  auto& session = *static_cast<Session*>(userdata);
  const std::string user = "/org/freedesktop/login1/user/_" + std::to_string(session.uid);
  return sd_bus_message_append(reply, "(uo)", session.uid, user.c_str());
}

int sessionClass(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void* userdata, sd_bus_error*) {
  return sd_bus_message_append(reply, "s", static_cast<Session*>(userdata)->sessionClass.c_str());
}

const sd_bus_vtable kManager[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_SIGNAL("PrepareForSleep", "b", 0),
    SD_BUS_VTABLE_END,
};

// EMITS_CHANGE makes sd-bus put the new value itself into PropertiesChanged, fetched through
// activeSession.
const sd_bus_vtable kSeat[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_PROPERTY("ActiveSession", "(so)", activeSession, 0, SD_BUS_VTABLE_PROPERTY_EMITS_CHANGE),
    SD_BUS_VTABLE_END,
};

const sd_bus_vtable kSession[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_PROPERTY("User", "(uo)", sessionUser, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("Class", "s", sessionClass, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_VTABLE_END,
};

// Carries out one line and returns false for an unknown command, incomplete session words or a bus
// error. "session c1 1000 user" offers /org/freedesktop/login1/session/_c1 and makes it active.
bool perform(sd_bus* bus, State& state, const std::string& line) {
  std::istringstream words(line);
  std::string command;
  words >> command;
  // The comparison is promoted to int in the variadic call, as "b" expects: 1 for sleep, 0 for
  // wake.
  if (command == "sleep" || command == "wake")
    return sd_bus_emit_signal(bus, "/org/freedesktop/login1", "org.freedesktop.login1.Manager", "PrepareForSleep", "b",
                              command == "sleep") >= 0;
  if (command == "session") {
    Session session;
    if (!(words >> session.id >> session.uid >> session.sessionClass)) return false;
    session.path = "/org/freedesktop/login1/session/_" + session.id;
    auto [it, added] = state.sessions.emplace(session.id, session);
    // A known id is overwritten in its existing node, so the pointer sd-bus already holds now
    // yields the new uid and class.
    if (!added) it->second = session;
    // Each id is registered once, since sd-bus refuses the same interface twice on one path. The
    // lookup must come before operator[], which creates the entry.
    if (!state.slots.contains(session.id) &&
        sd_bus_add_object_vtable(bus, &state.slots[session.id], it->second.path.c_str(),
                                 "org.freedesktop.login1.Session", kSession, &it->second) < 0)
      return false;
    // Set only after the object exists, so a listener that follows the signal to the session's
    // path finds it.
    state.active = &it->second;
  } else if (command == "nosession") {
    state.active = nullptr;
  } else {
    return false;
  }
  // Nothing compares old and new: activating the session that is already active still sends a
  // signal.
  return sd_bus_emit_properties_changed(bus, kSeatPath, "org.freedesktop.login1.Seat", "ActiveSession", nullptr) >= 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string address;
  for (int i = 1; i + 1 < argc; i += 2)
    if (std::string(argv[i]) == "--address") address = argv[i + 1];
  if (address.empty()) {
    std::fprintf(stderr, "usage: %s --address ADDRESS\n", argv[0]);
    return 64;
  }
  sd_bus* bus = nullptr;
  State state;
  // The order matters: address and client mode are set before the start, and the objects are added
  // before the name is requested, so whoever sees the name owned can already use them.
  if (sd_bus_new(&bus) < 0 || sd_bus_set_address(bus, address.c_str()) < 0 || sd_bus_set_bus_client(bus, 1) < 0 ||
      sd_bus_start(bus) < 0 ||
      sd_bus_add_object_vtable(bus, nullptr, "/org/freedesktop/login1", "org.freedesktop.login1.Manager", kManager,
                               &state) < 0 ||
      sd_bus_add_object_vtable(bus, nullptr, kSeatPath, "org.freedesktop.login1.Seat", kSeat, &state) < 0 ||
      sd_bus_request_name(bus, "org.freedesktop.login1", 0) < 0) {
    std::fprintf(stderr, "cannot offer org.freedesktop.login1 on %s\n", address.c_str());
    return 69;
  }
  // std::endl flushes; on a pipe the word would otherwise stay in the buffer while this process
  // sleeps in poll().
  std::cout << "ready" << std::endl;

  std::string pending;
  for (;;) {
    // One call handles at most one message. Those sd-bus has already read from the socket would
    // not wake poll(), so they are drained first.
    while (sd_bus_process(bus, nullptr) > 0) {
    }
    pollfd fds[2] = {{0, POLLIN, 0}, {sd_bus_get_fd(bus), static_cast<short>(sd_bus_get_events(bus)), 0}};
    if (::poll(fds, 2, -1) < 0) continue;
    // Tests for any event, not just POLLIN, so that a closed input also reaches read(), which
    // returns 0 and ends the loop.
    if (fds[0].revents == 0) continue;
    char buffer[512];
    const ssize_t n = ::read(0, buffer, sizeof buffer);
    if (n <= 0) break;
    // A read may end in mid-line: after "sleep\nwa", sleep is performed and "wa" waits here for
    // the rest.
    pending.append(buffer, static_cast<std::size_t>(n));
    for (auto end = pending.find('\n'); end != std::string::npos; end = pending.find('\n')) {
      const std::string line = pending.substr(0, end);
      pending.erase(0, end + 1);
      // Flushed before the answer, so the signal has been written to the bus by the time "ok" is
      // read.
      const bool done = perform(bus, state, line) && sd_bus_flush(bus) >= 0;
      std::cout << (done ? "ok" : "failed") << std::endl;
    }
  }
  sd_bus_flush_close_unref(bus);
  return 0;
}
