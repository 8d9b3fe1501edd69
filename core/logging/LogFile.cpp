#include "core/logging/LogFile.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "core/system/ReadWhole.hpp"
#include "core/system/UserDatabase.hpp"
#include "core/system/WriteAll.hpp"
#include "core/text/UTF8.hpp"

namespace tovik {

namespace fs = std::filesystem;

namespace {

// Opens an existing regular file and nothing else: no symbolic link (at the
// last component), and no FIFO or device, which could block or swallow lines.
int openRegular(const fs::path& path, int flags) {
  int fd = ::open(path.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return -1;
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return fd;
}

// Whether the file ends at the start of a line: a part line left without its
// line feed must not have the next line glued onto it.
bool atLineStart(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return false;
  if (st.st_size == 0) return true;
  char last = 0;
  return ::pread(fd, &last, 1, st.st_size - 1) == 1 && last == '\n';
}

std::optional<std::string> readRegular(const fs::path& path) {
  int fd = openRegular(path, O_RDONLY);
  if (fd < 0) return std::nullopt;
  auto bytes = readWhole(fd);
  ::close(fd);
  return bytes;
}

bool isRegularFile(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

LogFile::LogFile(fs::path url, std::int64_t maxBytes, int keep, mode_t permissions, std::optional<std::string> group)
    : url_(std::move(url)),
      maxBytes_(maxBytes),
      keep_(std::max(keep, 1)),
      permissions_(permissions),
      group_(std::move(group)) {}

LogFile::LogFile(fs::path url, std::int64_t maxBytes, int keep, mode_t permissions, std::optional<std::string> group,
                 Redactor redactor)
    : url_(std::move(url)),
      maxBytes_(maxBytes),
      keep_(std::max(keep, 1)),
      permissions_(permissions),
      group_(std::move(group)),
      redactor_(std::move(redactor)) {}

LogFile::~LogFile() { closeHandle(); }

void LogFile::append(LogEvent event) {
  // Text that is not UTF-8 (an engine's Latin-1, say) cannot be written as
  // JSON: each ill-formed part is shown as U+FFFD instead of losing the line.
  if (!utf8::isValid(event.message)) event.message = utf8::decodeReplacing(event.message);
  if (event.code && !utf8::isValid(*event.code)) event.code = utf8::decodeReplacing(*event.code);
  // Masking and encoding need no turn: callers do them side by side.
  std::string line;
  try {
    line = TovikJSON::encode(event.redacted(redactor_ ? *redactor_ : Redactor::defaultRedactor()));
  } catch (const JSONError&) {
    return;  // cannot be encoded at all: dropped
  }
  line.push_back('\n');
  // The line is in the file when append returns, so a crash right after it
  // loses nothing that was logged. It is written on the caller's thread, in
  // its turn: handing it to a worker thread and waiting for it would cost
  // more than the write itself.
  std::lock_guard turn(mutex_);
  write(std::move(line));
}

void LogFile::write(std::string line) {
  const auto length = static_cast<std::int64_t>(line.size());
  if (size_ > 0 && size_ + length > maxBytes_) rotate();
  const bool opening = handle_ < 0;
  int fd = openHandle();
  if (fd < 0) return;
  // Only a writer that died or failed mid-line leaves a line open, and every
  // failure of ours closes the handle; so looking when the file is opened is
  // enough, and saves racing other writers' lines in progress.
  if (opening && !atLineStart(fd)) line.insert(line.begin(), '\n');
  const std::size_t written = writeAll(fd, line);
  if (written == line.size()) {
    size_ += static_cast<std::int64_t>(written);
    return;
  }
  // A part of the line may be on disk: end it there, so that it stays one
  // undecodable line of its own. If even that fails, the next write sees
  // the missing line feed and starts a new line.
  if (written > 0) writeAll(fd, "\n");
  closeHandle();
}

int LogFile::openHandle() {
  if (handle_ >= 0) return handle_;
  std::error_code ignored;
  fs::create_directories(url_.parent_path(), ignored);
  // Create first with the mode given explicitly (not left to the umask),
  // then hand the file to its group: a missing group costs the group, never
  // the line.
  int fd = ::open(url_.c_str(), O_RDWR | O_APPEND | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, permissions_);
  if (fd >= 0) {
    if (group_)
      if (auto gid = groupID(*group_)) (void)::fchown(fd, static_cast<uid_t>(-1), *gid);
    (void)::fchmod(fd, permissions_);
    ::close(fd);
  }
  // Read access only serves the line-start check; a file we may only write
  // to is still written (and its first line starts with a line feed).
  fd = openRegular(url_, O_RDWR | O_APPEND);
  if (fd < 0 && errno == EACCES) fd = openRegular(url_, O_WRONLY | O_APPEND);
  if (fd < 0) return -1;
  off_t end = ::lseek(fd, 0, SEEK_END);
  size_ = end < 0 ? 0 : end;
  handle_ = fd;
  return fd;
}

void LogFile::closeHandle() {
  if (handle_ >= 0) ::close(handle_);
  handle_ = -1;
}

void LogFile::rotate() {
  closeHandle();
  ::unlink(rotatedURL(keep_).c_str());
  for (int n = keep_ - 1; n >= 1; --n) ::rename(rotatedURL(n).c_str(), rotatedURL(n + 1).c_str());
  ::rename(url_.c_str(), rotatedURL(1).c_str());
  size_ = 0;
}

std::vector<fs::path> LogFile::candidates() const {
  std::vector<fs::path> files{url_};
  for (int n = 1; n <= keep_; ++n) files.push_back(rotatedURL(n));
  return files;
}

fs::path LogFile::rotatedURL(int n) const {
  return url_.parent_path() / (url_.filename().string() + "." + std::to_string(n));
}

std::vector<LogEvent> LogFile::recent(int limit) {
  std::lock_guard turn(mutex_);
  std::vector<LogEvent> newestFirst;
  if (limit <= 0) return newestFirst;
  const auto wanted = static_cast<std::size_t>(limit);
  for (const auto& file : candidates()) {
    if (newestFirst.size() >= wanted) break;
    auto bytes = readRegular(file);
    if (!bytes) continue;
    std::string_view rest(*bytes);
    while (!rest.empty() && newestFirst.size() < wanted) {
      auto cut = rest.rfind('\n', rest.size() - 1);
      std::string_view line = cut == std::string_view::npos ? rest : rest.substr(cut + 1);
      rest = cut == std::string_view::npos ? std::string_view() : rest.substr(0, cut);
      if (line.empty()) continue;
      try {
        newestFirst.push_back(TovikJSON::decode<LogEvent>(line));
      } catch (const JSONError&) {
        // a foreign line, a cut-off line, an unknown value: skipped
      }
    }
  }
  std::reverse(newestFirst.begin(), newestFirst.end());
  return newestFirst;
}

std::vector<fs::path> LogFile::existingFiles() {
  std::lock_guard turn(mutex_);
  std::vector<fs::path> found;
  for (const auto& file : candidates())
    if (isRegularFile(file)) found.push_back(file);
  return found;
}

void LogFile::drain() {
  std::lock_guard turn(mutex_);
}

}  // namespace tovik
