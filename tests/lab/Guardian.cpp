// Starting the lab guardian and telling it what the lab made. The link is a SOCK_SEQPACKET socket pair: each
// record is one message, whole even when several threads or a just-forked child send at once, and a send to
// a guardian that has gone fails instead of raising SIGPIPE.
#include "tests/lab/Guardian.hpp"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "tests/lab/Process.hpp"

namespace tovik::lab {

std::string guardianProgram() { return TOVIK_LAB_GUARDIAN; }

std::shared_ptr<GuardianLink> GuardianLink::start() {
  int ends[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0)
    throw LabError(std::string("socketpair: ") + std::strerror(errno));
  std::string path = guardianProgram();
  std::vector<std::string> argv = {path};
  std::vector<std::string> environment = baseEnvironment();
  std::vector<char*> args{argv[0].data(), nullptr};
  std::vector<char*> envp;
  for (auto& e : environment) envp.push_back(e.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, ends[1], 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addchdir_np(&actions, "/");
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  // A session of its own: a runner that kills the test's process group leaves the guardian to clean up.
  // Every signal the test process ignores or blocks is reset, so the guardian starts plain.
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attributes, &all);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  pid_t pid = -1;
  int error = posix_spawn(&pid, path.c_str(), &actions, &attributes, args.data(), envp.data());
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  ::close(ends[1]);
  if (error != 0) {
    ::close(ends[0]);
    throw LabError("cannot start the lab guardian " + path + ": " + std::strerror(error));
  }
  std::shared_ptr<GuardianLink> link(new GuardianLink(ends[0], pid));

  // It says "ready" once it ignores the signals that could end it early.
  pollfd ready{link->fd_, POLLIN, 0};
  char answer[16] = {};
  if (::poll(&ready, 1, 10000) != 1 || ::recv(link->fd_, answer, sizeof answer - 1, 0) != 5 ||
      std::strcmp(answer, "ready") != 0)
    throw LabError("the lab guardian did not start");
  return link;
}

GuardianLink::~GuardianLink() {
  ::close(fd_);
  // It ends as soon as it has removed what is left, which on the normal path is nothing.
  bool ended = waitUntil(
      [this] {
        pid_t done = ::waitpid(pid_, nullptr, WNOHANG);
        return done == pid_ || (done < 0 && errno == ECHILD);
      },
      std::chrono::seconds(60), std::chrono::milliseconds(5));
  (void)ended;
}

void GuardianLink::send(std::string_view verb, std::string_view kind, std::string_view value) {
  if (value.empty() || value.find('\n') != std::string_view::npos || value.size() > 1024)
    throw LabError("the guardian cannot keep " + std::string(kind) + " \"" + std::string(value) + "\"");
  std::string message = std::string(verb) + " " + std::string(kind) + " " + std::string(value);
  ssize_t sent;
  while ((sent = ::send(fd_, message.data(), message.size(), MSG_NOSIGNAL)) < 0 && errno == EINTR) {
  }
  if (sent != ssize_t(message.size())) throw LabError("the lab guardian is gone: " + std::string(std::strerror(errno)));
}

void GuardianLink::record(std::string_view kind, std::string_view value) { send("record", kind, value); }

void GuardianLink::forget(std::string_view kind, std::string_view value) {
  try {
    send("forget", kind, value);
  } catch (const LabError&) {
    // Nothing to tell a guardian that is gone.
  }
}

}  // namespace tovik::lab
