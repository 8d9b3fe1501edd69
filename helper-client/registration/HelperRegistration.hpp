// The helper daemon's registration with systemd: its two units
// `<label>.service` and `<label>.socket`, shipped in the bundle's
// share/systemd folder, linked and enabled by root through pkexec. Every
// operation asks systemd anew; nothing is cached. The operations are virtual
// so that the application's models can be shown every state with a fake.
#pragma once

#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>

#include "core/model/Enumeration.hpp"
#include "platform/systemd/ServiceCommands.hpp"
#include "platform/mainthread/MainTask.hpp"

namespace tovik {

class HelperRegistrationError : public std::runtime_error {
 public:
  enum class Kind {
    invalidLabel,    // the label cannot name a unit or a folder
    untrustedUnits,  // the bundle's unit files are not root's alone
    commandFailed,   // systemctl or pkexec ended with a failure
  };
  HelperRegistrationError(Kind kind, const std::string& what, int code = 0)
      : std::runtime_error(what), kind_(kind), code_(code) {}
  Kind kind() const noexcept { return kind_; }
  // The command's exit status for commandFailed (126: the user dismissed
  // the password prompt, 127: not authorised), else 0.
  int code() const noexcept { return code_; }

 private:
  Kind kind_;
  int code_;
};

class HelperRegistration {
 public:
  enum class Status { notRegistered, requiresApproval, enabled, notFound };

  static constexpr std::string_view systemctl = "/usr/bin/systemctl";
  static constexpr std::string_view pkexec = "/usr/bin/pkexec";

  // `bundle` is the folder that holds share/systemd with the rendered units.
  HelperRegistration(std::string label, std::filesystem::path bundle, ServiceCommands& commands);
  virtual ~HelperRegistration() = default;

  const std::string& label() const noexcept { return label_; }
  std::filesystem::path unitFile(std::string_view suffix) const;

  // notRegistered: the socket unit is not installed; requiresApproval:
  // installed but not enabled (or masked); enabled: the socket is enabled
  // and the service installed; notFound: the label is unusable or systemctl
  // cannot tell.
  virtual void status(Completion<Status> done) const;
  // Links both units from the bundle and enables and starts the socket.
  // Refused (untrustedUnits) unless the unit files and the helper program
  // libexec/TovikVPNHelper are root's alone, and so is every folder on the
  // way to them from "/" (see checkUnitFiles).
  virtual void registerHelper(Completion<void> done) const;
  // Stops and disables both units and removes their links.
  virtual void unregister(Completion<void> done) const;
  // systemd has no settings page where a daemon is allowed: a helper that
  // waits for approval (installed, not enabled) is allowed by enabling its
  // units as root. So this registers the helper again, with one password
  // prompt, and reports nothing; the state changes with the next check.
  virtual void openSystemSettings() const;

  // Letters, digits, dots and hyphens, beginning with a letter or digit, at
  // most 200 bytes: safe as a unit name and as a folder under /run.
  static bool isValidLabel(std::string_view label);

 private:
  void checkUnitFiles() const;

  std::string label_;
  std::filesystem::path bundle_;
  ServiceCommands& commands_;
};

template <>
struct EnumTable<HelperRegistration::Status> {
  static constexpr std::string_view name = "Status";
  static constexpr std::array<std::pair<HelperRegistration::Status, std::string_view>, 4> cases{{
      {HelperRegistration::Status::notRegistered, "notRegistered"},
      {HelperRegistration::Status::requiresApproval, "requiresApproval"},
      {HelperRegistration::Status::enabled, "enabled"},
      {HelperRegistration::Status::notFound, "notFound"},
  }};
};

}  // namespace tovik
