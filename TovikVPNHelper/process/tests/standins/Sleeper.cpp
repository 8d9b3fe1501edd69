// Stand-in engine: waits, reading nothing, with every signal at its default,
// so SIGTERM ends it (status 143); a minute passes at most.
#include <unistd.h>

int main() {
  for (int i = 0; i < 600; ++i) usleep(100000);
  return 0;
}
