/*
 * Reads resolv.conf whole and replaces it whole. A write normally fills a temporary file beside
 * the target and renames it over the target, so readers see either the old text or the new.
 * Symbolic links and busy mount points fall back to overwriting the existing file, which gives up
 * that guarantee.
 */
#include "platform/network/ResolvConfFile.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/system/ReadWhole.hpp"
#include "platform/network/NetworkError.hpp"

namespace tovik {

namespace {

NetworkError failure(const std::string& step, const std::string& what, int error) {
  return NetworkError::preferences(step, what + ": " + std::strerror(error));
}

bool writeAll(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    // The explicit offset makes short writes resumable: if 60 of 100 bytes go out, the next call
    // sends 40 bytes starting at offset 60.
    const ssize_t n = ::pwrite(fd, text.data() + done, text.size() - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

std::string ResolvConfFile::read() const {
  const int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return {};
    throw failure("open", "cannot read " + path_.string(), errno);
  }
  auto text = readWhole(fd);
  // Saved before close, which may overwrite errno.
  const int error = errno;
  ::close(fd);
  if (!text) throw failure("open", "cannot read " + path_.string(), error);
  return std::move(*text);
}

void ResolvConfFile::writeInPlace(const std::string& text) const {
  const int fd = ::open(path_.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) throw failure("save", "cannot write " + path_.string(), errno);
  // The new text goes over the old, then the leftover tail is cut: 120 bytes written over 300 need
  // the truncate to drop the last 180.
  const bool ok = writeAll(fd, text) && ::ftruncate(fd, static_cast<off_t>(text.size())) == 0 && ::fsync(fd) == 0;
  const int error = errno;
  ::close(fd);
  if (!ok) throw failure("save", "cannot write " + path_.string(), error);
}

void ResolvConfFile::write(const std::string& text) const {
  struct stat st {};
  const bool exists = ::lstat(path_.c_str(), &st) == 0;
  // lstat looks at the link itself. A rename would replace the link with a plain file, while
  // opening it for writing reaches its target.
  if (exists && S_ISLNK(st.st_mode)) return writeInPlace(text);

  // Must be in the same directory, since rename can't cross file systems.
  std::string temp = (path_.parent_path() / ("." + path_.filename().string() + ".tovik-XXXXXX")).string();
  const int fd = ::mkstemp(temp.data());
  if (fd < 0) throw failure("save", "cannot write next to " + path_.string(), errno);
  // mkstemp creates the file readable by its owner only, so the mode has to be set before the
  // rename. A new file gets 0644.
  bool ok = ::fchmod(fd, exists ? (st.st_mode & 07777) : 0644) == 0;
  if (ok && exists) ok = ::fchown(fd, st.st_uid, st.st_gid) == 0;
  ok = ok && writeAll(fd, text) && ::fsync(fd) == 0;
  int error = errno;
  ::close(fd);
  if (ok && ::rename(temp.c_str(), path_.c_str()) == 0) return;
  if (ok) error = errno;
  ::unlink(temp.c_str());
  // With ok still true, the error can only be from rename, not from preparing the temporary file.
  if (ok && error == EBUSY) return writeInPlace(text);
  throw failure("save", "cannot write " + path_.string(), error);
}

}  // namespace tovik
