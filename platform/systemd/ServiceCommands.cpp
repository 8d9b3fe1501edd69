#include "platform/systemd/ServiceCommands.hpp"

#include <array>
#include <cerrno>
#include <cstring>
#include <optional>
#include <system_error>
#include <thread>

#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/process/ChildProcess.hpp"

extern char** environ;

namespace tovik {
namespace {

// pkexec and systemctl need the desktop session's environment: the caller's
// own, whole.
std::vector<std::string> ownEnvironment() {
  std::vector<std::string> environment;
  for (char** entry = environ; entry && *entry; ++entry) environment.emplace_back(*entry);
  return environment;
}

void drain(ChildProcess& child, std::string& output, std::string& errorOutput) {
  std::array<pollfd, 2> polls{{{child.output().get(), POLLIN, 0}, {child.errors().get(), POLLIN, 0}}};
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
  SpawnRequest request;
  request.executable = argv.front();
  request.arguments.assign(argv.begin() + 1, argv.end());
  request.environment = ownEnvironment();
  request.output = SpawnRequest::Output::pipe;
  request.errors = SpawnRequest::Output::pipe;
  // A child reaped elsewhere (SIGCHLD ignored) has no status to read; that
  // is not a success. It can be gone before its pidfd is opened, which
  // spawn reports as ESRCH (posix_spawn itself never gives that), or after.
  auto lost = [&](int error) {
    result.errorOutput += std::string(argv.front()) + ": its exit status is lost: " + std::strerror(error);
    return result;
  };
  std::optional<ChildProcess> child;
  try {
    child.emplace(ChildProcess::spawn(request));
  } catch (const std::system_error& e) {
    if (e.code().value() == ESRCH) return lost(ESRCH);
    result.errorOutput = std::string(argv.front()) + ": " + std::strerror(e.code().value());
    return result;
  }
  drain(*child, result.output, result.errorOutput);
  // Reaped here, not through ChildProcess::reap: its one number cannot tell
  // an exit code of 255 from a lost status, nor one above 128 from a signal,
  // and here every exit code is reported as itself, the other two as -1.
  siginfo_t info{};
  int waited;
  while ((waited = waitid(P_PIDFD, static_cast<id_t>(child->pidfd()), &info, WEXITED)) < 0 && errno == EINTR) {
  }
  if (waited != 0) return lost(errno);
  result.exitStatus = info.si_code == CLD_EXITED ? info.si_status : -1;
  return result;
}

void SpawnedServiceCommands::run(std::vector<std::string> argv, Completion<Result> done) {
  std::thread([&main = main_, argv = std::move(argv), done = std::move(done)]() mutable {
    Result result = runNow(argv);
    main.post([done = std::move(done), result = std::move(result)]() mutable { done(std::move(result)); });
  }).detach();
}

}  // namespace tovik
