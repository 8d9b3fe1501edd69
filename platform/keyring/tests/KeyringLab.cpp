/*
 * Runs a private D-Bus daemon and a gnome-keyring-daemon as child processes and steers the keyring
 * from tests over a D-Bus connection of its own. The constructor saves the environment variables
 * it will change, points them into the temporary folder, then starts the bus and after it the
 * keyring, which finds the bus through the address startBus exports. Locking, unlocking and
 * counting go through control(), which connects on first use. tearDown ends the programs and
 * restores the environment, both for the destructor and for a constructor that fails. The
 * environment belongs to the whole process, so two labs alive at once would overwrite each other's
 * settings.
 */
#include "platform/keyring/tests/KeyringLab.hpp"

#include <fcntl.h>
#include <gio/gio.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <thread>
#include <vector>

extern char** environ;

namespace tovik::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* kPassword = "lab-password";
constexpr const char* kSecrets = "org.freedesktop.secrets";
constexpr const char* kServicePath = "/org/freedesktop/secrets";
constexpr const char* kLogin = "/org/freedesktop/secrets/collection/login";

std::runtime_error failure(const std::string& what) { return std::runtime_error("keyring lab: " + what); }

// Starts argv[0], which must be a full path because posix_spawn does not search PATH. A negative
// `in` means /dev/null and a negative `out` means the log; standard error goes to the log in
// either case. The caller keeps its own descriptors and must close them, and it must reap the
// returned child.
pid_t spawn(const std::vector<std::string>& argv, int in, int out, const fs::path& log) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (in >= 0)
    posix_spawn_file_actions_adddup2(&actions, in, 0);
  else
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (out >= 0)
    posix_spawn_file_actions_adddup2(&actions, out, 1);
  else
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  // File actions run in the order they were added, so the pipe ends are already copied to 0 and 1
  // when everything from 3 up is closed. A child that kept the write end of its own input pipe
  // would never see the end of that input.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t none;
  sigemptyset(&none);
  // A child inherits the caller's signal mask. With an empty one, a SIGTERM blocked in the test
  // process still reaches the program when stopProgram sends it.
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, args[0], &actions, &attributes, args.data(), environ);
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawn returns its error number instead of setting errno, and no child is left to reap in
  // that case.
  if (rc != 0) throw failure("cannot start " + argv[0]);
  return pid;
}

// Reaps the child when it has ended.
bool exited(pid_t pid) {
  int status = 0;
  pid_t got = ::waitpid(pid, &status, WNOHANG);
  // ECHILD means there is no such child left to wait for, so it counts as ended too. Once this has
  // returned true the id may be reused by the system, so callers must forget it.
  return got == pid || (got < 0 && errno == ECHILD);
}

// Makes one blocking call to the Secret Service, for at most 5000 ms, and turns a D-Bus error into
// an exception. Floating `parameters` are consumed by the call; the reply belongs to the caller,
// who must unref it. A null `replyType` accepts a reply of whatever type.
GVariant* call(GDBusConnection* bus, const char* path, const char* interface, const char* method,
               GVariant* parameters, const char* replyType) {
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(bus, kSecrets, path, interface, method, parameters,
                                                replyType ? G_VARIANT_TYPE(replyType) : nullptr,
                                                G_DBUS_CALL_FLAGS_NO_AUTO_START, 5000, nullptr, &error);
  if (!reply) {
    std::string message = error->message;
    g_error_free(error);
    throw failure(std::string(method) + ": " + message);
  }
  return reply;
}

}  // namespace

KeyringLab::KeyringLab(Start start) : folder_("keyring-lab") {
  // Saved before the first setenv, or tearDown would put the lab's own values back. An unset
  // variable is kept as nullopt, apart from one set to an empty string, so that it can be unset
  // again.
  for (const char* name : {"HOME", "XDG_RUNTIME_DIR", "DBUS_SESSION_BUS_ADDRESS", "DISPLAY", "WAYLAND_DISPLAY",
                           "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_STATE_HOME", "GNOME_KEYRING_CONTROL"}) {
    const char* value = std::getenv(name);
    savedEnvironment_[name] = value ? std::optional<std::string>(value) : std::nullopt;
  }
  fs::create_directory(home() / "home");
  fs::create_directory(home() / "run");
  // The runtime directory is for its owner alone, mode 0700, as the XDG base directory rules
  // demand.
  fs::permissions(home() / "run", fs::perms::owner_all);
  ::setenv("HOME", (home() / "home").c_str(), 1);
  ::setenv("XDG_RUNTIME_DIR", (home() / "run").c_str(), 1);
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_STATE_HOME",
                           "GNOME_KEYRING_CONTROL"})
    ::unsetenv(name);
  try {
    if (start == Start::noBus) {
      ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (home() / "no-bus").string()).c_str(), 1);
      return;
    }
    startBus();
    if (start == Start::keyring) startKeyring();
  } catch (...) {
    // A constructor that throws gets no destructor call, so programs already started and the
    // changed environment have to be dealt with here.
    tearDown();
    throw;
  }
}

