// The desktop user's keyring: small secrets kept by the session's Secret
// Service, each item found by two attributes, "service" and "account". Every
// call is asynchronous and answers once, on the main thread, within the
// keyring's time-out. A locked keyring, a keyring that does not run and one
// that does not answer are errors of their own, never "no such item".
#pragma once

#include <optional>
#include <stdexcept>
#include <string>

#include "platform/mainthread/MainTask.hpp"

namespace tovik {

// Which item: the two attributes every item is stored and found by.
struct KeyringItem {
  std::string service;
  std::string account;

  friend bool operator==(const KeyringItem&, const KeyringItem&) = default;
};

class KeyringError : public std::runtime_error {
 public:
  enum class Kind {
    locked,       // the collection is locked: nothing can be read, written or deleted until it is unlocked
    unavailable,  // no Secret Service runs on the session bus, or there is no session bus
    timedOut,     // the keyring did not answer in time
    failed,       // the keyring refused the call; `detail` holds its words
  };

  KeyringError(Kind kind, std::string detail);

  Kind kind() const noexcept { return kind_; }
  // The platform's own words (a D-Bus or libsecret message); may be empty.
  const std::string& detail() const noexcept { return detail_; }
  // what(): "the keyring is locked", "no keyring is running (<detail>)", …
  std::string description() const { return what(); }

  friend bool operator==(const KeyringError& a, const KeyringError& b) {
    return a.kind_ == b.kind_ && a.detail_ == b.detail_;
  }

 private:
  Kind kind_;
  std::string detail_;
};

class Keyring {
 public:
  virtual ~Keyring() = default;

  // Creates the item, or replaces the secret of the one that exists, so that
  // one item is left. `label` names a new item in the keyring's own views.
  // Fails with KeyringError.
  virtual void store(KeyringItem item, std::string secret, std::string label, Completion<void> done) = 0;
  // The item's secret bytes, or none when there is no such item. Fails with
  // KeyringError (a locked collection is `locked`, not none).
  virtual void lookup(KeyringItem item, Completion<std::optional<std::string>> done) = 0;
  // Deletes the item; an item that is not there is no error. Fails with
  // KeyringError.
  virtual void remove(KeyringItem item, Completion<void> done) = 0;
};

}  // namespace tovik
