// Starting, watching and ending lab programs. Between fork and exec the child makes system calls only: every
// string, descriptor and mount it needs is prepared by the parent first, and a failing step is reported back
// on a close-on-exec pipe so that the parent can throw with the reason.
#include "tests/lab/Process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>
#include <utility>

#include "tests/lab/Guardian.hpp"

namespace tovik::lab {

namespace fs = std::filesystem;

// `done` is asked before the clock is looked at, so it runs at least once even with a zero
// timeout; Process::wait() uses that for a plain check. The last sleep is not cut short, so the
// call can last up to one `every` longer than `timeout`.
bool waitUntil(const std::function<bool()>& done, Clock::duration timeout, Clock::duration every) {
  auto deadline = Clock::now() + timeout;
  while (!done()) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(every);
  }
  return true;
}

std::vector<std::string> baseEnvironment() { return {"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "LC_ALL=C"}; }

// A relative path with a slash, such as "bin/tool", is refused, so the result never depends on the
// test's working folder.
std::string programPath(const std::string& name) {
  if (name.empty()) return {};
  if (name.front() == '/') return ::access(name.c_str(), X_OK) == 0 ? name : std::string();
  if (name.find('/') != std::string::npos) return {};
  for (const char* folder : {"/usr/sbin/", "/usr/bin/", "/sbin/", "/bin/"}) {
    std::string path = folder + name;
    if (::access(path.c_str(), X_OK) == 0) return path;
  }
  return {};
}

namespace {

// The steps a child can fail at, in the order it takes them.
enum Step : int { enterNetns = 1, ownMountNamespace, slaveMounts, freshSys, bindEtc, privateRun, workingFolder, exec };

const char* stepName(int step) {
  switch (step) {
    case enterNetns:
      return "entering the network namespace";
    case ownMountNamespace:
      return "making a mount namespace";
    case slaveMounts:
      return "detaching the mounts from the host";
    case freshSys:
      return "mounting /sys";
    case bindEtc:
      return "binding the namespace's /etc files";
    case privateRun:
      return "mounting the private /run";
    case workingFolder:
      return "changing to the working folder";
    case exec:
      return "executing the program";
  }
  return "starting";
}

// There is no destructor: whoever takes an end must close it. Close-on-exec matters most for the
// report pipe in spawnProcess(), whose closing by a successful exec is the parent's signal.
struct Pipe {
  int read = -1;
  int write = -1;
  Pipe() {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) throw LabError(std::string("pipe: ") + std::strerror(errno));
    read = ends[0];
    write = ends[1];
  }
};

void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// The pointers lead into `texts`, which must outlive the result and stay unchanged. The closing
// null is what execve() requires of both arrays.
std::vector<char*> cStrings(std::vector<std::string>& texts) {
  std::vector<char*> out;
  for (auto& text : texts) out.push_back(text.data());
  out.push_back(nullptr);
  return out;
}

int openOrThrow(const std::string& path, int flags, mode_t mode = 0) {
  int fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
  if (fd < 0) throw LabError("cannot open " + path + ": " + std::strerror(errno));
  return fd;
}

// Follows the shell's convention: exit code 3 gives 3, an end by SIGKILL (9) gives 137.
int statusOf(int waitStatus) {
  if (WIFEXITED(waitStatus)) return WEXITSTATUS(waitStatus);
  if (WIFSIGNALED(waitStatus)) return 128 + WTERMSIG(waitStatus);
  return -1;
}

// The record "record process <pid>", built without the allocator.
std::size_t processRecord(char* buffer, pid_t pid) {
  // Digits come out last first: for pid 4711 the loop stores 1, 1, 7, 4, and the second loop
  // copies them backwards. The do-while writes a digit even for 0. The length leaves out the
  // terminating zero, which is not written.
  const char prefix[] = "record process ";
  std::size_t length = sizeof prefix - 1;
  std::memcpy(buffer, prefix, length);
  char digits[16];
  int count = 0;
  do {
    digits[count++] = char('0' + pid % 10);
    pid /= 10;
  } while (pid > 0);
  while (count > 0) buffer[length++] = digits[--count];
  return length;
}

// errno is taken before write() can change it. _exit() skips the exit handlers and stream buffers
// copied from the test process, which would otherwise run or be flushed twice.
[[noreturn]] void childFails(int report, int step) {
  int message[2] = {step, errno};
  ssize_t ignored = ::write(report, message, sizeof message);
  (void)ignored;
  _exit(127);
}

}  // namespace

// Resolves everything in the parent, forks, then waits on the report pipe until the child has
// either become the program or named the step that failed. When this returns, exec has therefore
// already succeeded; a program that cannot start shows up as a LabError, not as an exit status of
// 127.
Process spawnProcess(const Program& program, const std::string& netns, std::shared_ptr<GuardianLink> guardian) {
  if (program.argv.empty()) throw LabError("a program needs an argument vector");
  std::string path = programPath(program.argv[0]);
  if (path.empty()) throw LabError("no program " + program.argv[0]);
  std::vector<std::string> argv = program.argv;
  std::vector<std::string> environment = program.environment;
  auto args = cStrings(argv);
  auto envp = cStrings(environment);
  std::string workingFolder = program.workingFolder.empty() ? "/" : program.workingFolder.string();

  // Everything the child mounts, as (source, target) pairs.
  bool inNetns = !netns.empty();
  // In the host's namespace both mount options are ignored, so such a program sees the host's
  // mounts.
  bool ownMounts = inNetns && program.ownMounts;
  std::vector<std::pair<std::string, std::string>> binds;
  if (ownMounts) {
    // With the error code, a namespace that has no /etc/netns folder yields no entries instead of
    // an exception.
    std::error_code error;
    for (const auto& entry : fs::directory_iterator("/etc/netns/" + netns, error))
      binds.emplace_back(entry.path().string(), "/etc/" + entry.path().filename().string());
  }
  std::string runSource = program.runFolder.string();
  bool privateRunFolder = ownMounts && program.privateRun;

  // Holds just the descriptors meant for the child, which the parent closes after the fork. The
  // parent's pipe ends belong to `process` instead.
  std::vector<int> opened;
  auto keep = [&opened](int fd) {
    opened.push_back(fd);
    return fd;
  };
  auto closeOpened = [&opened] {
    for (int fd : opened) ::close(fd);
    opened.clear();
  };

  Process process;
  int childFds[3] = {-1, -1, -1};
  int netnsFd = -1;
  try {
    if (inNetns) netnsFd = keep(openOrThrow("/run/netns/" + netns, O_RDONLY));
    int nullFd = -1;
    int logFd = -1;
    auto nullStream = [&](int flags) {
      if (nullFd < 0) nullFd = keep(openOrThrow("/dev/null", flags));
      return nullFd;
    };
    auto logStream = [&] {
      if (program.log.empty()) return nullStream(O_RDWR);
      // Output and errors share this one descriptor, and O_APPEND keeps the text of earlier runs
      // with the same log file.
      if (logFd < 0) logFd = keep(openOrThrow(program.log.string(), O_WRONLY | O_CREAT | O_APPEND, 0600));
      return logFd;
    };
    Stream streams[3] = {program.input, program.output, program.errors};
    int* ours[3] = {&process.input_, &process.output_, &process.errors_};
    for (int i = 0; i < 3; ++i) {
      switch (streams[i]) {
        case Stream::null:
          childFds[i] = nullStream(O_RDWR);
          break;
        case Stream::log:
          if (i == 0) throw LabError("standard input cannot be a log");
          childFds[i] = logStream();
          break;
        case Stream::inherit:
          // The child already has this descriptor at the right number, so it is neither duplicated
          // there nor put in `opened`, which would close the test's own stream.
          childFds[i] = i;
          break;
        case Stream::pipe: {
          Pipe pipe;
          bool toChild = i == 0;
          childFds[i] = keep(toChild ? pipe.read : pipe.write);
          *ours[i] = toChild ? pipe.write : pipe.read;
          break;
        }
      }
    }
  } catch (...) {
    closeOpened();
    process.closeAll();
    throw;
  }

  Pipe report;
  char record[64];
  int guardianFd = guardian ? guardian->fd() : -1;

  pid_t pid = ::fork();
  if (pid == 0) {
    // A blocked mask and ignored signals survive exec. Without this reset a program could inherit
    // them from the test process and never react to the SIGTERM of stop().
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    struct sigaction byDefault {};
    byDefault.sa_handler = SIG_DFL;
    for (int number = 1; number < NSIG; ++number) ::sigaction(number, &byDefault, nullptr);
    ::setpgid(0, 0);
    // Known to the guardian before it becomes the program.
    if (guardianFd >= 0) {
      std::size_t length = processRecord(record, ::getpid());
      ::send(guardianFd, record, length, MSG_NOSIGNAL);
    }
    // The network namespace comes first because a new sysfs mount shows the devices of the
    // namespace its mounter is in; mounted earlier, /sys would list the host's.
    if (inNetns && ::setns(netnsFd, CLONE_NEWNET) != 0) childFails(report.write, enterNetns);
    if (ownMounts) {
      // A new mount namespace starts as a copy whose shared mounts still propagate to the host.
      // Making them slaves, recursively, stops that before anything is mounted or unmounted below.
      if (::unshare(CLONE_NEWNS) != 0) childFails(report.write, ownMountNamespace);
      if (::mount("", "/", nullptr, MS_SLAVE | MS_REC, nullptr) != 0) childFails(report.write, slaveMounts);
      ::umount2("/sys", MNT_DETACH);
      if (::mount(netns.c_str(), "/sys", "sysfs", 0, nullptr) != 0) childFails(report.write, freshSys);
      // A bind needs an existing target, so a file in the namespace's folder without a counterpart
      // in /etc makes the start fail at this step.
      for (const auto& [source, target] : binds)
        if (::mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0) childFails(report.write, bindEtc);
      if (privateRunFolder) {
        int done = runSource.empty() ? ::mount("tovik-lab-run", "/run", "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755")
                                     : ::mount(runSource.c_str(), "/run", nullptr, MS_BIND, nullptr);
        if (done != 0) childFails(report.write, privateRun);
      }
    }
    if (::chdir(workingFolder.c_str()) != 0) childFails(report.write, Step::workingFolder);
    // dup2() clears close-on-exec on the copies at 0 to 2. Everything above is then marked
    // close-on-exec rather than closed, so the report pipe still works if execve() fails and
    // returns.
    for (int i = 0; i < 3; ++i)
      if (childFds[i] != i) ::dup2(childFds[i], i);
    ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
    ::execve(path.c_str(), args.data(), envp.data());
    childFails(report.write, exec);
  }
  // Saved first, since the close calls that follow may overwrite it.
  int forkError = errno;
  // The parent must drop its copies of the child's ends, or a reader would never see the end of
  // the output. For the same reason it closes report.write, without which the read below would
  // wait for ever.
  closeOpened();
  ::close(report.write);
  if (pid < 0) {
    ::close(report.read);
    process.closeAll();
    throw LabError(std::string("fork: ") + std::strerror(forkError));
  }
  process.pid_ = pid;
  process.guardian_ = std::move(guardian);

  int message[2] = {0, 0};
  ssize_t got;
  // Zero bytes mean that exec closed the last write end, which is success. Otherwise the two
  // integers from childFails() arrive: the step and its errno.
  while ((got = ::read(report.read, message, sizeof message)) < 0 && errno == EINTR) {
  }
  ::close(report.read);
  if (got > 0) {
    int waitStatus = 0;
    while (::waitpid(pid, &waitStatus, 0) < 0 && errno == EINTR) {
    }
    // Sets the status, so that the destructor has nothing left to stop when the exception below
    // unwinds.
    process.reap(waitStatus);
    std::string where = inNetns ? " in " + netns : "";
    throw LabError("cannot start " + program.argv[0] + where + ": " + stepName(message[0]) +
                   " failed: " + std::strerror(message[1]));
  }
  return process;
}

Process start(const Program& program) { return spawnProcess(program, "", nullptr); }

Result run(Program program, Clock::duration timeout) { return runProcess(std::move(program), "", nullptr, timeout); }

Result runProcess(Program program, const std::string& netns, std::shared_ptr<GuardianLink> guardian,
                  Clock::duration timeout) {
  // The caller's own stream choices and log are overridden, because the output is to be captured.
  program.input = program.inputText.empty() ? Stream::null : Stream::pipe;
  program.output = Stream::pipe;
  program.errors = Stream::pipe;
  Process process = spawnProcess(program, netns, std::move(guardian));
  // Small texts only (a password for ocpasswd): a pipe holds them whole.
  const std::string& text = program.inputText;
  for (std::size_t done = 0; done < text.size();) {
    ssize_t n = ::write(process.input(), text.data() + done, text.size() - done);
    if (n <= 0) break;
    done += std::size_t(n);
  }
  // Gives the program its end of input; without it a program that reads to the end would hang
  // until the time-out. With no input text there is no pipe and this does nothing.
  process.closeInput();

  Result result;
  auto deadline = Clock::now() + timeout;
  // Both pipes are drained together, since a program blocked on a full error pipe would never
  // finish its output. `open` counts the streams that have not ended yet.
  pollfd streams[2] = {{process.output(), POLLIN, 0}, {process.errors(), POLLIN, 0}};
  int open = 2;
  while (open > 0) {
    // Worked out anew each round, so steady output cannot extend the time-out. Less than a
    // millisecond rounds down to 0 and ends the loop.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) break;
    if (::poll(streams, 2, int(left)) < 0 && errno != EINTR) break;
    for (auto& stream : streams) {
      // Any event leads to a read, not just POLLIN: a closed pipe may report only a hang-up, and
      // the read then returns 0.
      if (stream.fd < 0 || stream.revents == 0) continue;
      char buffer[4096];
      ssize_t n = ::read(stream.fd, buffer, sizeof buffer);
      if (n > 0) {
        result.output.append(buffer, std::size_t(n));
      } else if (n == 0 || errno != EINTR) {
        // poll() skips entries with a negative descriptor, so an ended stream no longer wakes it.
        // The descriptor itself stays with `process`, which closes it.
        stream.fd = -1;
        --open;
      }
    }
  }
  auto left = deadline - Clock::now();
  // A program that closed its output but still runs gets the time that is left. If a stream is
  // still open, the wait is a single check: a program that ended while a background child held its
  // pipe still gives its real status.
  auto status = process.wait(open == 0 && left > Clock::duration::zero() ? left : Clock::duration::zero());
  if (!status) {
    process.stop(std::chrono::seconds(0));
    result.output += "\n[killed after the time-out]";
    result.status = -1;
  } else {
    result.status = *status;
  }
  return result;
}

Process::Process(Process&& other) noexcept { *this = std::move(other); }

// The program held so far is killed before the new one is taken over. The source is left with pid
// -1, so its destructor touches nothing; the move constructor works through here too, starting
// from the defaults.
Process& Process::operator=(Process&& other) noexcept {
  if (this != &other) {
    stop(std::chrono::seconds(0));
    closeAll();
    pid_ = std::exchange(other.pid_, -1);
    input_ = std::exchange(other.input_, -1);
    output_ = std::exchange(other.output_, -1);
    errors_ = std::exchange(other.errors_, -1);
    status_ = std::exchange(other.status_, std::nullopt);
    guardian_ = std::move(other.guardian_);
  }
  return *this;
}

Process::~Process() {
  stop(std::chrono::seconds(0));
  closeAll();
}

void Process::closeAll() {
  closeFd(input_);
  closeFd(output_);
  closeFd(errors_);
}

void Process::closeInput() { closeFd(input_); }

// The group is killed while the program is a zombie, whose id no other group can take yet; the guardian
// forgets the program before the id is free for reuse.
void Process::reap(int waitStatus) {
  ::kill(-pid_, SIGKILL);
  // Has to come before the waitpid() below, which frees the id.
  if (guardian_) guardian_->forget("process", std::to_string(pid_));
  while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
  }
  // Once this is set, running(), stop() and the signal methods leave the process id alone, which
  // by then may belong to another process.
  status_ = statusOf(waitStatus);
  guardian_.reset();
}

