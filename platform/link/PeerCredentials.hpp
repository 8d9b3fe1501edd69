// Who is at the other end of a Unix-domain socket, as the kernel saw it when
// the peer connected (or, for a server, when it started listening).
#pragma once

#include <string>

#include <sys/types.h>

namespace tovik {

struct PeerCredentials {
  uid_t uid = static_cast<uid_t>(-1);
  gid_t gid = static_cast<gid_t>(-1);
  pid_t pid = 0;

  // SO_PEERCRED of a connected socket; throws std::system_error.
  static PeerCredentials of(int socketFD);
};

// Whether the user with this uid is a member of the named group, by the
// user database: primary group or supplementary membership. An unknown user
// or an unknown group is no member.
bool userBelongsToGroup(uid_t uid, const std::string& groupName);

}  // namespace tovik
