#include "helper-client/registration/HelperRegistration.hpp"

#include <memory>
#include <utility>

#include <sys/stat.h>

namespace tovik {
namespace {

enum class UnitState { missing, installed, enabled, unknown };

std::string firstLine(const std::string& text) {
  auto line = text.substr(0, text.find('\n'));
  while (!line.empty() && (line.back() == ' ' || line.back() == '\r')) line.pop_back();
  return line;
}

// What `systemctl is-enabled <unit>` says about one unit file. systemd 252
// answers a missing unit on standard error only; later versions print
// "not-found".
UnitState unitState(const ServiceCommands::Result& result) {
  if (result.exitStatus < 0) return UnitState::unknown;
  auto state = firstLine(result.output);
  if (state == "enabled" || state == "enabled-runtime") return UnitState::enabled;
  if (state == "linked" || state == "linked-runtime" || state == "disabled" || state == "static" ||
      state == "indirect" || state == "alias" || state == "masked" || state == "masked-runtime")
    return UnitState::installed;
  if (state == "not-found") return UnitState::missing;
  if (state.empty() && result.exitStatus != 0 &&
      result.errorOutput.find("No such file or directory") != std::string::npos)
    return UnitState::missing;
  return UnitState::unknown;
}

HelperRegistrationError commandError(const std::string& what, const ServiceCommands::Result& result) {
  auto reason = firstLine(result.errorOutput);
  if (result.exitStatus == 126) reason = "the administrator password was not given";
  if (reason.empty()) reason = "exit status " + std::to_string(result.exitStatus);
  return HelperRegistrationError(HelperRegistrationError::Kind::commandFailed, what + ": " + reason, result.exitStatus);
}

template <class T>
void fail(Completion<T>& done, const HelperRegistrationError& error) {
  done(Outcome<T>(std::make_exception_ptr(error)));
}

}  // namespace

HelperRegistration::HelperRegistration(std::string label, std::filesystem::path bundle, ServiceCommands& commands)
    : label_(std::move(label)), bundle_(std::move(bundle)), commands_(commands) {}

bool HelperRegistration::isValidLabel(std::string_view label) {
  if (label.empty() || label.size() > 200) return false;
  auto alnum = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); };
  if (!alnum(label.front())) return false;
  for (char c : label)
    if (!alnum(c) && c != '.' && c != '-') return false;
  return true;
}

std::filesystem::path HelperRegistration::unitFile(std::string_view suffix) const {
  return bundle_ / "share" / "systemd" / (label_ + std::string(suffix));
}

namespace {

namespace fs = std::filesystem;

HelperRegistrationError untrusted(const fs::path& path, const std::string& why) {
  return HelperRegistrationError(HelperRegistrationError::Kind::untrustedUnits, path.string() + " " + why);
}

// Owned by root and writable by nobody else: neither group nor others may
// write, whatever the group and whether or not the folder is sticky (as
// sudo asks of its files), so group members cannot change it either.
bool rootsAlone(const struct stat& info) { return info.st_uid == 0 && (info.st_mode & (S_IWGRP | S_IWOTH)) == 0; }

constexpr int kMaxSymbolicLinks = 40;  // as the kernel follows at most

// Walks to `folder` from "/" the way the kernel resolves it, and requires
// every folder on the way, "/" and `folder` included, to be root's alone:
// whoever may write to one of them can rename it or an entry in it and put
// other units in their place after approval. A symbolic link on the way is
// only as safe as the folder that holds it (already checked), and its
// target is walked the same way. Returns the folder as resolved.
fs::path trustedFolder(const fs::path& folder, int& linksLeft) {
  if (!folder.is_absolute()) throw untrusted(folder, "is not an absolute path");
  auto check = [](const fs::path& path, const struct stat& info) {
    if (!S_ISDIR(info.st_mode)) throw untrusted(path, "is not a folder");
    if (!rootsAlone(info)) throw untrusted(path, "is not root's alone");
  };
  fs::path at = "/";
  struct stat info {};
  if (lstat("/", &info) != 0) throw untrusted(at, "cannot be read");
  check(at, info);
  for (const auto& part : folder.relative_path()) {
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      at = at.parent_path();  // `at` is resolved already, so this is the real parent
      continue;
    }
    fs::path next = at / part;
    if (lstat(next.c_str(), &info) != 0) throw untrusted(next, "is missing");
    if (S_ISLNK(info.st_mode)) {
      if (--linksLeft < 0) throw untrusted(next, "leads through too many symbolic links");
      std::error_code error;
      fs::path target = fs::read_symlink(next, error);
      if (error) throw untrusted(next, "cannot be read");
      at = trustedFolder(target.is_absolute() ? target : at / target, linksLeft);
      continue;
    }
    check(next, info);
    at = next;
  }
  return at;
}

}  // namespace

