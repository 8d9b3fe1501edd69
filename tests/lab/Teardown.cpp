// Undoing a lab: processes found through /proc by their network namespace, namespaces deleted with iproute2
// (argv only), paths checked against the lab's own name patterns before anything is removed.
#include "tests/lab/Teardown.hpp"

#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <thread>

#include "tests/lab/Process.hpp"

namespace tovik::lab {

namespace fs = std::filesystem;

// The prefix alone is refused, so a valid name has 7 to 64 characters. The character check keeps
// out '/' and '.', so a name appended to /run/netns/ or /etc/netns/ cannot lead out of that
// folder.
bool isLabNamespaceName(const std::string& name) {
  std::string prefix = labNamespacePrefix;
  if (name.size() <= prefix.size() || name.size() > 64 || name.compare(0, prefix.size(), prefix) != 0) return false;
  for (char c : name)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-') return false;
  return true;
}

bool isLabPath(const fs::path& path) {
  // Comparing with the normal form refuses "..", "." and doubled slashes before the parts are
  // looked at, so the checks below can trust each part's position.
  if (!path.is_absolute() || path.lexically_normal() != path) return false;
  auto parts = std::vector<std::string>(path.begin(), path.end());
  // "/", "tmp", "tovik-lab-XXXXXX"[, ...]
  std::string folderPrefix = std::string(labFolderPattern).substr(5, 10);
  // "tovik-lab-" has 10 characters, so the folder name must have exactly 16: "tovik-lab-a1B2c3"
  // passes and "tovik-lab-a1B2c3d" does not. What the last six characters are is not checked.
  if (parts.size() >= 3 && parts[1] == "tmp" && parts[2].size() == folderPrefix.size() + 6 &&
      parts[2].compare(0, folderPrefix.size(), folderPrefix) == 0)
    return true;
  // "/", "etc", "netns", "<lab namespace>"[, ...]: never /etc/netns itself.
  return parts.size() >= 4 && parts[1] == "etc" && parts[2] == "netns" && isLabNamespaceName(parts[3]);
}

std::vector<pid_t> processesInNamespace(const std::string& name) {
  std::vector<pid_t> found;
  struct stat target;
  // A namespace that is already gone gives an empty list, which killProcessesInNamespace takes as
  // success.
  if (::stat(("/run/netns/" + name).c_str(), &target) != 0) return found;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator("/proc", error)) {
    const std::string pid = entry.path().filename().string();
    if (pid.empty() || !std::isdigit(static_cast<unsigned char>(pid[0]))) continue;
    struct stat netns;
    // A process may end between the listing and this stat, so one that cannot be read is skipped.
    if (::stat(("/proc/" + pid + "/ns/net").c_str(), &netns) != 0) continue;
    if (netns.st_ino == target.st_ino && netns.st_dev == target.st_dev) found.push_back(pid_t(std::atol(pid.c_str())));
  }
  return found;
}

bool killProcessesInNamespace(const std::string& name, std::chrono::milliseconds timeout) {
  return waitUntil(
      [&name] {
        // Every round scans again, because a process may fork before its signal arrives. Only a
        // scan that finds nobody gives true; having sent the signals is not enough.
        auto left = processesInNamespace(name);
        for (pid_t pid : left) ::kill(pid, SIGKILL);
        return left.empty();
      },
      timeout, std::chrono::milliseconds(10));
}

bool deleteNamespace(const std::string& name) {
  if (!isLabNamespaceName(name)) return false;
  const std::string mount = "/run/netns/" + name;
  struct stat info;
  if (::lstat(mount.c_str(), &info) != 0) return true;
  Program ip{.argv = {"ip", "netns", "delete", name}};
  try {
    run(ip, std::chrono::seconds(20));
  } catch (const LabError&) {
    // Done by hand below.
  }
  // The mount has to be detached first, since a file that is still a mount point here cannot be
  // unlinked. MNT_DETACH works even while something is using it.
  if (::lstat(mount.c_str(), &info) == 0) {
    ::umount2(mount.c_str(), MNT_DETACH);
    ::unlink(mount.c_str());
  }
  return ::lstat(mount.c_str(), &info) != 0;
}

bool removeLabPath(const fs::path& path) {
  if (!isLabPath(path)) return false;
  std::error_code error;
  // A test may have taken the owner's rights away from something inside.
  fs::permissions(path, fs::perms::owner_all, fs::perm_options::add, error);
  // The iterator enters a directory only on increment, so the rights added in the body are in
  // place before its contents are read. Symlinks are left out because fs::permissions follows them
  // and would change a target that may lie outside the lab.
  for (auto it = fs::recursive_directory_iterator(path, fs::directory_options::skip_permission_denied, error);
       !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
    if (it->is_directory(error) && !it->is_symlink(error))
      fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, error);
  }
  fs::remove_all(path, error);
  // The answer comes from the path itself and not from the errors collected above. symlink_status
  // makes a dangling link count as still there.
  return !fs::exists(fs::symlink_status(path, error));
}

}  // namespace tovik::lab
