// The programs a lab runs: always from an argument vector with an exact environment, in the host's network
// namespace or inside one the lab made (then by default with a mount namespace of its own, as `ip netns exec`
// gives), and polling with a deadline for whatever they should bring about.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace tovik::lab {

using Clock = std::chrono::steady_clock;

// What goes wrong while the lab builds or drives something; the text says what and why.
class LabError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Polls `done` every `every` until it holds (true) or `timeout` has passed (false).
bool waitUntil(const std::function<bool()>& done, Clock::duration timeout,
               Clock::duration every = std::chrono::milliseconds(20));

// PATH=/usr/sbin:/usr/bin:/sbin:/bin and LC_ALL=C: what lab programs get unless a caller names another.
std::vector<std::string> baseEnvironment();

// Where one standard stream of a program goes.
enum class Stream {
  null,     // /dev/null
  pipe,     // a pipe whose other end the Process holds
  log,      // appended to Program::log
  inherit,  // the test process's own stream
};

struct Program {
  // argv[0] is an absolute path, or a name looked up in /usr/sbin, /usr/bin, /sbin and /bin.
  std::vector<std::string> argv{};
  // Exactly this environment, nothing of the test process's own.
  std::vector<std::string> environment = baseEnvironment();
  Stream input = Stream::null;  // null or pipe
  Stream output = Stream::log;
  Stream errors = Stream::log;
  std::filesystem::path log{};  // for Stream::log; empty: /dev/null
  std::filesystem::path workingFolder = "/";
  // Text for standard input when run by run(); it is then closed.
  std::string inputText{};

  // Only inside a lab namespace. ownMounts: a mount namespace of its own, where /sys shows the namespace's
  // devices and every file of /etc/netns/<namespace>/ is bound over the one of the same name in /etc (so a
  // namespace's resolv.conf is the program's /etc/resolv.conf); its mounts never reach the host. Off: the
  // host's mounts as they are.
  bool ownMounts = true;
  // With ownMounts: /run is private, `runFolder` bound there or, when that is empty, a fresh tmpfs.
  bool privateRun = false;
  std::filesystem::path runFolder{};
};

class GuardianLink;

// A running program started by the lab: its own process group, optionally pipes to its standard streams.
// Destroying it kills the group and reaps the program if it still runs.
class Process {
 public:
  Process() = default;
  Process(Process&& other) noexcept;
  Process& operator=(Process&& other) noexcept;
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  ~Process();

  pid_t pid() const { return pid_; }
  // Our ends of the pipes (-1 without Stream::pipe); the Process closes them.
  int input() const { return input_; }
  int output() const { return output_; }
  int errors() const { return errors_; }
  void closeInput();

  // False once the program has ended; it is reaped then, along with whatever of its group is left.
  bool running();
  // After the end: the exit code, or 128 + the signal that ended it.
  std::optional<int> exitStatus() const { return status_; }
  // Waits up to `timeout` for the end; the exit status, or none while it still runs.
  std::optional<int> wait(Clock::duration timeout);
  // SIGTERM to the program, up to `grace` to end, then SIGKILL to its whole group; always reaped. The exit
  // status; nothing when the Process holds no program.
  std::optional<int> stop(Clock::duration grace = std::chrono::seconds(5));
  void signal(int number) const;       // to the program
  void signalGroup(int number) const;  // to the program and what it forked (ocserv's workers)

 private:
  friend Process spawnProcess(const Program&, const std::string&, std::shared_ptr<GuardianLink>);
  void reap(int waitStatus);
  void closeAll();

  pid_t pid_ = -1;
  int input_ = -1;
  int output_ = -1;
  int errors_ = -1;
  std::optional<int> status_;
  std::shared_ptr<GuardianLink> guardian_;
};

// What run() gives: the exit status (-1 when the program did not end in time and was killed) and its standard
// output and error, merged.
struct Result {
  int status = -1;
  std::string output;
  bool ok() const { return status == 0; }
};

// Starts `program` in the host's network namespace, untracked by any guardian (for tests that need no lab).
Process start(const Program& program);
// Runs `program` in the host's network namespace to its end (killed after `timeout`).
Result run(Program program, Clock::duration timeout = std::chrono::seconds(60));

// Starts `program` inside the network namespace `netns` ("" for the host's); when `guardian` is given the child
// records itself with it before it executes the program, so the guardian knows it even if we die at once.
Process spawnProcess(const Program& program, const std::string& netns, std::shared_ptr<GuardianLink> guardian);
// The same to the program's end, with its output captured.
Result runProcess(Program program, const std::string& netns, std::shared_ptr<GuardianLink> guardian,
                  Clock::duration timeout);

// The absolute path of a program named as in Program::argv; empty when there is none.
std::string programPath(const std::string& name);

}  // namespace tovik::lab
