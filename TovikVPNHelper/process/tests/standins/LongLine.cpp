// Stand-in engine: writes one 300,000-byte line (longer than any engine's
// line limit) on standard output and on standard error, then a short line on
// each, and ends with status 3.
#include <string.h>
#include <unistd.h>

namespace {

void writeAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    ssize_t written = write(fd, data, size);
    if (written <= 0) return;
    data += written;
    size -= static_cast<size_t>(written);
  }
}

}  // namespace

int main() {
  static char line[300001];
  memset(line, 'x', sizeof line - 1);
  line[sizeof line - 1] = '\n';
  const char* after = "after the long line\n";
  for (int fd = 1; fd <= 2; ++fd) {
    writeAll(fd, line, sizeof line);
    writeAll(fd, after, strlen(after));
  }
  return 3;
}
