// Says from inside a spawned child what it was given, one fact a line:
// "arg <text>", "env <entry>", "fd <number> <target>", the SigBlk, SigIgn and
// SigCgt lines of /proc/self/status, "pid <n>" and "pgid <n>".
#include <dirent.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

extern char** environ;

int main(int argc, char** argv) {
  for (int i = 0; i < argc; ++i) printf("arg %s\n", argv[i]);
  for (char** entry = environ; *entry != nullptr; ++entry) printf("env %s\n", *entry);

  DIR* fds = opendir("/proc/self/fd");
  if (fds == nullptr) return 70;
  while (dirent* entry = readdir(fds)) {
    if (entry->d_name[0] == '.') continue;
    int fd = atoi(entry->d_name);
    if (fd == dirfd(fds)) continue;
    char path[64], target[512];
    snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
    ssize_t length = readlink(path, target, sizeof target - 1);
    target[length < 0 ? 0 : length] = '\0';
    printf("fd %d %s\n", fd, target);
  }
  closedir(fds);

  FILE* status = fopen("/proc/self/status", "r");
  if (status == nullptr) return 70;
  char line[512];
  while (fgets(line, sizeof line, status) != nullptr) {
    if (strncmp(line, "SigBlk:", 7) == 0 || strncmp(line, "SigIgn:", 7) == 0 || strncmp(line, "SigCgt:", 7) == 0)
      fputs(line, stdout);
  }
  fclose(status);

  printf("pid %d\npgid %d\n", static_cast<int>(getpid()), static_cast<int>(getpgrp()));
  return 0;
}