void HelperRegistration::checkUnitFiles() const {
  // Once linked, systemd runs what these files say as root, and the service
  // runs the bundle's helper program; a file that anybody but root could
  // change, or put in its place, would hand root to that user.
  auto trustedFile = [](const fs::path& path) {
    struct stat info {};
    if (lstat(path.c_str(), &info) != 0) return false;
    return S_ISREG(info.st_mode) && rootsAlone(info);
  };
  auto program = bundle_ / "libexec" / "TovikVPNHelper";
  for (const auto& file : {unitFile(".service"), unitFile(".socket"), program})
    if (!trustedFile(file)) throw untrusted(file, "is missing or not root's alone");
  for (const auto& folder : {bundle_ / "share" / "systemd", bundle_ / "libexec"}) {
    int linksLeft = kMaxSymbolicLinks;
    trustedFolder(folder, linksLeft);
  }
}

void HelperRegistration::openSystemSettings() const {
  registerHelper([](Outcome<void>) {});
}

void HelperRegistration::status(Completion<Status> done) const {
  if (!isValidLabel(label_)) {
    // Not even systemd could be asked about such a name.
    done(Status::notFound);
    return;
  }
  // Copies only: the answers may come after this value is gone.
  auto ask = [commands = &commands_](const std::string& unit, std::function<void(UnitState)> next) {
    commands->run({std::string(systemctl), "is-enabled", "--", unit},
                  [next = std::move(next)](Outcome<ServiceCommands::Result> result) {
                    next(result.hasValue() ? unitState(std::move(result).value()) : UnitState::unknown);
                  });
  };
  ask(label_ + ".socket", [label = label_, ask, done = std::move(done)](UnitState socket) mutable {
    if (socket == UnitState::unknown) return done(Status::notFound);
    if (socket == UnitState::missing) return done(Status::notRegistered);
    if (socket == UnitState::installed) return done(Status::requiresApproval);
    ask(label + ".service", [done = std::move(done)](UnitState service) {
      switch (service) {
        case UnitState::unknown:
          return done(Status::notFound);
        case UnitState::missing:
          return done(Status::notRegistered);
        default:
          return done(Status::enabled);
      }
    });
  });
}

void HelperRegistration::registerHelper(Completion<void> done) const {
  if (!isValidLabel(label_))
    return fail(done, HelperRegistrationError(HelperRegistrationError::Kind::invalidLabel,
                                              "the helper label \"" + label_ + "\" cannot name a systemd unit"));
  try {
    checkUnitFiles();
  } catch (const HelperRegistrationError& error) {
    return fail(done, error);
  }
  // One pkexec call, so the user is asked once; enable links unit files given
  // by path and reloads systemd itself.
  commands_.run({std::string(pkexec), std::string(systemctl), "enable", "--now", "--", unitFile(".socket").string(),
                 unitFile(".service").string()},
                [done = std::move(done)](Outcome<ServiceCommands::Result> outcome) mutable {
                  if (!outcome.hasValue()) return done(Outcome<void>(outcome.error()));
                  auto result = std::move(outcome).value();
                  if (result.exitStatus != 0) return fail(done, commandError("registering the helper", result));
                  done(Outcome<void>());
                });
}

void HelperRegistration::unregister(Completion<void> done) const {
  if (!isValidLabel(label_))
    return fail(done, HelperRegistrationError(HelperRegistrationError::Kind::invalidLabel,
                                              "the helper label \"" + label_ + "\" cannot name a systemd unit"));
  // disable also removes the links that enable made to the bundle's files.
  commands_.run(
      {std::string(pkexec), std::string(systemctl), "disable", "--now", "--", label_ + ".socket", label_ + ".service"},
      [done = std::move(done)](Outcome<ServiceCommands::Result> outcome) mutable {
        if (!outcome.hasValue()) return done(Outcome<void>(outcome.error()));
        auto result = std::move(outcome).value();
        if (result.exitStatus != 0) return fail(done, commandError("unregistering the helper", result));
        done(Outcome<void>());
      });
}

}  // namespace tovik
