/*
 * Sets up the two log files with the same limits, mode and redaction, and merges their newest
 * events into one list by time. at() builds the pair from given paths, and shared() keeps one such
 * pair for the whole run. Whether a log can be opened is found separately by LogAccess::of(), and
 * helperNotice() turns that result into the user's text.
 */
#include "TovikVPN/logs/LogSources.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QString>

#include <algorithm>
#include <cerrno>

namespace tovik {
namespace {

struct Text {
  Q_DECLARE_TR_FUNCTIONS(LogSources)
};

std::shared_ptr<LogFile> makeFile(std::filesystem::path url) {
  return std::make_shared<LogFile>(std::move(url), LogSources::maxBytes, LogSources::keep, LogSources::mode,
                                   std::nullopt, Redactor::defaultRedactor());
}

}  // namespace

LogAccess LogAccess::of(const std::filesystem::path& file) {
  // O_NONBLOCK: a FIFO planted in the file's place must not hang the reader.
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd >= 0) {
    ::close(fd);
    return {State::readable, 0};
  }
  // ENOTDIR means a parent is not a folder, so the file cannot exist either.
  if (errno == ENOENT || errno == ENOTDIR) return {State::absent, 0};
  return {State::unreadable, errno};
}

LogSources LogSources::at(const UserPaths& user, const Paths& system) {
  return LogSources{makeFile(user.appLogFile()), makeFile(system.helperLogFile())};
}

const LogSources& LogSources::shared() {
  static const LogSources instance = at(UserPaths::fromEnvironment(), Paths::system());
  return instance;
}

std::vector<LogEvent> LogSources::recent(int count) const {
  if (count <= 0) return {};
  // Both are asked for the full count, since the newest events may all lie in one file.
  std::vector<LogEvent> events = app->recent(count);
  std::vector<LogEvent> helperEvents = helper->recent(count);
  events.insert(events.end(), std::make_move_iterator(helperEvents.begin()),
                std::make_move_iterator(helperEvents.end()));
  // Stable, because the application's events were put in first and must stay ahead at equal times.
  std::stable_sort(events.begin(), events.end(), [](const LogEvent& a, const LogEvent& b) { return a.time < b.time; });
  const auto wanted = static_cast<std::size_t>(count);
  if (events.size() > wanted) events.erase(events.begin(), events.end() - static_cast<std::ptrdiff_t>(wanted));
  return events;
}

std::optional<std::string> LogSources::helperNotice(const LogAccess& access) {
  if (access.state != LogAccess::State::unreadable) return std::nullopt;
  return Text::tr("The helper’s log cannot be read, so its events are missing. Members of the group “adm” may read it.")
      .toStdString();
}

}  // namespace tovik
