/*
 * Gathers a descriptor's bytes through a 64 KiB stack buffer until read reports the end, checking
 * the cap before each append.
 */
#include "core/system/ReadWhole.hpp"

#include <unistd.h>

#include <cerrno>

namespace tovik {

std::optional<std::string> readWhole(int fd, std::size_t limit) {
  std::string bytes;
  char buffer[1 << 16];
  for (;;) {
    ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (got == 0) return bytes;
    // Subtracting cannot wrap, as the text held never exceeds the limit; adding got to its size
    // could, with kNoReadLimit.
    if (static_cast<std::size_t>(got) > limit - bytes.size()) {
      errno = EFBIG;
      return std::nullopt;
    }
    bytes.append(buffer, static_cast<std::size_t>(got));
  }
}

}  // namespace tovik
