// posix_spawn with a closed descriptor set, default signals, an empty mask and
// a group of its own; exit, signals and reaping through a pidfd.
#include "platform/process/ChildProcess.hpp"

#include <fcntl.h>
#include <spawn.h>
// glibc 2.36's header declares these without C linkage (mended in 2.37).
extern "C" {
#include <sys/pidfd.h>
}
#include <sys/socket.h>
#include <sys/wait.h>

#include <cerrno>
#include <system_error>

#include "platform/process/SpawnHelpers.hpp"

namespace tovik {
namespace {

// Takes the number as an argument because the posix_spawn family returns its error, while the
// other calls leave it in errno.
[[noreturn]] void fail(int errorNumber, const char* what) {
  throw std::system_error(errorNumber, std::generic_category(), what);
}

bool holdsNul(const std::string& text) { return text.find('\0') != std::string::npos; }

// The child's ends go above 2, so that placing one on 0, 1 or 2 can never
// overwrite another that still has to be placed.
UniqueFD aboveStandardStreams(UniqueFD fd) {
  // F_DUPFD_CLOEXEC picks the lowest free descriptor from 3 up, so an end that landed on 1 moves
  // to 3 or higher. The old one closes with the parameter.
  if (fd.get() > 2) return fd;
  int moved = fcntl(fd.get(), F_DUPFD_CLOEXEC, 3);
  if (moved < 0) fail(errno, "fcntl");
  return UniqueFD(moved);
}

// The destructor frees the list on the way out, also when a check throws halfway through filling
// it.
struct FileActions {
  posix_spawn_file_actions_t actions;
  FileActions() { posix_spawn_file_actions_init(&actions); }
  ~FileActions() { posix_spawn_file_actions_destroy(&actions); }
};

struct Attributes {
  posix_spawnattr_t attributes;
  Attributes() { posix_spawnattr_init(&attributes); }
  ~Attributes() { posix_spawnattr_destroy(&attributes); }
};

// For calls that return their error number directly; errno would be the wrong place to look.
void check(int result, const char* what) {
  if (result != 0) fail(result, what);
}

}  // namespace

const std::vector<std::string>& ChildProcess::defaultEnvironment() {
  static const std::vector<std::string> environment{"PATH=/usr/bin:/bin:/usr/sbin:/sbin", "LC_ALL=C"};
  return environment;
}

ChildProcess ChildProcess::spawn(const SpawnRequest& request) {
  // The empty test comes first because front() on an empty string is undefined. No PATH search
  // takes place.
  if (request.executable.empty() || request.executable.front() != '/') fail(EINVAL, "spawn");
  if (request.errors == SpawnRequest::Output::merged && request.output != SpawnRequest::Output::pipe)
    fail(EINVAL, "spawn");
  if (request.output == SpawnRequest::Output::merged) fail(EINVAL, "spawn");
  if (holdsNul(request.executable)) fail(EINVAL, "spawn");
  for (const auto* list : {&request.arguments, &request.environment})
    for (const std::string& text : *list)
      if (holdsNul(text)) fail(EINVAL, "spawn");

  // Each end belongs to an object from here on, so a later throw closes it. The child's ends close
  // in the parent when spawn returns, which lets a reader of the output see its end once the child
  // is gone.
  UniqueFD input, childInput, output, childOutput, errors, childErrors;
  if (request.input == SpawnRequest::Input::channel) {
    int ends[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) fail(errno, "socketpair");
    input.reset(ends[0]);
    childInput.reset(ends[1]);
    childInput = aboveStandardStreams(std::move(childInput));
  }
  // pipe2 gives the read end first and the write end second. Only the child's end has to be moved,
  // since the parent's is not a source for the child's dup2 calls.
  auto makePipe = [](UniqueFD& parentEnd, UniqueFD& childEnd) {
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) fail(errno, "pipe2");
    parentEnd.reset(ends[0]);
    childEnd.reset(ends[1]);
    childEnd = aboveStandardStreams(std::move(childEnd));
  };
  if (request.output == SpawnRequest::Output::pipe) makePipe(output, childOutput);
  if (request.errors == SpawnRequest::Output::pipe) makePipe(errors, childErrors);

