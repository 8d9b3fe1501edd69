/*
 * Reads a connected socket's peer identity from the kernel and, separately, decides from the user
 * database whether a uid belongs to a named group.
 */
#include "platform/link/PeerCredentials.hpp"

#include <cerrno>
#include <system_error>
#include <vector>

#include <grp.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include "core/system/UserDatabase.hpp"

namespace tovik {

PeerCredentials PeerCredentials::of(int socketFD) {
  ucred cred{};
  socklen_t length = sizeof cred;
  if (getsockopt(socketFD, SOL_SOCKET, SO_PEERCRED, &cred, &length) != 0)
    throw std::system_error(errno, std::generic_category(), "SO_PEERCRED");
  return {cred.uid, cred.gid, cred.pid};
}

bool userBelongsToGroup(uid_t uid, const std::string& groupName) {
  const auto gid = groupID(groupName);
  if (!gid) return false;
  passwd pw{};
  std::vector<char> buffer(4096);
  for (;;) {
    passwd* found = nullptr;
    int rc = getpwuid_r(uid, &pw, buffer.data(), buffer.size(), &found);
    // Doubles from 4096 bytes up to 1 MiB; ERANGE at that size counts as no member. The strings in
    // pw point into this buffer, so it must outlive the getgrouplist calls.
    if (rc == ERANGE && buffer.size() < (std::size_t{1} << 20)) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    if (rc != 0 || found == nullptr) return false;
    break;
  }
  if (pw.pw_gid == *gid) return true;
  int count = 64;
  std::vector<gid_t> groups(static_cast<std::size_t>(count));
  while (getgrouplist(pw.pw_name, pw.pw_gid, groups.data(), &count) == -1) {
    // On -1 count holds the number needed, say 100 against 64; one that is no larger than the list
    // would loop without progress.
    if (count <= static_cast<int>(groups.size()) || count > 65536) return false;
    groups.resize(static_cast<std::size_t>(count));
  }
  for (int i = 0; i < count; ++i)
    if (groups[static_cast<std::size_t>(i)] == *gid) return true;
  return false;
}

}  // namespace tovik
