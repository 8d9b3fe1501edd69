/*
 * Turns a log call into four journal fields for journald, or into one escaped stderr line when the
 * socket is not writable or the send fails. A level travels as a syslog priority on the first path
 * and as a name on the second. Calls share just the two strings set at construction, which log
 * only reads.
 */
#include "platform/journal/SystemLogger.hpp"

#include <sys/uio.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include <systemd/sd-journal.h>

#include "core/system/WriteAll.hpp"

namespace tovik {

namespace {

int priority(SystemLogger::Level level) {
  switch (level) {
    case SystemLogger::Level::debug:
      return LOG_DEBUG;
    case SystemLogger::Level::info:
      return LOG_INFO;
    case SystemLogger::Level::notice:
      return LOG_NOTICE;
    case SystemLogger::Level::error:
      return LOG_ERR;
    case SystemLogger::Level::fault:
      return LOG_CRIT;
  }
  // Reached only by a value outside the enum, which then counts as the default level.
  return LOG_NOTICE;
}

// libsystemd drops a line silently when this socket is missing.
constexpr const char* kJournalSocket = "/run/systemd/journal/socket";

// Points into the text without copying it, so the string must outlive the iovec; a temporary would
// leave it dangling.
iovec field(const std::string& text) { return iovec{const_cast<char*>(text.data()), text.size()}; }

}  // namespace

std::string_view levelName(SystemLogger::Level level) {
  switch (level) {
    case SystemLogger::Level::debug:
      return "debug";
    case SystemLogger::Level::info:
      return "info";
    case SystemLogger::Level::notice:
      return "default";
    case SystemLogger::Level::error:
      return "error";
    case SystemLogger::Level::fault:
      return "fault";
  }
  return "default";
}

JournalLogger::JournalLogger(std::string subsystem, std::string category)
    : subsystem_(std::move(subsystem)), category_(std::move(category)) {}

void JournalLogger::log(Level level, std::string_view message) {
  // Named storage for the bytes that the vector below points at. The lengths travel with them, so
  // a message with line feeds reaches the journal whole.
  const std::string fields[] = {
      "MESSAGE=" + std::string(message),
      "PRIORITY=" + std::to_string(priority(level)),
      "SYSLOG_IDENTIFIER=" + subsystem_,
      "TOVIK_CATEGORY=" + category_,
  };
  iovec vector[] = {field(fields[0]), field(fields[1]), field(fields[2]), field(fields[3])};
  if (::access(kJournalSocket, W_OK) == 0 && sd_journal_sendv(vector, 4) >= 0) return;
  // The line handed over whole, so that lines of several threads do not
  // interleave.
  writeAll(STDERR_FILENO, stderrLine(subsystem_, category_, level, message, static_cast<long>(::getpid())));
}

std::string JournalLogger::stderrLine(std::string_view subsystem, std::string_view category, Level level,
                                      std::string_view message, long pid) {
  std::string line;
  // The 32 leaves room for the pid, the level and the punctuation; escapes may take the line past
  // it, as reserve sets no limit.
  line.reserve(subsystem.size() + category.size() + message.size() + 32);
  line.append(subsystem).append("[").append(std::to_string(pid)).append("] ");
  line.append(category).append(" ").append(levelName(level)).append(": ");
  for (char c : message) {
    // Where char is signed, UTF-8 bytes from 0x80 up are negative and would pass the test for
    // controls below 0x20.
    auto byte = static_cast<unsigned char>(c);
    if (c == '\n') {
      line += "\\n";
    } else if (c == '\r') {
      line += "\\r";
    } else if (byte < 0x20 || byte == 0x7f) {
      // Four characters and the terminator: a tab, 0x09, becomes \x09.
      char escaped[5];
      std::snprintf(escaped, sizeof escaped, "\\x%02x", byte);
      line += escaped;
    } else {
      line += c;
    }
  }
  line += '\n';
  return line;
}

}  // namespace tovik