bool Process::running() {
  if (pid_ < 0 || status_) return false;
  // Must start zeroed: with WNOHANG, waitid() succeeds even when nothing has ended, and an si_pid
  // of 0 is how that is told apart. WNOWAIT leaves the zombie in place for reap().
  siginfo_t info{};
  if (::waitid(P_PID, id_t(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid != pid_) return true;
  // Rebuilds the status word that statusOf() decodes: exit code 3 becomes 0x300, while an end by
  // signal 9 stays 9 and is reported as 137.
  int waitStatus = info.si_code == CLD_EXITED ? (info.si_status & 0xff) << 8 : info.si_status & 0x7f;
  reap(waitStatus);
  return false;
}

std::optional<int> Process::wait(Clock::duration timeout) {
  if (pid_ < 0) return std::nullopt;
  waitUntil([this] { return !running(); }, timeout, std::chrono::milliseconds(10));
  return status_;
}

// A grace of zero skips SIGTERM, as the destructor, the move assignment and the time-out of
// runProcess() want it. A program that has already ended just returns its stored status.
std::optional<int> Process::stop(Clock::duration grace) {
  if (pid_ < 0) return std::nullopt;
  if (running()) {
    if (grace > Clock::duration::zero()) {
      ::kill(pid_, SIGTERM);
      wait(grace);
    }
    // The group takes the program's children along; the second kill reaches the program itself
    // should it have moved to another group.
    if (running()) {
      ::kill(-pid_, SIGKILL);
      ::kill(pid_, SIGKILL);
      wait(std::chrono::seconds(30));
    }
  }
  return status_;
}

// The check on the pid matters: kill() with -1 would signal every process the test may signal.
void Process::signal(int number) const {
  if (pid_ > 0 && !status_) ::kill(pid_, number);
}

void Process::signalGroup(int number) const {
  if (pid_ > 0 && !status_) ::kill(-pid_, number);
}

}  // namespace tovik::lab
