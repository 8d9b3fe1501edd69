// charon's own mount namespace, made on a thread of its own so that the
// helper's other threads keep theirs.
#include "TovikVPNHelper/ipsec/CharonNamespace.hpp"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <cerrno>
#include <exception>
#include <system_error>
#include <thread>

#include "core/system/UniqueFD.hpp"

namespace tovik {

namespace {

namespace fs = std::filesystem;

[[noreturn]] void fail(const char* what) { throw std::system_error(errno, std::generic_category(), what); }

// The folder and its parents below /run, in the fresh tmpfs.
void makeFolders(const fs::path& inside) {
  fs::path current = "/";
  for (const auto& part : inside.relative_path()) {
    current /= part;
    if (::mkdir(current.c_str(), current == inside ? 0700 : 0755) != 0 && errno != EEXIST) fail("mkdir");
  }
}

void layOut(const CharonMounts& mounts) {
  // A detached copy of the run folder, taken while its mount is still in our
  // namespace (a mount of another namespace cannot be bound), attached once
  // the fresh /run is in place.
  UniqueFD tree(::open_tree(mounts.runFolder, "", OPEN_TREE_CLONE | OPEN_TREE_CLOEXEC | AT_EMPTY_PATH));
  if (!tree) fail("open_tree");
  if (::unshare(CLONE_NEWNS | CLONE_FS) != 0) fail("unshare");
  // Nothing mounted here may reach the host's namespace.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_SLAVE, nullptr) != 0) fail("mount /");
  if (::mount("tovik-charon-run", "/run", "tmpfs", MS_NOSUID | MS_NODEV | MS_NOEXEC, "mode=0755,size=4m") != 0)
    fail("mount /run");
  makeFolders(mounts.runFolderInside);
  if (::move_mount(tree.get(), "", AT_FDCWD, mounts.runFolderInside.c_str(), MOVE_MOUNT_F_EMPTY_PATH) != 0)
    fail("move_mount");
  for (const auto& folder : mounts.hidden) {
    if (::mount("tovik-charon-hidden", folder.c_str(), "tmpfs", MS_RDONLY | MS_NOSUID | MS_NODEV | MS_NOEXEC,
                "mode=0755,size=4k") != 0)
      fail("mount hidden folder");
  }
}

}  // namespace

std::vector<fs::path> CharonMounts::foldersToHide() {
  struct stat st {};
  if (::lstat("/sbin/resolvconf", &st) != 0) return {};
  std::error_code error;
  fs::path folder = fs::canonical("/sbin", error);
  if (error) return {};
  return {folder};
}

void inCharonNamespace(const CharonMounts& mounts, const std::function<void()>& body) {
  std::exception_ptr failure;
  std::thread worker([&] {
    try {
      layOut(mounts);
      body();
    } catch (...) {
      failure = std::current_exception();
    }
  });
  worker.join();
  if (failure) std::rethrow_exception(failure);
}

}  // namespace tovik
