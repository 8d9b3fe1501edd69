// How the helper binds its own socket where systemd does not hand it one:
// in a folder it has checked, with the socket's final owner, group and mode
// from the moment the socket can be reached at its path.
#pragma once

#include <filesystem>

#include <sys/types.h>

namespace tovik {

// The mode of the helper's socket: root and the client group.
inline constexpr mode_t kHelperSocketMode = 0660;

// Binds and listens at `socketPath`; returns the listening descriptor
// (close-on-exec). The folder must exist and is checked through its opened
// descriptor: a folder, not a symbolic link, owned by root and writable by
// nobody else. A stale socket at the path is replaced; any other file is
// not. The socket is made in a private folder beside it, given root as
// owner, `group` and kHelperSocketMode there, and only then renamed into
// place, so nobody can ever reach it with a wider mode or another group.
// Throws std::system_error.
int bindHelperSocket(const std::filesystem::path& socketPath, gid_t group);

}  // namespace tovik