  FileActions files;
  posix_spawn_file_actions_t* actions = &files.actions;
  // The child carries the actions out in the order they are added here. The sources of the dup2
  // calls lie above 2, so filling 0, then 1, then 2 destroys none that is still needed.
  if (childInput)
    check(posix_spawn_file_actions_adddup2(actions, childInput.get(), 0), "posix_spawn_file_actions");
  else
    check(posix_spawn_file_actions_addopen(actions, 0, "/dev/null", O_RDONLY, 0), "posix_spawn_file_actions");
  if (childOutput)
    check(posix_spawn_file_actions_adddup2(actions, childOutput.get(), 1), "posix_spawn_file_actions");
  else
    check(posix_spawn_file_actions_addopen(actions, 1, "/dev/null", O_WRONLY, 0), "posix_spawn_file_actions");
  if (childErrors)
    check(posix_spawn_file_actions_adddup2(actions, childErrors.get(), 2), "posix_spawn_file_actions");
  else if (request.errors == SpawnRequest::Output::merged)
    check(posix_spawn_file_actions_adddup2(actions, childOutput.get(), 2), "posix_spawn_file_actions");
  else
    check(posix_spawn_file_actions_addopen(actions, 2, "/dev/null", O_WRONLY, 0), "posix_spawn_file_actions");
  // Must stay the last action: it closes the sources of the dup2 calls, along with whatever the
  // parent holds open without close-on-exec.
  check(posix_spawn_file_actions_addclosefrom_np(actions, 3), "posix_spawn_file_actions");

  Attributes attributes;
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  check(posix_spawnattr_setsigmask(&attributes.attributes, &none), "posix_spawnattr");
  check(posix_spawnattr_setsigdefault(&attributes.attributes, &all), "posix_spawnattr");
  // Group 0 means a new group whose id is the child's own pid. signalGroup depends on this when it
  // negates pid_.
  check(posix_spawnattr_setpgroup(&attributes.attributes, 0), "posix_spawnattr");
  // An attribute set above takes effect only if its flag is named here.
  check(posix_spawnattr_setflags(&attributes.attributes,
                                 POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP),
        "posix_spawnattr");

  std::vector<std::string> argv{request.executable};
  appendStrings(request.arguments, argv);
  pid_t pid = -1;
  // The calls are nested so that the copies behind both arrays are still alive while posix_spawn
  // reads them.
  std::int32_t spawned = withCStringArray(argv, [&](char* const* arguments) {
    return withCStringArray(request.environment, [&](char* const* environment) {
      return posix_spawn(&pid, arguments[0], actions, &attributes.attributes, arguments, environment);
    });
  });
  if (spawned != 0) fail(spawned, "posix_spawn");

  // The child cannot be reaped before we do, so its pid is still its own here.
  int pidfd = pidfd_open(pid, 0);
  if (pidfd < 0) {
    // Saved first, because kill and waitpid may overwrite errno. The child is then killed and
    // reaped, so the failure leaves neither a running process nor a zombie.
    int error = errno;
    kill(pid, SIGKILL);
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    fail(error, "pidfd_open");
  }
  ChildProcess child(pid, UniqueFD(pidfd));
  child.input_ = std::move(input);
  child.output_ = std::move(output);
  child.errors_ = std::move(errors);
  return child;
}

int ChildProcess::writeInput(std::string_view bytes) {
  if (!input_) return EBADF;
  while (!bytes.empty()) {
    // send may take part of the bytes, so the loop drops what was sent and goes on. On an error,
    // what went out before it stays sent and its length is not reported.
    ssize_t sent = send(input_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
  return 0;
}

bool ChildProcess::signal(int signalNumber) {
  return pidfd_ && pidfd_send_signal(pidfd_.get(), signalNumber, nullptr, 0) == 0;
}

bool ChildProcess::signalGroup(int signalNumber) {
  // The test on pid_ matters because of the negation: -1 would become process 1, and 0 would mean
  // the caller's own group.
  if (status_ || pid_ <= 0) return false;
  return kill(-pid_, signalNumber) == 0;
}

std::optional<std::int32_t> ChildProcess::tryReap() { return wait(WNOHANG); }

// Without WNOHANG, waitid comes back with an ended child or an error, and wait stores a status for
// both. The object must still hold its pidfd or a status.
std::int32_t ChildProcess::reap() { return *wait(0); }

std::optional<std::int32_t> ChildProcess::wait(int options) {
  // A stored status is returned without asking the kernel again; a second waitid would find no
  // child and turn a good status into lostStatus.
  if (status_ || !pidfd_) return status_;
  siginfo_t info{};
  int result;
  while ((result = waitid(P_PIDFD, static_cast<id_t>(pidfd_.get()), &info, WEXITED | options)) < 0 &&
         errno == EINTR) {
  }
  if (result < 0) {
    status_ = lostStatus;
    return status_;
  }
  // With WNOHANG a child still running leaves si_pid at 0.
  if (info.si_pid == 0) return std::nullopt;
  status_ = exitStatus(info);
  return status_;
}

std::int32_t ChildProcess::exitStatus(const siginfo_t& info) {
  // An exit code gives 0 to 255. Anything else that WEXITED reports is death by signal, with or
  // without a core dump: SIGTERM, 15, gives 143.
  if (info.si_code == CLD_EXITED) return info.si_status & 0xff;
  return 128 + info.si_status;
}

}  // namespace tovik
