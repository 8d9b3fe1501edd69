// The spawn layer against real children: what a child is given (checked from
// inside it by the probe), how its end is read, and that writing to a child
// that has gone raises no signal in the parent.
#include "platform/process/ChildProcess.hpp"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "tests/support/TempDir.hpp"

namespace tovik {
namespace {

using namespace std::chrono_literals;

const std::string probe = std::string(TOVIK_BINARY_DIR) + "/test-programs/tovik-spawn-probe";

// Reads until the end of the stream, which comes when the last copy of the write end is closed, so
// a grandchild that still holds it keeps this waiting. An interrupted read is repeated; another
// error ends the loop with what has arrived.
std::string readAll(UniqueFD& fd) {
  std::string text;
  char buffer[4096];
  ssize_t got;
  while ((got = read(fd.get(), buffer, sizeof buffer)) != 0) {
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) break;
    text.append(buffer, static_cast<std::size_t>(got));
  }
  return text;
}

// The probe's lines, grouped by their first word.
std::multimap<std::string, std::string> facts(const std::string& report) {
  std::multimap<std::string, std::string> result;
  std::istringstream lines(report);
  std::string line;
  while (std::getline(lines, line)) {
    // Splitting at a space or a tab leaves the colon in keys such as "SigBlk:". A line without
    // either becomes a key with an empty value.
    auto space = line.find_first_of(" \t");
    std::string rest = space == std::string::npos ? "" : line.substr(space + 1);
    result.emplace(line.substr(0, space), rest);
  }
  return result;
}

// A multimap keeps equal keys in the order they were inserted, so the values come back in the
// order of the report and can be compared with the argument list as it was given.
std::vector<std::string> all(const std::multimap<std::string, std::string>& facts, const std::string& key) {
  std::vector<std::string> values;
  auto [from, to] = facts.equal_range(key);
  for (auto it = from; it != to; ++it) values.push_back(it->second);
  return values;
}

std::map<int, std::string> descriptors(const std::multimap<std::string, std::string>& facts) {
  std::map<int, std::string> result;
  for (const std::string& fd : all(facts, "fd")) {
    auto space = fd.find(' ');
    // A fact such as "0 /dev/null" becomes entry 0 with the text "/dev/null".
    result[std::stoi(fd.substr(0, space))] = space == std::string::npos ? "" : fd.substr(space + 1);
  }
  return result;
}

// The folder's own descriptor is counted too. That adds one to each result, so it cancels out when
// two counts are compared.
std::size_t openDescriptorCount() {
  std::size_t count = 0;
  DIR* dir = opendir("/proc/self/fd");
  while (dirent* entry = readdir(dir))
    if (entry->d_name[0] != '.') ++count;
  closedir(dir);
  return count;
}

struct ProbeRun {
  std::multimap<std::string, std::string> facts;
  std::int32_t status;
  pid_t pid;
};

ProbeRun runProbe(SpawnRequest request) {
  // The report comes over the child's output, so a pipe is set whatever the caller asked for.
  request.output = SpawnRequest::Output::pipe;
  ChildProcess child = ChildProcess::spawn(request);
  // Read before reaping: a child whose report fills the pipe would block in its write and not
  // exit, and reap would wait for it without end.
  std::string report = readAll(child.output());
  std::int32_t status = child.reap();
  // pid() still returns the number after the reap. It serves for comparison with the report here,
  // not for signalling.
  return {facts(report), status, child.pid()};
}

// The parent's own state that must not reach the child: an inheritable
// descriptor, ignored and caught signals, a blocked signal.
class UntidyParent {
 public:
  UntidyParent() {
    leaked_ = open("/dev/null", O_RDONLY);  // without O_CLOEXEC on purpose
    // An ignored signal stays ignored across exec unless it is reset, which is what SIGHUP and
    // SIGTERM test. A caught one goes back to its default at exec, as its handler no longer exists
    // in the new program.
    struct sigaction ignore {}, handle {};
    ignore.sa_handler = SIG_IGN;
    handle.sa_handler = [](int) {};
    sigaction(SIGHUP, &ignore, &oldHup_);
    sigaction(SIGTERM, &ignore, &oldTerm_);
    sigaction(SIGUSR2, &handle, &oldUsr2_);
    sigset_t block;
    sigemptyset(&block);
    sigaddset(&block, SIGUSR1);
    // The mask belongs to the calling thread, so spawn has to be called from this same thread for
    // the blocked SIGUSR1 to matter.
    pthread_sigmask(SIG_BLOCK, &block, &oldMask_);
  }
  // Puts the dispositions and the mask back, so the tests that run later in this process start
  // from the state this one found.
  ~UntidyParent() {
    close(leaked_);
    sigaction(SIGHUP, &oldHup_, nullptr);
    sigaction(SIGTERM, &oldTerm_, nullptr);
    sigaction(SIGUSR2, &oldUsr2_, nullptr);
    pthread_sigmask(SIG_SETMASK, &oldMask_, nullptr);
  }

