// Lookups in the system's user and group database (NSS).
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

namespace tovik {

// The id of the group with this name, or none when there is no such group or
// the database cannot be read.
std::optional<gid_t> groupID(const std::string& name);

}  // namespace tovik
