// A real keyring for tests: a private session bus (dbus-daemon with no
// service activation) with gnome-keyring's Secret Service on it, its login
// collection unlocked with a known password, all inside a fresh HOME and
// XDG_RUNTIME_DIR, with DISPLAY unset so that no unlock dialog can appear.
// The process environment points at the lab while it lives and is put back
// afterwards; the lab ends the programs it started, by their ids, also when
// a test fails half-way.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "tests/support/TempDir.hpp"

typedef struct _GDBusConnection GDBusConnection;

namespace tovik::testing {

class KeyringLab {
 public:
  enum class Start {
    keyring,  // the bus and the keyring on it
    busOnly,  // a session bus on which no keyring runs or can be started
    noBus,    // DBUS_SESSION_BUS_ADDRESS names a socket that is not there
  };

  explicit KeyringLab(Start start = Start::keyring);
  ~KeyringLab();
  KeyringLab(const KeyringLab&) = delete;
  KeyringLab& operator=(const KeyringLab&) = delete;

  const std::filesystem::path& home() const { return folder_.path(); }

  // Locks or unlocks the login collection as the desktop would.
  void lock();
  void unlock();
  // Ends the keyring program; later calls find no keyring on the bus.
  void stopKeyring();
  // Stops and resumes the keyring program (SIGSTOP, SIGCONT): calls to it
  // then hang until they time out.
  void pauseKeyring();
  void resumeKeyring();

  // The items with these attributes, locked or not, as the keyring counts them.
  std::size_t itemCount(const std::string& service, const std::string& account);

 private:
  void startBus();
  void startKeyring();
  void stopProgram(pid_t& pid);
  void tearDown();
  GDBusConnection* control();

  TempDir folder_;
  std::string address_;
  pid_t bus_ = -1;
  pid_t keyring_ = -1;
  bool paused_ = false;
  GDBusConnection* control_ = nullptr;
  std::map<std::string, std::optional<std::string>> savedEnvironment_;
};

}  // namespace tovik::testing
