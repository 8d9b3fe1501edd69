/*
 * Finds a group's id with the reentrant getgrnam_r, which puts the entry's strings in a buffer the
 * caller supplies.
 */
#include "core/system/UserDatabase.hpp"

#include <grp.h>

#include <cerrno>
#include <vector>

namespace tovik {

std::optional<gid_t> groupID(const std::string& name) {
  std::vector<char> buffer(4096);
  group entry{};
  group* found = nullptr;
  // ERANGE means the buffer was too small: it doubles from 4 KiB to at most 1 MiB, after which the
  // answer is none.
  while (getgrnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found) == ERANGE && buffer.size() < 1 << 20)
    buffer.resize(buffer.size() * 2);
  if (!found) return std::nullopt;
  return found->gr_gid;
}

}  // namespace tovik
