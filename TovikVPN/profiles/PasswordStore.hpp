// The keyring items of one kind of profile secret (saved passwords,
// pre-shared keys or OpenVPN key material): one service name, one item per
// profile, found by the profile's identifier in upper-case canonical form.
// Every call answers on the main thread; failures are KeyringError, and a
// locked or missing keyring is never taken for a missing item.
#pragma once

#include <optional>
#include <string>

#include "core/model/UUID.hpp"
#include "platform/keyring/Keyring.hpp"
#include "platform/mainthread/MainTask.hpp"

namespace tovik {

class PasswordStore {
 public:
  // The label of every item the store creates, as the keyring shows it.
  static constexpr const char* itemLabel = "Tovik VPN";

  // The keyring must outlive the store.
  PasswordStore(Keyring& keyring, std::string service) : keyring_(&keyring), service_(std::move(service)) {}

  const std::string& service() const noexcept { return service_; }
  // The attributes every call starts from.
  KeyringItem query(const UUID& account) const { return {service_, account.uuidString()}; }

  // Creates or replaces the item; the text is stored as its UTF-8 bytes.
  void save(const std::string& text, const UUID& id, Completion<void> done) const;
  // The item's text, ill-formed UTF-8 replaced by U+FFFD; none when there
  // is no item.
  void read(const UUID& id, Completion<std::optional<std::string>> done) const;
  // Deletes the item; no item is no error.
  void remove(const UUID& id, Completion<void> done) const;

  // The same as steps of a MainTask flow; they throw KeyringError. The
  // store must outlive the flow.
  MainTask<void> save(std::string text, UUID id) const;
  MainTask<std::optional<std::string>> read(UUID id) const;
  MainTask<void> remove(UUID id) const;

 private:
  Keyring* keyring_;
  std::string service_;
};

}  // namespace tovik