KeyringLab::~KeyringLab() { tearDown(); }

void KeyringLab::tearDown() {
  // Works on a half-built lab as well: a null connection is skipped, and so are programs whose id
  // is still -1. The keyring is stopped before the bus it is connected to.
  if (control_) {
    g_dbus_connection_close_sync(control_, nullptr, nullptr);
    g_object_unref(control_);
    control_ = nullptr;
  }
  stopProgram(keyring_);
  stopProgram(bus_);
  for (const auto& [name, value] : savedEnvironment_) {
    if (value)
      ::setenv(name.c_str(), value->c_str(), 1);
    else
      ::unsetenv(name.c_str());
  }
  savedEnvironment_.clear();
}

void KeyringLab::startBus() {
  const fs::path socket = home() / "bus";
  {
    // The inner block closes the stream, so the whole configuration is on disk before the daemon
    // reads it. It names no service directory, which leaves the bus nothing to start on demand.
    std::ofstream conf(home() / "bus.conf");
    conf << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
            " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
            "<busconfig>\n  <type>session</type>\n  <listen>unix:path="
         << socket.string()
         << "</listen>\n  <auth>EXTERNAL</auth>\n"
            "  <policy context=\"default\">\n    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
            "    <allow eavesdrop=\"true\"/>\n    <allow own=\"*\"/>\n  </policy>\n</busconfig>\n";
  }
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) throw failure("pipe");
  // Standard output is the pipe. The parent closes its own write end right after the start, so a
  // daemon that dies early shows up as end of input instead of a wait for the full 10 seconds.
  bus_ = spawn({"/usr/bin/dbus-daemon", "--config-file=" + (home() / "bus.conf").string(), "--nofork",
                "--print-address=1"},
               -1, ends[1], home() / "bus.log");
  ::close(ends[1]);
  // The daemon prints its address once it listens.
  std::string printed;
  auto deadline = Clock::now() + 10s;
  // The address may arrive in pieces, so reading goes on until a newline. Each poll gets only the
  // time left to the shared deadline; time-out, error and end of input all leave the loop and are
  // told apart from success by the missing newline.
  while (printed.find('\n') == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    pollfd p{ends[0], POLLIN, 0};
    if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0) break;
    char buffer[512];
    ssize_t got = ::read(ends[0], buffer, sizeof buffer);
    if (got <= 0) break;
    printed.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(ends[0]);
  if (printed.find('\n') == std::string::npos) throw failure("dbus-daemon did not start");
  address_ = printed.substr(0, printed.find('\n'));
  ::setenv("DBUS_SESSION_BUS_ADDRESS", address_.c_str(), 1);
}

void KeyringLab::startKeyring() {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) throw failure("pipe");
  keyring_ = spawn({"/usr/bin/gnome-keyring-daemon", "--unlock", "--foreground", "--components=secrets"}, ends[0], -1,
                   home() / "keyring.log");
  ::close(ends[0]);
  // --unlock reads the login password from standard input up to its end.
  std::string password = kPassword;
  // The password is 12 bytes, which fits in the pipe's buffer, so the write does not wait for the
  // daemon to read. Closing the write end afterwards is what ends the daemon's input.
  if (::write(ends[1], password.data(), password.size()) != static_cast<ssize_t>(password.size()))
    throw failure("cannot hand the keyring its password");
  ::close(ends[1]);

  // Ready once the login collection is the default one and is open.
  auto deadline = Clock::now() + 10s;
  for (;;) {
    if (exited(keyring_)) {
      // The child has been reaped, so its id is dropped before the throw; otherwise tearDown would
      // signal a process id that is no longer ours.
      keyring_ = -1;
      throw failure("gnome-keyring-daemon ended at start");
    }
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(control(), kSecrets, kServicePath, "org.freedesktop.Secret.Service",
                                                  "ReadAlias", g_variant_new("(s)", "default"), G_VARIANT_TYPE("(o)"),
                                                  G_DBUS_CALL_FLAGS_NO_AUTO_START, 1000, nullptr, &error);
    // Errors are expected while the daemon has not yet taken its bus name, so they only lead to
    // another try. One try may last 1000 ms and the deadline is checked after it, so giving up can
    // take about 11 seconds.
    if (reply) {
      const gchar* path = nullptr;
      g_variant_get(reply, "(&o)", &path);
      // `path` points into the reply, so it is compared before the reply is released.
      bool ready = std::string(path) == kLogin;
      g_variant_unref(reply);
      if (ready) return;
    } else {
      g_error_free(error);
    }
    if (Clock::now() > deadline) throw failure("gnome-keyring-daemon did not open its login collection");
    std::this_thread::sleep_for(10ms);
  }
}

