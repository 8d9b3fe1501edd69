// Stand-in engine: leaves a child of its own holding standard output and
// error for 4 seconds, which writes one more line on each before it ends,
// and itself ends at once with status 5.
#include <string.h>
#include <unistd.h>

int main() {
  if (fork() == 0) {
    sleep(4);
    const char* line = "a line from the grandchild\n";
    (void)!write(1, line, strlen(line));
    (void)!write(2, line, strlen(line));
    _exit(0);
  }
  return 5;
}
