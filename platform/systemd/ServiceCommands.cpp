#include "platform/systemd/ServiceCommands.hpp"

#include <array>
#include <cerrno>
#include <cstring>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace tovik {
namespace {

struct Pipe {
  int fds[2] = {-1, -1};
  Pipe() {
    if (pipe2(fds, O_CLOEXEC) != 0) fds[0] = fds[1] = -1;
  }
  ~Pipe() {
    for (int fd : fds)
      if (fd >= 0) close(fd);
  }
  void closeWrite() {
    if (fds[1] >= 0) close(fds[1]);
    fds[1] = -1;
  }
};

void drain(Pipe& out, Pipe& err, std::string& output, std::string& errorOutput) {
  std::array<pollfd, 2> polls{{{out.fds[0], POLLIN, 0}, {err.fds[0], POLLIN, 0}}};
  std::array<std::string*, 2> sinks{&output, &errorOutput};
  int open = 2;
  char buffer[4096];
  while (open > 0) {
    if (poll(polls.data(), polls.size(), -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    for (std::size_t i = 0; i < polls.size(); ++i) {
      if (polls[i].fd < 0 || polls[i].revents == 0) continue;
      ssize_t n = read(polls[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        sinks[i]->append(buffer, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        polls[i].fd = -1;
        --open;
      }
    }
  }
}

}  // namespace

ServiceCommands::Result SpawnedServiceCommands::runNow(const std::vector<std::string>& argv) {
  Result result;
  if (argv.empty() || argv.front().empty() || argv.front().front() != '/') {
    result.errorOutput = "not an absolute program path";
    return result;
  }
  Pipe out, err;
  if (out.fds[0] < 0 || err.fds[0] < 0) {
    result.errorOutput = std::strerror(errno);
    return result;
  }
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out.fds[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err.fds[1], 2);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &all);
  posix_spawnattr_setpgroup(&attributes, 0);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);

  pid_t pid = 0;
  int spawned = posix_spawn(&pid, args[0], &actions, &attributes, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  out.closeWrite();
  err.closeWrite();
  if (spawned != 0) {
    result.errorOutput = std::string(argv.front()) + ": " + std::strerror(spawned);
    return result;
  }
  drain(out, err, result.output, result.errorOutput);
  int status = 0;
  pid_t waited = 0;
  while ((waited = waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
  }
  // A child reaped elsewhere (SIGCHLD ignored) has no status to read; that
  // is not a success.
  if (waited != pid) {
    result.errorOutput += std::string(argv.front()) + ": its exit status is lost: " + std::strerror(errno);
    return result;
  }
  result.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

void SpawnedServiceCommands::run(std::vector<std::string> argv, Completion<Result> done) {
  std::thread([&main = main_, argv = std::move(argv), done = std::move(done)]() mutable {
    Result result = runNow(argv);
    main.post([done = std::move(done), result = std::move(result)]() mutable { done(std::move(result)); });
  }).detach();
}

}  // namespace tovik
