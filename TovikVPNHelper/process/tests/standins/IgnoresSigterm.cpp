// Stand-in engine: ignores SIGTERM, reads nothing and waits; only SIGKILL
// ends it (or a minute passes, so a failed test leaves nothing behind).
#include <signal.h>
#include <unistd.h>

int main() {
  signal(SIGTERM, SIG_IGN);
  for (int i = 0; i < 600; ++i) usleep(100000);
  return 0;
}