 private:
  int leaked_;
  struct sigaction oldHup_ {}, oldTerm_ {}, oldUsr2_ {};
  sigset_t oldMask_{};
};

TEST(ChildProcess, ChildGetsExactlyItsArgumentsEnvironmentDescriptorsAndSignals) {
  // Has to exist before the spawn and live through it, since the child takes its state from the
  // parent at that moment.
  UntidyParent parent;
  SpawnRequest request;
  request.executable = probe;
  // The space and the empty last text show that arguments arrive unsplit and that an empty one is
  // not dropped.
  request.arguments = {"one", "two words", ""};
  request.environment = {"PATH=/usr/bin:/bin:/usr/sbin:/sbin", "LC_ALL=C", "STRONGSWAN_CONF=/x/strongswan.conf"};
  ProbeRun run = runProbe(request);

  // Stops the test here if the probe failed, since its report would then prove nothing about the
  // checks below.
  ASSERT_EQ(run.status, 0);
  EXPECT_EQ(all(run.facts, "arg"), (std::vector<std::string>{probe, "one", "two words", ""}));
  EXPECT_EQ(all(run.facts, "env"), request.environment);
  auto fds = descriptors(run.facts);
  ASSERT_EQ(fds.size(), 3u) << "only 0, 1 and 2 are open in the child";
  EXPECT_EQ(fds[0], "/dev/null");
  // The rest of the name is the pipe's inode number, which differs from run to run, so only the
  // prefix is compared.
  EXPECT_EQ(fds[1].rfind("pipe:", 0), 0u) << fds[1];
  EXPECT_EQ(fds[2], "/dev/null");
  // Signal n is bit n-1 of these hexadecimal masks. Had the parent's blocked SIGUSR1, number 10,
  // come through, this would read 0000000000000200. In the same way signals 32 and 33 are bits 31
  // and 32, which together make the 180000000 expected below.
  EXPECT_EQ(all(run.facts, "SigBlk:"), std::vector<std::string>{"0000000000000000"});
  // glibc's posix_spawn leaves its two internal signals (32 and 33, which
  // sigfillset cannot name) ignored in every child; a glibc program takes
  // them over for itself. Every other signal is at its default.
  EXPECT_EQ(all(run.facts, "SigIgn:"), std::vector<std::string>{"0000000180000000"});
  EXPECT_EQ(all(run.facts, "SigCgt:"), std::vector<std::string>{"0000000000000000"});
  EXPECT_EQ(all(run.facts, "pid"), std::vector<std::string>{std::to_string(run.pid)});
  // A group id equal to the child's pid is what signalGroup needs to reach the child and its
  // descendants but not the parent.
  EXPECT_EQ(all(run.facts, "pgid"), std::vector<std::string>{std::to_string(run.pid)}) << "leads its own group";
}

TEST(ChildProcess, DefaultEnvironmentIsTheFixedPair) {
  SpawnRequest request;
  request.executable = probe;
  request.environment = ChildProcess::defaultEnvironment();
  ProbeRun run = runProbe(request);
  EXPECT_EQ(all(run.facts, "env"), (std::vector<std::string>{"PATH=/usr/bin:/bin:/usr/sbin:/sbin", "LC_ALL=C"}));
}

TEST(ChildProcess, StreamsAreWiredAsAsked) {
  struct Case {
    const char* name;
    SpawnRequest::Input input;
    SpawnRequest::Output errors;
    const char* stdinKind;
    const char* stderrKind;  // "same" as descriptor 1
  };
  const Case cases[] = {
      {"null input, null errors", SpawnRequest::Input::null, SpawnRequest::Output::null, "/dev/null", "/dev/null"},
      {"channel input", SpawnRequest::Input::channel, SpawnRequest::Output::null, "socket:", "/dev/null"},
      {"errors of their own", SpawnRequest::Input::null, SpawnRequest::Output::pipe, "/dev/null", "pipe:"},
      {"errors merged into output", SpawnRequest::Input::channel, SpawnRequest::Output::merged, "socket:", "same"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SpawnRequest request;
    request.executable = probe;
    request.input = c.input;
    request.output = SpawnRequest::Output::pipe;
    request.errors = c.errors;
    ChildProcess child = ChildProcess::spawn(request);
    // The parent holds an end just for the streams asked for. Merged errors have none of their
    // own, because they arrive through the output pipe.
    EXPECT_EQ(static_cast<bool>(child.input()), c.input == SpawnRequest::Input::channel);
    EXPECT_EQ(static_cast<bool>(child.errors()), c.errors == SpawnRequest::Output::pipe);
    for (UniqueFD* fd : {&child.input(), &child.output(), &child.errors()})
      if (*fd) {
        EXPECT_TRUE(fcntl(fd->get(), F_GETFD) & FD_CLOEXEC) << "the parent's ends reach no other child";
      }
    auto fds = descriptors(facts(readAll(child.output())));
    EXPECT_EQ(child.reap(), 0);
    ASSERT_EQ(fds.size(), 3u);
    EXPECT_EQ(fds[0].rfind(c.stdinKind, 0), 0u) << fds[0];
    if (std::string(c.stderrKind) == "same") {
      // The names carry the inode number, so equal texts mean one and the same pipe, not merely
      // two pipes.
      EXPECT_EQ(fds[2], fds[1]);
    } else {
      EXPECT_EQ(fds[2].rfind(c.stderrKind, 0), 0u) << fds[2];
    }
    if (c.errors == SpawnRequest::Output::pipe) {
      EXPECT_NE(fds[2], fds[1]);
    }
  }
}

TEST(ChildProcess, ChildStreamsStayInPlaceWhenTheParentHasNoStandardStreams) {
  // A parent started with 0 to 2 closed gets its pipes there; the child must
  // still see each on its own descriptor.
  int saved[3];
  // The copies start at 10, which leaves 0 to 2 free once the originals are closed. They are
  // close-on-exec.
  for (int fd = 0; fd < 3; ++fd) saved[fd] = fcntl(fd, F_DUPFD_CLOEXEC, 10);
  // The lowest free numbers are handed out first, so socketpair now gets 0 and 1. The child's end
  // on 1 has to move above 2, or placing the output on 1 would overwrite it. The first pipe then
  // gets 1 and 2, and its write end on 2 moves as well.
  for (int fd = 0; fd < 3; ++fd) close(fd);
  SpawnRequest request;
  request.executable = probe;
  request.input = SpawnRequest::Input::channel;
  request.output = SpawnRequest::Output::pipe;
  request.errors = SpawnRequest::Output::pipe;
  std::map<int, std::string> fds;
  std::int32_t status = -1;
  {
    // The block ends the child's object before the standard streams come back. Its own ends sit on
    // 0 to 2, so closing them later would close the restored streams instead.
    ChildProcess child = ChildProcess::spawn(request);
    fds = descriptors(facts(readAll(child.output())));
    status = child.reap();
  }
  for (int fd = 0; fd < 3; ++fd) {
    dup2(saved[fd], fd);
    close(saved[fd]);
  }
  // The checks wait until descriptors 1 and 2 are back, because a failure message printed earlier
  // would go nowhere or into one of the pipes.
  EXPECT_EQ(status, 0);
  ASSERT_EQ(fds.size(), 3u);
  EXPECT_EQ(fds[0].rfind("socket:", 0), 0u) << fds[0];
  EXPECT_EQ(fds[1].rfind("pipe:", 0), 0u) << fds[1];
  EXPECT_EQ(fds[2].rfind("pipe:", 0), 0u) << fds[2];
  EXPECT_NE(fds[1], fds[2]);
}

TEST(ChildProcess, WhatCannotBeSpawnedFailsWithItsErrorAndLeavesNothingOpen) {
  struct Case {
    const char* name;
    SpawnRequest request;
    int error;
  };
  // Asks for the socket pair and both pipes, so that a failure in posix_spawn happens with the
  // largest number of descriptors to clean up.
  auto request = [](std::string executable, std::vector<std::string> arguments = {}) {
    SpawnRequest r;
    r.executable = std::move(executable);
    r.arguments = std::move(arguments);
    r.input = SpawnRequest::Input::channel;
    r.output = SpawnRequest::Output::pipe;
    r.errors = SpawnRequest::Output::pipe;
    return r;
  };
  TempDir folder("tovik-spawn");
  const auto plainFile = folder.path() / "engine";
  std::ofstream(plainFile) << "#!/bin/sh\n";
  // Without an execute bit the file is refused with EACCES, even when the tests run as root.
  chmod(plainFile.c_str(), 0644);
  SpawnRequest mergedWithoutOutput = request("/bin/true");
  mergedWithoutOutput.output = SpawnRequest::Output::null;
  mergedWithoutOutput.errors = SpawnRequest::Output::merged;
  // ENOENT and EACCES come back from posix_spawn itself, after the descriptors were made. The
  // EINVAL cases are turned away before that. The length of 3 keeps the NUL and the "b" behind it
  // in the argument.
  const Case cases[] = {
      {"missing executable", request("/nonexistent/tovik-engine"), ENOENT},
      {"not executable", request(plainFile.string()), EACCES},
      {"relative path", request("bin/true"), EINVAL},
      {"empty path", request(""), EINVAL},
      {"NUL inside an argument", request("/bin/true", {std::string("a\0b", 3)}), EINVAL},
      {"merged errors without an output pipe", mergedWithoutOutput, EINVAL},
  };
  std::size_t before = openDescriptorCount();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      ChildProcess::spawn(c.request);
      // Records the failure without leaving the loop, so the remaining cases still run.
      ADD_FAILURE() << "spawned";
    } catch (const std::system_error& e) {
      EXPECT_EQ(e.code().value(), c.error) << e.what();
    }
  }
  // One comparison after the loop covers the cases together; a single descriptor left behind by
  // one of them would raise the count.
  EXPECT_EQ(openDescriptorCount(), before);
}

