/*
 * Keeps one JSON record on disk, replacing it whole on every write and reading it back only when
 * the file passes the checks on type, owner and mode. A write makes the folder, encodes, fills a
 * temporary file beside the target and renames it over the old one, so a failure before the rename
 * leaves the previous record in place. A read opens, checks and decodes, and turns a failure into
 * none. The two halves of the JSON conversion must agree on their keys, which are the file's
 * format.
 */
#include "TovikVPNHelper/service/StateFile.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "core/system/ReadWhole.hpp"
#include "core/system/WriteAll.hpp"

namespace tovik {

namespace fs = std::filesystem;

namespace {

// Creates every missing folder of `folder` with mode 0700, outermost first.
void makeFolder(const fs::path& folder) {
  std::vector<fs::path> missing;
  struct stat st {};
  // Climbs until something exists: with only /a present, /a/b/c collects c, then b, and the
  // reversed loop below makes b before c.
  for (fs::path at = folder; !at.empty() && ::lstat(at.c_str(), &st) != 0 && errno == ENOENT; at = at.parent_path()) {
    missing.push_back(at);
    // The root is its own parent, so climbing further would never end.
    if (at == at.parent_path()) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) ::mkdir(it->c_str(), 0700);
}

void writeReplacing(const fs::path& url, const std::string& bytes, StateFile::Flush flush) {
  // mkostemp opens O_CREAT|O_EXCL with mode 0600: nobody else can have the
  // file open or read it before it takes the place of the old one.
  std::string temporary = url.string() + ".XXXXXX";
  int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
  if (fd < 0) return;
  const bool toDisk = flush == StateFile::Flush::disk;
  // The bytes are flushed before the rename; otherwise a power cut could leave the final name on a
  // file whose contents never reached the disk.
  bool written = writeAll(fd, bytes) == bytes.size() && ::fchmod(fd, 0600) == 0 && (!toDisk || ::fsync(fd) == 0);
  // close comes first in the condition so that the descriptor is released even when writing has
  // already failed.
  written = ::close(fd) == 0 && written;
  if (!written || ::rename(temporary.c_str(), url.c_str()) != 0) {
    ::unlink(temporary.c_str());
    return;
  }
  if (!toDisk) return;
  // The rename itself reaches the disk with the folder.
  int folder = ::open(url.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder >= 0) {
    ::fsync(folder);
    ::close(folder);
  }
}

std::optional<std::string> readOwnFile(const fs::path& url) {
  // O_NOFOLLOW refuses a symbolic link as the last part of the path, and O_NONBLOCK keeps a FIFO
  // put there from blocking the open before its type is checked.
  int fd = ::open(url.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  // Asked of the open descriptor and not of the path, so the file checked is the one read, even if
  // the name is replaced in between.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() ||
      (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    ::close(fd);
    return std::nullopt;
  }
  auto bytes = readWhole(fd);
  ::close(fd);
  return bytes;
}

}  // namespace

StateFile::Bridge StateFile::Bridge::started(std::int32_t pid, const fs::path& executable, EngineKind engine) {
  Bridge bridge{pid, executable.string(), engine};
  if (char* resolved = ::realpath(executable.c_str(), nullptr)) {
    bridge.canonicalPath = resolved;
    std::free(resolved);
    struct stat st {};
    // Device and inode are set together or not at all; runsRecordedExecutable compares them only
    // when both are there.
    if (::stat(bridge.canonicalPath->c_str(), &st) == 0) {
      bridge.device = static_cast<std::uint64_t>(st.st_dev);
      bridge.inode = static_cast<std::uint64_t>(st.st_ino);
    }
  }
  return bridge;
}

void StateFile::write(const Contents& contents, Flush flush) const {
  makeFolder(url_.parent_path());
  std::string bytes;
  try {
    bytes = TovikJSON::encode(contents);
  } catch (const std::exception&) {
    return;
  }
  writeReplacing(url_, bytes, flush);
  ::fchmodat(AT_FDCWD, url_.c_str(), 0600, AT_SYMLINK_NOFOLLOW);
}

void StateFile::remove() const { ::unlink(url_.c_str()); }

std::optional<StateFile::Contents> StateFile::read() const {
  auto bytes = readOwnFile(url_);
  if (!bytes) return std::nullopt;
  try {
    return TovikJSON::decode<Contents>(*bytes);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

void to_json(Json& j, const StateFile::Bridge& bridge) {
  j = Json::object();
  js::put(j, "pid", bridge.pid);
  js::put(j, "path", bridge.path);
  js::put(j, "engine", bridge.engine);
  js::put(j, "canonicalPath", bridge.canonicalPath);
  js::put(j, "device", bridge.device);
  js::put(j, "inode", bridge.inode);
}

void from_json(const Json& j, StateFile::Bridge& bridge) {
  bridge.pid = js::required<std::int32_t>(j, "pid");
  bridge.path = js::required<std::string>(j, "path");
  bridge.engine = js::required<EngineKind>(j, "engine");
  bridge.canonicalPath = js::optional<std::string>(j, "canonicalPath");
  bridge.device = js::optional<std::uint64_t>(j, "device");
  bridge.inode = js::optional<std::uint64_t>(j, "inode");
}

void to_json(Json& j, const StateFile::Contents& contents) {
  j = Json::object();
  js::put(j, "sessionID", contents.sessionID);
  js::put(j, "owner", contents.owner);
  js::put(j, "snapshot", contents.snapshot);
  js::put(j, "tunnel", contents.tunnel);
  js::put(j, "bridge", contents.bridge);
}

void from_json(const Json& j, StateFile::Contents& contents) {
  contents.sessionID = js::required<UUID>(j, "sessionID");
  contents.owner = js::required<std::uint32_t>(j, "owner");
  contents.snapshot = js::required<NetworkSnapshot>(j, "snapshot");
  contents.tunnel = js::optional<TunnelInfo>(j, "tunnel");
  contents.bridge = js::optional<StateFile::Bridge>(j, "bridge");
}

}  // namespace tovik
