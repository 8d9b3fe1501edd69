// Spawning a child process the way every process of the system starts one:
// posix_spawn with exactly the given environment, nothing inherited beyond
// descriptors 0 to 2, every signal at its default, an empty signal mask and a
// process group of its own. The child is watched through a pidfd (pollable,
// so an event loop can wait on it), signalled and reaped through it, so a pid
// the kernel has reused is never hit.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/system/UniqueFD.hpp"

namespace tovik {

struct SpawnRequest {
  // What the child's descriptor 0 is.
  enum class Input {
    null,     // "/dev/null", read-only
    channel,  // one end of a stream socketpair; the parent keeps the other (input())
  };
  // What the child's descriptors 1 and 2 are.
  enum class Output {
    null,    // "/dev/null", write-only
    pipe,    // a pipe of its own; the parent keeps the read end
    merged,  // descriptor 2 only: the same pipe as descriptor 1 (needs output == pipe)
  };

  std::string executable;               // an absolute path; also argv[0]
  std::vector<std::string> arguments;   // argv[1] onwards
  std::vector<std::string> environment;  // the child's whole environment, "NAME=value" each
  Input input = Input::null;
  Output output = Output::null;
  Output errors = Output::null;
};

// One spawned child. Its descriptors are close-on-exec in the parent, so no
// other child inherits them. Destroying the object closes them; it neither
// signals nor reaps the child.
class ChildProcess {
 public:
  // The environment the helper gives every process it spawns.
  static const std::vector<std::string>& defaultEnvironment();

  // Throws std::system_error carrying the error number: EINVAL for a relative
  // executable path, a missing output pipe for merged errors, or a text that
  // holds a NUL byte (it would silently cut an argument short); otherwise the
  // errno of the descriptor calls, posix_spawn or pidfd_open. When it throws
  // no child runs and no descriptor is left open.
  static ChildProcess spawn(const SpawnRequest& request);

  ChildProcess(ChildProcess&&) noexcept = default;
  ChildProcess& operator=(ChildProcess&&) noexcept = default;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess() = default;

  pid_t pid() const noexcept { return pid_; }
  // Readable once the child has exited (before it is reaped).
  int pidfd() const noexcept { return pidfd_.get(); }

  // The parent's ends of the child's streams, while not taken: the input
  // socket, the read ends of the output and error pipes (the error pipe is
  // absent when errors are merged into the output).
  UniqueFD& input() noexcept { return input_; }
  UniqueFD& output() noexcept { return output_; }
  UniqueFD& errors() noexcept { return errors_; }

  // Writes all of `bytes` to the child's input, blocking. 0, or the error
  // number: EPIPE once the child has closed its end (never a SIGPIPE: the
  // input is a socket written with MSG_NOSIGNAL), EBADF without an input.
  int writeInput(std::string_view bytes);

  // Sends a signal to the child itself through its pidfd. False (ESRCH) once
  // the child has been reaped; other errors also give false.
  bool signal(int signalNumber);
  // Sends a signal to the child's process group. Only while the child has not
  // been reaped: until then its pid, which names the group, cannot be reused.
  bool signalGroup(int signalNumber);

  // Reaps the child if it has exited (tryReap) or waits for it (reap), and
  // returns its status: the exit code, or 128 plus the signal number. Once
  // reaped, the status is kept and returned again. A status nobody can read
  // (the child was reaped elsewhere, as with SIGCHLD ignored) is 255, never
  // a success.
  std::optional<std::int32_t> tryReap();
  std::int32_t reap();
  std::optional<std::int32_t> status() const noexcept { return status_; }

  // The exit code of an exited child, 128 plus the signal number of one a
  // signal ended (what waitid reports).
  static std::int32_t exitStatus(const siginfo_t& info);
  static constexpr std::int32_t lostStatus = 255;

 private:
  ChildProcess(pid_t pid, UniqueFD pidfd) : pid_(pid), pidfd_(std::move(pidfd)) {}
  std::optional<std::int32_t> wait(int options);

  pid_t pid_ = -1;
  UniqueFD pidfd_;
  UniqueFD input_;
  UniqueFD output_;
  UniqueFD errors_;
  std::optional<std::int32_t> status_;
};

}  // namespace tovik