TEST(ChildProcess, StatusIsTheExitCodeOr128PlusTheSignal) {
  struct Case {
    const char* name;
    const char* script;
    std::int32_t status;
  };
  // The shell signals itself through $$, its own pid. SIGTERM is 15 and SIGKILL 9, hence 143 and
  // 137. An exit with 255 has the same value as lostStatus, so the number alone does not tell the
  // two apart.
  const Case cases[] = {
      {"exits with 0", "exit 0", 0},
      {"exits with 3", "exit 3", 3},
      {"exits with 255", "exit 255", 255},
      {"ended by SIGTERM", "kill -TERM $$", 143},
      {"ended by SIGKILL", "kill -KILL $$", 137},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The braces fill executable, arguments and environment in the order they are declared; the
    // three streams keep their default of /dev/null.
    ChildProcess child = ChildProcess::spawn({"/bin/sh", {"-c", c.script}, ChildProcess::defaultEnvironment()});
    EXPECT_EQ(child.reap(), c.status);
    EXPECT_EQ(child.status(), c.status);
    EXPECT_EQ(child.reap(), c.status) << "a reaped status is kept";
  }
}

TEST(ChildProcess, PidfdTellsWhenTheChildExitedAndTryReapWaitsForIt) {
  ChildProcess child = ChildProcess::spawn({"/bin/sleep", {"30"}, ChildProcess::defaultEnvironment()});
  // The sleep is still running, so waitid with WNOHANG finds nothing, and no status is stored that
  // would spoil the later tryReap.
  EXPECT_EQ(child.tryReap(), std::nullopt);
  pollfd watch{child.pidfd(), POLLIN, 0};
  EXPECT_EQ(poll(&watch, 1, 0), 0) << "not readable while running";
  ASSERT_TRUE(child.signal(SIGKILL));
  // The kill takes effect a moment after the signal is sent, so this waits up to ten seconds. A
  // readable pidfd means the exit has happened, which lets the tryReap below succeed without a
  // retry.
  EXPECT_EQ(poll(&watch, 1, 10000), 1);
  EXPECT_EQ(child.tryReap(), 137);
  EXPECT_FALSE(child.signal(SIGKILL)) << "a reaped child is never signalled again";
  // Turned down by the stored status before kill is called, whereas signal above asks the kernel
  // through the pidfd.
  EXPECT_FALSE(child.signalGroup(SIGKILL)) << "its group id may be reused once it is reaped";
}

