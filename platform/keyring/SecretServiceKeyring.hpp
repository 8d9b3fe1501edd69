// The keyring on the session's Secret Service (gnome-keyring, KeePassXC, …)
// through libsecret. Items live in the default collection with exactly the
// attributes "service" and "account", and hold their secret as
// "text/plain" bytes.
//
// Calls run one at a time, in the order they were made, on a GLib main
// context of the keyring's own thread (so no libsecret callback ever lands
// on the application's main loop), and each answer is posted to the main
// executor. A call that has not answered when its time-out passes on the
// main executor's clock is cancelled and fails with `timedOut`; the calls
// behind it then run. The time-out leaves room for an unlock prompt that the
// keyring may show.
#pragma once

#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "platform/keyring/Keyring.hpp"
#include "platform/mainthread/MainExecutor.hpp"

namespace tovik {

class SecretServiceKeyring : public Keyring {
 public:
  static constexpr std::chrono::seconds defaultTimeout{60};

  // The executor must outlive the keyring. Nothing is connected until the
  // first call: the session bus is the one DBUS_SESSION_BUS_ADDRESS names
  // then, and a lost keyring is looked for again by the next call.
  explicit SecretServiceKeyring(MainExecutor& main, std::chrono::milliseconds timeout = defaultTimeout);
  // Cancels the running call and waits for the keyring's thread to end;
  // calls that have not answered yet never do.
  ~SecretServiceKeyring() override;
  SecretServiceKeyring(const SecretServiceKeyring&) = delete;
  SecretServiceKeyring& operator=(const SecretServiceKeyring&) = delete;

  void store(KeyringItem item, std::string secret, std::string label, Completion<void> done) override;
  void lookup(KeyringItem item, Completion<std::optional<std::string>> done) override;
  void remove(KeyringItem item, Completion<void> done) override;

  struct Request;
  class Engine;

 private:
  void submit(std::shared_ptr<Request> request);

  MainExecutor& main_;
  std::chrono::milliseconds timeout_;
  std::unique_ptr<Engine> engine_;
  // Main thread only: the calls whose answer has not been delivered.
  std::vector<std::weak_ptr<Request>> outstanding_;
  std::thread worker_;
};

}  // namespace tovik
