#include "platform/link/SocketBinding.hpp"

#include <cerrno>
#include <cstring>
#include <string>
#include <system_error>
#include <utility>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace tovik {
namespace {

namespace fs = std::filesystem;

[[noreturn]] void fail(int error, const std::string& what) {
  throw std::system_error(error, std::generic_category(), what);
}

class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  Descriptor(Descriptor&& other) noexcept : fd_(other.release()) {}
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const noexcept { return fd_; }
  int release() noexcept { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

// Opens a folder without following a link in its last part and checks what
// was opened, so that nothing can be swapped in between the check and use.
Descriptor openRootsFolder(int at, const std::string& name, const std::string& shown) {
  Descriptor folder(::openat(at, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (folder.get() < 0) fail(errno, "open " + shown);
  struct stat info {};
  if (::fstat(folder.get(), &info) != 0) fail(errno, "stat " + shown);
  if (info.st_uid != 0 || (info.st_mode & (S_IWGRP | S_IWOTH)) != 0) fail(EPERM, shown + " is not root's alone");
  return folder;
}

// Removes what a helper that died while binding left behind. Nobody but
// root can write to the checked folder, so whatever is there is ours.
void removeLeftover(int folder, const std::string& staging, const std::string& name, const std::string& shown) {
  struct stat info {};
  if (::fstatat(folder, staging.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) return;
  if (S_ISDIR(info.st_mode)) {
    Descriptor old(::openat(folder, staging.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (old.get() >= 0) ::unlinkat(old.get(), name.c_str(), 0);
  }
  if (::unlinkat(folder, staging.c_str(), S_ISDIR(info.st_mode) ? AT_REMOVEDIR : 0) != 0)
    fail(errno, "remove " + shown);
}

}  // namespace

int bindHelperSocket(const fs::path& socketPath, gid_t group) {
  const fs::path folderPath = socketPath.has_parent_path() ? socketPath.parent_path() : fs::path(".");
  const std::string name = socketPath.filename().string();
  if (name.empty() || name == "." || name == "..") fail(EINVAL, socketPath.string() + " names no socket");
  Descriptor folder = openRootsFolder(AT_FDCWD, folderPath.string(), folderPath.string());

  struct stat info {};
  if (::fstatat(folder.get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISSOCK(info.st_mode))
    fail(EEXIST, socketPath.string() + " is not a socket");

  // The kernel makes the socket file with the mode the umask leaves and the
  // binder's group; changing either at the socket's path afterwards would
  // leave a moment in which it is open wider than meant. So the socket is
  // made in a private folder, finished there, and renamed into place.
  const std::string staging = "." + name + ".new";
  const fs::path stagingPath = folderPath / staging;
  removeLeftover(folder.get(), staging, name, stagingPath.string());
  if (::mkdirat(folder.get(), staging.c_str(), 0700) != 0) fail(errno, "mkdir " + stagingPath.string());
  struct Cleanup {
    int folder;
    const std::string& staging;
    const std::string& name;
    int stage = -1;
    ~Cleanup() {
      if (stage >= 0) ::unlinkat(stage, name.c_str(), 0);
      ::unlinkat(folder, staging.c_str(), AT_REMOVEDIR);
    }
  } cleanup{folder.get(), staging, name};
  Descriptor stage = openRootsFolder(folder.get(), staging, stagingPath.string());
  cleanup.stage = stage.get();

  Descriptor socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (socket.get() < 0) fail(errno, "socket");
  // The file that bind makes takes this mode, less the umask: never more.
  if (::fchmod(socket.get(), kHelperSocketMode) != 0) fail(errno, "fchmod of the socket");
  const std::string bindPath = (stagingPath / name).string();
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (bindPath.size() >= sizeof address.sun_path) fail(ENAMETOOLONG, bindPath);
  std::memcpy(address.sun_path, bindPath.c_str(), bindPath.size() + 1);
  if (::bind(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
    fail(errno, "bind " + bindPath);

  // Found through the private folder's descriptor: the socket is where it
  // was meant to be made.
  if (::fstatat(stage.get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISSOCK(info.st_mode) ||
      info.st_uid != 0)
    fail(EIO, bindPath + " is not the socket just bound");
  if (::fchownat(stage.get(), name.c_str(), 0, group, AT_SYMLINK_NOFOLLOW) != 0) fail(errno, "chown " + bindPath);
  if (::fchmodat(stage.get(), name.c_str(), kHelperSocketMode, 0) != 0) fail(errno, "chmod " + bindPath);
  if (::fstatat(stage.get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISSOCK(info.st_mode) ||
      info.st_uid != 0 || info.st_gid != group || (info.st_mode & 07777) != kHelperSocketMode)
    fail(EIO, bindPath + " did not take its owner, group and mode");
  if (::listen(socket.get(), SOMAXCONN) != 0) fail(errno, "listen " + bindPath);
  // One step, and a stale socket at the path is replaced in the same step.
  if (::renameat(stage.get(), name.c_str(), folder.get(), name.c_str()) != 0)
    fail(errno, "rename " + bindPath + " to " + socketPath.string());
  return socket.release();
}

}  // namespace tovik