TEST(ChildProcess, GroupSignalReachesTheChildsOwnChildren) {
  // A shell without job control leaves its background sleep in its own process group, so the group
  // signal reaches both. The echo hands over the sleep's pid, and wait keeps the shell alive until
  // it is killed.
  SpawnRequest request{"/bin/sh", {"-c", "sleep 30 & echo $!; wait"}, ChildProcess::defaultEnvironment()};
  request.output = SpawnRequest::Output::pipe;
  ChildProcess child = ChildProcess::spawn(request);
  // Read byte by byte up to the newline. readAll would not return before the sleep ends, because
  // the sleep holds the write end of the pipe too.
  std::string line;
  char c;
  while (read(child.output().get(), &c, 1) == 1 && c != '\n') line += c;
  pid_t grandchild = std::stoi(line);
  ASSERT_TRUE(child.signalGroup(SIGKILL));
  // This reaps the shell alone; the sleep is not a child of this process and cannot be waited for
  // here.
  EXPECT_EQ(child.reap(), 137);
  // The grandchild, reparented, is reaped by init; poll until it is gone.
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (kill(grandchild, 0) == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
  EXPECT_NE(kill(grandchild, 0), 0) << "the grandchild was killed with the group";
}

TEST(ChildProcess, WritingToAChildThatHasGoneFailsWithoutASignal) {
  struct sigaction defaultAction {}, old {};
  defaultAction.sa_handler = SIG_DFL;
  sigaction(SIGPIPE, &defaultAction, &old);  // a SIGPIPE would end this test program

  SpawnRequest request{"/bin/true", {}, ChildProcess::defaultEnvironment()};
  request.input = SpawnRequest::Input::channel;
  ChildProcess child = ChildProcess::spawn(request);
  // After the reap the child's end of the socket is surely closed. Writing earlier could succeed
  // into the buffer of a child that has not exited yet.
  EXPECT_EQ(child.reap(), 0);
  EXPECT_EQ(child.writeInput("{\"v\":1,\"type\":\"cancel\"}\n"), EPIPE);
  // With the default action an unblocked SIGPIPE would already have ended the program; this check
  // also catches one that is blocked and waiting.
  sigset_t pending;
  sigpending(&pending);
  EXPECT_FALSE(sigismember(&pending, SIGPIPE));

  // Taking the input away leads to the other error: EBADF comes from the check in writeInput, with
  // no call on a closed descriptor.
  child.input().reset();
  EXPECT_EQ(child.writeInput("x"), EBADF);
  sigaction(SIGPIPE, &old, nullptr);
}

TEST(ChildProcess, WritesReachAChildThatReads) {
  SpawnRequest request{"/bin/cat", {}, ChildProcess::defaultEnvironment()};
  request.input = SpawnRequest::Input::channel;
  request.output = SpawnRequest::Output::pipe;
  ChildProcess child = ChildProcess::spawn(request);
  std::string big(300000, 'x');  // more than the socket holds: cat must read as we write
  // Writing needs a thread of its own. Once its output pipe is full, cat stops reading its input,
  // so a parent that wrote the whole text before reading would block together with it.
  std::thread writer([&] {
    EXPECT_EQ(child.writeInput(big), 0);
    // Closing the input is what gives cat its end of file. Without it cat would not exit, and
    // readAll below would not return.
    child.input().reset();
  });
  std::string echoed = readAll(child.output());
  // Joined before the checks, so the thread is done with child and big, which it uses by
  // reference, before they go out of scope.
  writer.join();
  EXPECT_EQ(child.reap(), 0);
  EXPECT_EQ(echoed, big);
}

}  // namespace
}  // namespace tovik
