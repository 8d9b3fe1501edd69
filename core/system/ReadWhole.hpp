// Reading an open descriptor to its end, with a cap on how much it may hold.
#pragma once

#include <cstddef>
#include <limits>
#include <optional>
#include <string>

namespace tovik {

inline constexpr std::size_t kNoReadLimit = std::numeric_limits<std::size_t>::max();

// Every byte `fd` gives until its end, read from where it stands; an
// interrupted read is retried. None when a read fails (errno is that
// read's) or when there are more than `limit` bytes (errno is EFBIG): a
// file that grows while it is read is refused, never cut short.
std::optional<std::string> readWhole(int fd, std::size_t limit = kNoReadLimit);

}  // namespace tovik
