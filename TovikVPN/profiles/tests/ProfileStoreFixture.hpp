// What the profile store and editor tests share: a real keyring (the lab),
// the manual main thread, a store on a profile file in the lab's HOME with
// its three keyring services, and running a MainTask flow to its end.
#pragma once

#include <gtest/gtest.h>

#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "TovikVPN/profiles/ProfileStore.hpp"
#include "platform/keyring/SecretServiceKeyring.hpp"
#include "platform/keyring/tests/KeyringLab.hpp"
#include "platform/paths/Paths.hpp"
#include "tests/support/ManualExecutor.hpp"

namespace tovik::testing {

template <class T>
MainTask<void> storeResult(MainTask<T> task, std::optional<T>& out) {
  out.emplace(co_await task);
}

inline MainTask<void> storeResult(MainTask<void> task, std::optional<bool>& out) {
  co_await task;
  out = true;
}

// Runs the flow on the manual executor until it ends, with the keyring's
// answers; gives its value or rethrows its error.
template <class T>
T finish(ManualExecutor& main, MainTask<T> task) {
  using Slot = std::conditional_t<std::is_void_v<T>, bool, T>;
  std::optional<Slot> out;
  std::exception_ptr error;
  bool done = false;
  MainJob job(storeResult(std::move(task), out), [&](std::exception_ptr e) {
    error = e;
    done = true;
  });
  job.start();
  if (!main.runUntil([&] { return done; })) throw std::runtime_error("the flow did not end");
  if (error) std::rethrow_exception(error);
  if constexpr (!std::is_void_v<T>) return std::move(*out);
}

// The KeyringError kind the flow failed with; none when it succeeded.
template <class T>
std::optional<KeyringError::Kind> keyringFailure(ManualExecutor& main, MainTask<T> task) {
  try {
    finish(main, std::move(task));
  } catch (const KeyringError& e) {
    return e.kind();
  }
  return std::nullopt;
}

class ProfileStoreTest : public ::testing::Test {
 protected:
  explicit ProfileStoreTest(KeyringLab::Start start = KeyringLab::Start::keyring)
      : lab(start), keyring(main), paths(UserPaths::fromEnvironment()) {}

  std::unique_ptr<ProfileStore> makeStore() {
    return std::make_unique<ProfileStore>(paths.profilesFile(), PasswordStore(keyring, "com.tovik.vpn.test.password"),
                                          PasswordStore(keyring, "com.tovik.vpn.test.psk"),
                                          PasswordStore(keyring, "com.tovik.vpn.test.openvpn"),
                                          [this](LogLevel, const std::string& line) { logged.push_back(line); });
  }

  // Waits until the keyring has carried out every call made so far (they
  // run in order), and gives whether the item is there.
  bool hasItem(const PasswordStore& store, const UUID& id) {
    return finish(main, store.read(id)).has_value();
  }

  KeyringLab lab;
  ManualExecutor main;
  SecretServiceKeyring keyring;
  UserPaths paths;
  std::vector<std::string> logged;
};

}  // namespace tovik::testing
