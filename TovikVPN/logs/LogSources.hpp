// The application's handle on the system's two log files: its own, which it
// writes, and the helper's, which the helper writes and the desktop user may
// read only as a member of the group "adm". Copies share the two file
// objects. The logs window reads both through recent(), the diagnostics
// archive copies what their existingFiles() list.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/logging/LogEvent.hpp"
#include "core/logging/LogFile.hpp"
#include "platform/paths/Paths.hpp"

namespace tovik {

// Whether a log file can be read by this process, found by opening it.
struct LogAccess {
  enum class State {
    readable,
    absent,      // no such file (yet): nothing is missing
    unreadable,  // it, or its folder, may not be read: its events are missing
  };
  State state = State::absent;
  int errorNumber = 0;  // why it is unreadable

  static LogAccess of(const std::filesystem::path& file);

  friend bool operator==(const LogAccess&, const LogAccess&) = default;
};

struct LogSources {
  static constexpr std::int64_t maxBytes = 5'000'000;
  static constexpr int keep = 3;
  static constexpr mode_t mode = 0600;

  std::shared_ptr<LogFile> app;
  std::shared_ptr<LogFile> helper;  // never appended to by the application

  // The two files at their places: the user's app.log and the helper's log.
  static LogSources at(const UserPaths& user, const Paths& system);
  // The one instance of the run, made on first use from the user's folders
  // and the system's paths.
  static const LogSources& shared();

  // The `count` newest events of both files together, oldest first; at
  // equal times the application's come before the helper's, and each file's
  // keep their order. A negative count counts as 0. Reads the application's
  // file, then the helper's, blocking meanwhile: call it off the main thread.
  std::vector<LogEvent> recent(int count) const;

  LogAccess helperAccess() const { return LogAccess::of(helper->url()); }
  // What the logs window says when the helper's events are missing because
  // its log cannot be read; none otherwise. A user text.
  static std::optional<std::string> helperNotice(const LogAccess& access);
};

}  // namespace tovik