GDBusConnection* KeyringLab::control() {
  if (control_) return control_;
  GError* error = nullptr;
  // A connection of the lab's own rather than the shared one from g_bus_get_sync, which GLib keeps
  // for the process and which could belong to another bus. The message-bus flag makes it say Hello
  // and get a name, without which the daemon would not route its calls.
  control_ = g_dbus_connection_new_for_address_sync(
      address_.c_str(),
      GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                           G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  if (!control_) {
    std::string message = error->message;
    g_error_free(error);
    throw failure("cannot reach the lab's bus: " + message);
  }
  return control_;
}

void KeyringLab::lock() {
  GVariantBuilder objects;
  g_variant_builder_init(&objects, G_VARIANT_TYPE("ao"));
  g_variant_builder_add(&objects, "o", kLogin);
  // The reply lists what was locked and a prompt path; both are dropped, so a refusal that is not
  // a D-Bus error goes unnoticed here.
  g_variant_unref(call(control(), kServicePath, "org.freedesktop.Secret.Service", "Lock",
                       g_variant_new("(ao)", &objects), "(aoo)"));
}

void KeyringLab::unlock() {
  // The standard Unlock method may ask for a prompt, which cannot be shown without a display, so
  // gnome-keyring's own interface is handed the password directly. The secret travels in a
  // session, and a "plain" one needs no key exchange, hence the empty parameter bytes in the
  // structure below.
  GVariant* opened = call(control(), kServicePath, "org.freedesktop.Secret.Service", "OpenSession",
                          g_variant_new("(sv)", "plain", g_variant_new_string("")), "(vo)");
  GVariant* output = nullptr;
  const gchar* session = nullptr;
  g_variant_get(opened, "(v&o)", &output, &session);
  GVariant* secret = g_variant_new("(o@ay@ays)", session, g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, "", 0, 1),
                                   g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, kPassword, std::strlen(kPassword), 1),
                                   "text/plain");
  g_variant_unref(call(control(), kServicePath, "org.gnome.keyring.InternalUnsupportedGuiltRiddenInterface",
                       "UnlockWithMasterPassword", g_variant_new("(o@(oayays))", kLogin, secret), nullptr));
  // `session` is borrowed from `opened`, which therefore stays alive until the secret has been
  // built and sent.
  g_variant_unref(output);
  g_variant_unref(opened);
}

void KeyringLab::stopKeyring() { stopProgram(keyring_); }

void KeyringLab::pauseKeyring() {
  // The id check matters: kill with -1 would signal every process the user may signal. paused_ is
  // set only when the stop was delivered, since stopProgram relies on it.
  if (keyring_ > 0 && ::kill(keyring_, SIGSTOP) == 0) paused_ = true;
}

void KeyringLab::resumeKeyring() {
  if (keyring_ > 0 && ::kill(keyring_, SIGCONT) == 0) paused_ = false;
}

std::size_t KeyringLab::itemCount(const std::string& service, const std::string& account) {
  GVariantBuilder attributes;
  g_variant_builder_init(&attributes, G_VARIANT_TYPE("a{ss}"));
  g_variant_builder_add(&attributes, "{ss}", "service", service.c_str());
  g_variant_builder_add(&attributes, "{ss}", "account", account.c_str());
  GVariant* reply = call(control(), kServicePath, "org.freedesktop.Secret.Service", "SearchItems",
                         g_variant_new("(a{ss})", &attributes), "(aoao)");
  GVariant* unlocked = g_variant_get_child_value(reply, 0);
  GVariant* locked = g_variant_get_child_value(reply, 1);
  // The service answers with unlocked and locked matches in separate arrays. One stored item gives
  // 1 + 0, and 0 + 1 after lock(), so the sum stays 1.
  std::size_t count = g_variant_n_children(unlocked) + g_variant_n_children(locked);
  g_variant_unref(unlocked);
  g_variant_unref(locked);
  g_variant_unref(reply);
  return count;
}

void KeyringLab::stopProgram(pid_t& pid) {
  if (pid <= 0) return;
  // A stopped process does not act on SIGTERM until it is continued, so without this a paused
  // keyring would use up the 5 seconds and be killed.
  if (pid == keyring_ && paused_) {
    ::kill(pid, SIGCONT);
    paused_ = false;
  }
  ::kill(pid, SIGTERM);
  auto deadline = Clock::now() + 5s;
  while (!exited(pid)) {
    // SIGKILL cannot be ignored, so the blocking wait that follows ends and leaves no zombie.
    if (Clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
      break;
    }
    std::this_thread::sleep_for(5ms);
  }
  // `pid` refers to the member itself, so a later stopProgram, such as tearDown after stopKeyring,
  // does nothing.
  pid = -1;
}

}  // namespace tovik::testing
