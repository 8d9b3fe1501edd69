// The mount namespace charon runs in. Debian's charon keeps its pid file at a
// path compiled in (/run/charon.pid), so a system strongSwan or a charon left
// from an earlier run would make ours exit "already running": ours gets a /run
// of its own, an empty tmpfs, with the helper's run folder bound at the fixed
// place the staged strongswan.conf names (its VICI socket and resolv.conf stay
// where the helper reads them). Paths charon must not find (the resolvconf
// program, which its resolve plugin would run in place of writing our file)
// are covered by empty read-only folders.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace tovik {

// Where charon finds the run folder inside its namespace; the staged
// strongswan.conf names its socket and resolv.conf there.
inline constexpr const char* kCharonRunFolder = "/run/tovikvpn-strongswan";

struct CharonMounts {
  // A descriptor of the helper's run folder (opened without following links),
  // bound at `runFolderInside`.
  int runFolder = -1;
  std::filesystem::path runFolderInside = kCharonRunFolder;
  // Folders covered by an empty read-only tmpfs.
  std::vector<std::filesystem::path> hidden;

  // The folders that hold a program charon would run behind the helper's back:
  // the folder of /sbin/resolvconf (through links), when there is one.
  static std::vector<std::filesystem::path> foldersToHide();
};

// Runs `body` on a thread of its own that first moves into a new mount
// namespace laid out as `mounts` says; a process `body` spawns stays there,
// and nothing else of this process changes. The thread keeps the caller's
// network namespace. Throws std::system_error with the failing call's error
// number; rethrows what `body` throws.
void inCharonNamespace(const CharonMounts& mounts, const std::function<void()>& body);

}  // namespace tovik
