// Writing all of a text to an open descriptor, however many writes it takes.
#pragma once

#include <cstddef>
#include <string_view>

namespace tovik {

// Writes `bytes` to `fd` from where it stands, retrying an interrupted write,
// and returns how many were written: all of them, or fewer when a write
// failed (errno is that write's) or wrote nothing.
std::size_t writeAll(int fd, std::string_view bytes);

}  // namespace tovik
