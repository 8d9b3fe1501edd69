// Where a program's status lines go: the system log, under a subsystem (the
// helper's label, the application's bundle identifier) and a category, at one
// of the unified log's levels. JournalLogger writes them to journald, or to
// stderr when no journal can be reached; tests give a recording fake.
#pragma once

#include <string>
#include <string_view>

namespace tovik {

class SystemLogger {
 public:
  // The unified log's levels; `notice` stands for its default level.
  enum class Level { debug, info, notice, error, fault };

  virtual ~SystemLogger() = default;

  // One line, with its values already in place. Any thread; never fails and
  // never waits for a reader.
  virtual void log(Level level, std::string_view message) = 0;
};

// The unified log's name of a level ("debug", "info", "default", "error",
// "fault").
std::string_view levelName(SystemLogger::Level level);

class JournalLogger final : public SystemLogger {
 public:
  JournalLogger(std::string subsystem, std::string category);

  // Sends MESSAGE, PRIORITY, SYSLOG_IDENTIFIER (the subsystem) and
  // TOVIK_CATEGORY to journald; when its socket is missing or it refuses the
  // line, writes stderrLine() to stderr instead.
  void log(Level level, std::string_view message) override;

  // "<subsystem>[<pid>] <category> <level>: <message>" and a line feed, with
  // every control character of the message escaped (\n, \r, \xNN), so that
  // one message stays one line.
  static std::string stderrLine(std::string_view subsystem, std::string_view category, Level level,
                                std::string_view message, long pid);

  const std::string& subsystem() const noexcept { return subsystem_; }
  const std::string& category() const noexcept { return category_; }

 private:
  std::string subsystem_;
  std::string category_;
};

}  // namespace tovik
