/*
 * Repeats write until the text is used up, since one call may take only part of it.
 */
#include "core/system/WriteAll.hpp"

#include <unistd.h>

#include <cerrno>

namespace tovik {

std::size_t writeAll(int fd, std::string_view bytes) {
  std::size_t written = 0;
  while (written < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (n < 0 && errno == EINTR) continue;
    // Zero ends the loop too: retrying a write that takes nothing might never finish.
    if (n <= 0) break;
    written += static_cast<std::size_t>(n);
  }
  return written;
}

}  // namespace tovik
