// An append-only log of LogEvent records as a file of JSON lines that
// rotates by size (name, name.1 .. name.<keep>), and reads the most recent
// events back. One operation runs at a time, on the caller's thread, callers
// waiting for their turn; writing never reports an error: a line that cannot
// be written is dropped.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/logging/LogEvent.hpp"
#include "core/logging/Redactor.hpp"

namespace tovik {

class LogFile {
 public:
  // Touches no file. `keep` below 1 counts as 1. `permissions` and `group`
  // are given to a file this object creates; an existing file keeps its own.
  // Without a `redactor`, lines are masked by Redactor::defaultRedactor(),
  // fetched at the first line: a log that stays empty never compiles its
  // rules (the helper at rest writes none).
  LogFile(std::filesystem::path url, std::int64_t maxBytes, int keep, mode_t permissions,
          std::optional<std::string> group);
  LogFile(std::filesystem::path url, std::int64_t maxBytes, int keep, mode_t permissions,
          std::optional<std::string> group, Redactor redactor);
  // Closes the file; nothing is left to write.
  ~LogFile();
  LogFile(const LogFile&) = delete;
  LogFile& operator=(const LogFile&) = delete;

  // Masks, encodes and writes one line; returns once the line is in the
  // file (written, not synced: it survives the process, not the machine).
  void append(LogEvent event);
  // Up to `limit` of the newest events that decode, oldest first.
  std::vector<LogEvent> recent(int limit);
  // The current file and the rotated files that exist, newest first.
  std::vector<std::filesystem::path> existingFiles();
  // Waits until every operation begun before it has run.
  void drain();

  std::filesystem::path rotatedURL(int n) const;
  const std::filesystem::path& url() const noexcept { return url_; }

 private:
  // These run in an operation's turn only.
  void write(std::string line);
  int openHandle();
  void closeHandle();
  void rotate();
  std::vector<std::filesystem::path> candidates() const;

  const std::filesystem::path url_;
  const std::int64_t maxBytes_;
  const int keep_;
  const mode_t permissions_;
  const std::optional<std::string> group_;
  const std::optional<Redactor> redactor_;  // none: the default
  int handle_ = -1;
  std::int64_t size_ = 0;
  std::mutex mutex_;  // one operation at a time; callers wait for their turn
};

}  // namespace tovik
