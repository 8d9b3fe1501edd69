// The lab itself: namespaces and their resolv.conf, veth pairs, programs inside a namespace with their
// environment, streams and mounts, and that nothing of a lab outlives it, on the normal path or when the
// test process dies.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/lab/Lab.hpp"
#include "tests/lab/Teardown.hpp"
#include "tests/support/TempDir.hpp"

namespace tovik::lab {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;

// Does not follow symlinks, so a dangling link counts as present. A path that cannot be examined
// counts as absent instead of throwing.
bool present(const fs::path& path) {
  std::error_code error;
  return fs::exists(fs::symlink_status(path, error));
}

// Runs ip in the test's own network namespace, so it lists the host's side only.
std::string hostLinks() { return run(Program{.argv = {"ip", "-o", "link", "show"}}).output; }

// Reads a whole pipe until its end or the deadline.
std::string drain(int fd, Clock::duration timeout = 10s) {
  std::string text;
  auto deadline = Clock::now() + timeout;
  ::fcntl(fd, F_SETFL, O_NONBLOCK);
  // The pipe is non-blocking, so a silent writer cannot hold the loop past the deadline. A read of
  // 0 means that every write end is closed; a negative one, usually "nothing yet", is tried again
  // after 5 ms. On timeout the text so far is returned, so callers notice through their
  // comparison.
  while (Clock::now() < deadline) {
    char buffer[4096];
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n == 0) break;
    if (n > 0) {
      text.append(buffer, std::size_t(n));
    } else {
      std::this_thread::sleep_for(5ms);
    }
  }
  return text;
}

class LabTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The reason becomes the skip message, so a machine that cannot run labs reports skipped tests
    // and not failures.
    if (auto why = Lab::unavailableReason({"/usr/bin/ping"}); !why.empty()) GTEST_SKIP() << why;
  }
};

TEST_F(LabTest, NamespacesJoinedByVethReachEachOtherAndTheHostSeesNothing) {
  Lab lab;
  auto& client = lab.addNamespace("client");
  auto& server = lab.addNamespace("server");
  auto ends = lab.join(client, "10.77.0.2/24", server, "10.77.0.1/24");
  // The second pair needs names of its own, because "to-server" and "to-client" are taken by the
  // first. Both ends can be called "six", since a device name must be unique only within its
  // namespace.
  lab.join(client, "fd00:77::2/64", server, "fd00:77::1/64", VethPair{"six", "six"});
  EXPECT_EQ(ends.nameA, "to-server");
  EXPECT_EQ(ends.nameB, "to-client");
  EXPECT_TRUE(present("/run/netns/" + client.name()));
  EXPECT_THAT(client.name(), ::testing::StartsWith("tovik-" + std::to_string(::getpid()) + "-"));

  // One ping goes each way, IPv4 from the client and IPv6 from the server, so both pairs and both
  // directions are covered.
  EXPECT_EQ(lab.run(client, {.argv = {"ping", "-c", "1", "-W", "5", "10.77.0.1"}}).status, 0);
  EXPECT_EQ(lab.run(server, {.argv = {"ping", "-c", "1", "-W", "5", "fd00:77::2"}}).status, 0);
  std::string serverLinks = lab.mustRun(server, {.argv = {"ip", "-o", "addr", "show", "dev", "to-client"}});
  EXPECT_THAT(serverLinks, HasSubstr("inet 10.77.0.1/24"));
  std::string now = hostLinks();
  EXPECT_THAT(now, ::testing::Not(HasSubstr("to-server")));
  EXPECT_THAT(now, ::testing::Not(HasSubstr("to-client")));
}

TEST_F(LabTest, AProgramSeesItsNamespacesResolvConfOnlyWithItsOwnMounts) {
  // Read before the lab exists, so that the last check can show that the host's file was not
  // changed.
  std::string hostResolv = readFile("/etc/resolv.conf");
  Lab lab;
  auto& inside = lab.addNamespace("dns", "nameserver 10.77.1.53\nsearch lab.test\n");
  EXPECT_EQ(inside.resolvConf(), "/etc/netns/" + inside.name() + "/resolv.conf");
  EXPECT_EQ(lab.mustRun(inside, {.argv = {"cat", "/etc/resolv.conf"}}), "nameserver 10.77.1.53\nsearch lab.test\n");
  // A network namespace does not separate files, so without its own mounts the program reads the
  // host's resolv.conf.
  EXPECT_EQ(lab.mustRun(inside, {.argv = {"cat", "/etc/resolv.conf"}, .ownMounts = false}), hostResolv);
  // /sys shows the namespace's own devices: its loopback and nothing of the host's.
  std::string devices = lab.mustRun(inside, {.argv = {"ls", "/sys/class/net"}});
  EXPECT_EQ(devices, "lo\n");
  EXPECT_EQ(readFile("/etc/resolv.conf"), hostResolv);
}

TEST_F(LabTest, ProgramsGetExactlyTheirEnvironmentAndStreams) {
  Lab lab;
  auto& netns = lab.addNamespace("env");
  auto env = lab.start(netns, {.argv = {"env"},
                               .environment = {"TOVIK_ONE=1", "PATH=/usr/bin"},
                               .output = Stream::pipe,
                               .errors = Stream::null});
  // The comparison is exact, so a single variable inherited from the test process would fail it.
  EXPECT_EQ(drain(env.output()), "TOVIK_ONE=1\nPATH=/usr/bin\n");
  EXPECT_EQ(env.wait(10s), 0);

  auto cat = lab.start(netns, {.argv = {"cat"}, .input = Stream::pipe, .output = Stream::pipe});
  ASSERT_GT(cat.pid(), 0);
  // It runs inside the namespace.
  struct stat ours, theirs;
  ASSERT_EQ(::stat(("/run/netns/" + netns.name()).c_str(), &ours), 0);
  ASSERT_EQ(::stat(("/proc/" + std::to_string(cat.pid()) + "/ns/net").c_str(), &theirs), 0);
  // Two paths to the same namespace share an inode, the same test that processesInNamespace uses.
  EXPECT_EQ(ours.st_ino, theirs.st_ino);
  ASSERT_EQ(::write(cat.input(), "echo\n", 5), 5);
  // cat ends only when its input does. Without this the drain below would run to its deadline and
  // the wait would time out too.
  cat.closeInput();
  EXPECT_EQ(drain(cat.output()), "echo\n");
  EXPECT_EQ(cat.wait(10s), 0);

  auto sleeper = lab.start(netns, {.argv = {"sleep", "600"}});
  EXPECT_TRUE(sleeper.running());
  // A program ended by a signal reports 128 plus the signal's number, here 128 + 15 = 143.
  EXPECT_EQ(sleeper.stop(), 128 + SIGTERM);
  EXPECT_FALSE(sleeper.running());
}

TEST_F(LabTest, APrivateRunIsAFreshTmpfsOrTheGivenFolder) {
  Lab lab;
  auto& netns = lab.addNamespace("run");
  // stat -f prints the type of the file system mounted there, which tells a fresh tmpfs from an
  // ordinary folder.
  EXPECT_EQ(lab.mustRun(netns, {.argv = {"stat", "-f", "-c", "%T", "/run"}, .privateRun = true}), "tmpfs\n");
  EXPECT_EQ(lab.mustRun(netns, {.argv = {"ls", "-A", "/run"}, .privateRun = true}), "");
  fs::path folder = lab.folder() / "run";
  fs::create_directory(folder);
  // The process id keeps the name distinct from that of another test program running now, which
  // matters because the host's /run is checked for it.
  std::string marker = "tovik-lab-marker-" + std::to_string(::getpid());
  lab.mustRun(netns, {.argv = {"touch", "/run/" + marker}, .privateRun = true, .runFolder = folder});
  EXPECT_TRUE(present(folder / marker));
  EXPECT_FALSE(present("/run/" + marker)) << "the program wrote into the host's /run";
}

TEST_F(LabTest, AProgramThatCannotStartThrowsWithTheReason) {
  Lab lab;
  auto& netns = lab.addNamespace("fail");
  // A program that cannot be started is an exception from start(), while one that starts and then
  // fails is an ordinary Result, as the ls below shows.
  EXPECT_THROW(lab.start(netns, {.argv = {"no-such-program-tovik"}}), LabError);
  try {
    lab.start(netns, {.argv = {"true"}, .workingFolder = lab.folder() / "missing"});
    ADD_FAILURE() << "started in a missing folder";
  } catch (const LabError& error) {
    EXPECT_THAT(error.what(), HasSubstr("changing to the working folder failed"));
  }
  Result failed = lab.run(netns, {.argv = {"ls", "/no/such/path"}});
  // ls exits with 2 when an argument cannot be accessed. Its message goes to the error stream, so
  // this also shows that run() collects that stream in output.
  EXPECT_EQ(failed.status, 2);
  EXPECT_THAT(failed.output, HasSubstr("No such file"));
  Result slow = lab.run(netns, {.argv = {"sleep", "600"}}, 200ms);
  // -1 stands for a program that was still running at the time limit, so it cannot be mistaken for
  // an exit status.
  EXPECT_EQ(slow.status, -1);
  // The spaces are outside the letters, digits and '-' that isLabNamespaceName accepts.
  EXPECT_THROW(lab.addNamespace("Not A Role"), LabError);
}

TEST_F(LabTest, TheLabRemovesEverythingItMadeAndTheGuardianEnds) {
  std::string name, folder, etc;
  pid_t guardian = -1;
  bool etcNetnsBefore = present("/etc/netns");
  // Declared outside the block so that it outlives the lab and can still be asked how its program
  // ended.
  Process leftRunning;
  {
    Lab lab;
    auto& a = lab.addNamespace("a", "nameserver 10.77.2.53\n");
    auto& b = lab.addNamespace("b");
    lab.join(a, "10.77.2.1/24", b, "10.77.2.2/24");
    // Names are copied out here because the references to the namespaces are not valid once the
    // lab is gone.
    name = a.name();
    folder = lab.folder();
    etc = "/etc/netns/" + a.name();
    guardian = lab.guardianPid();
    lab.writeFile(lab.folder() / "file", "text");
    EXPECT_TRUE(present(etc));
    leftRunning = lab.start(b, {.argv = {"sleep", "600"}, .privateRun = true});
  }
  EXPECT_FALSE(present("/run/netns/" + name));
  EXPECT_FALSE(present(folder));
  EXPECT_FALSE(present(etc));
  // Checked only when the folder was there before the lab; if the lab had to make it, either
  // outcome passes.
  EXPECT_TRUE(!etcNetnsBefore || present("/etc/netns")) << "the lab removed /etc/netns";
  // The lab ended what still ran in its namespaces; the guardian goes with the last thing that uses it.
  EXPECT_FALSE(leftRunning.running());
  // 128 + 9 = 137: the program was ended by SIGKILL and did not finish by itself.
  EXPECT_EQ(leftRunning.exitStatus(), 128 + SIGKILL);
  // Signal 0 only asks whether the process exists. A zombie still counts as existing, so the
  // guardian must also have been reaped by the time the lab's destructor returns.
  EXPECT_NE(::kill(guardian, 0), 0) << "the guardian outlived its lab";
}

// Several labs at once share /etc/netns, which any of them may be the first to make.
TEST_F(LabTest, ParallelLabsShareEtcNetns) {
  std::vector<std::thread> labs;
  std::atomic<int> built{0};
  // Sized before the threads start, so each one writes only its own element and needs no lock. The
  // counter is shared and therefore atomic.
  std::vector<std::string> failures(6);
  for (int i = 0; i < 6; ++i) {
    labs.emplace_back([&, i] {
      try {
        Lab lab;
        auto& netns = lab.addNamespace("par" + std::to_string(i), "nameserver 10.77.3." + std::to_string(i) + "\n");
        if (readFile(netns.resolvConf()) == "nameserver 10.77.3." + std::to_string(i) + "\n") ++built;
      } catch (const std::exception& e) {
        // An exception that left the thread's function would end the whole program, so its text is
        // kept and compared after the joins.
        failures[i] = e.what();
      }
    });
  }
  for (auto& t : labs) t.join();
  for (const auto& failure : failures) EXPECT_EQ(failure, "");
  EXPECT_EQ(built, 6);
}

bool processGone(pid_t pid) {
  // An empty text is taken to mean that the process no longer exists.
  std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
  // A zombie is gone for our purpose: whoever adopted it reaps it.
  auto close = stat.rfind(')');
  // The program's name stands in parentheses and may itself contain spaces or ')', so the state is
  // found from the last ')'. In "42 (a) b) Z 1" it is the character two places after that one, Z.
  return stat.empty() || (close != std::string::npos && stat.substr(close + 2, 1) == "Z");
}

// What a killed lab left: its namespaces, paths and processes that still exist, and mounts that name them.
std::vector<std::string> leftovers(const std::vector<std::string>& namespaces, const std::vector<std::string>& paths,
                                   const std::vector<pid_t>& pids) {
  std::vector<std::string> left;
  // These are the mounts seen by the test process itself. A name found anywhere in the text
  // counts, so mounts below a lab's folder are caught too.
  std::string mounts = readFile("/proc/self/mountinfo");
  for (const auto& name : namespaces) {
    if (present("/run/netns/" + name)) left.push_back("namespace " + name);
    if (mounts.find(name) != std::string::npos) left.push_back("a mount of " + name);
  }
  for (const auto& path : paths) {
    if (present(path)) left.push_back("path " + path);
    if (mounts.find(path) != std::string::npos) left.push_back("a mount of " + path);
  }
  for (pid_t pid : pids)
    if (!processGone(pid)) left.push_back("process " + std::to_string(pid));
  return left;
}

// SIGKILL leaves no destructor to run: the guardians alone undo every lab of the killed process, peers and all.
TEST_F(LabTest, KillingTheTestProcessMidLabLeavesNothingBehind) {
  TempDir scratch("tovik-lab-crash");
  const fs::path record = scratch.path() / "record";
  // The child's streams are inherited so that its own error message shows up in the test's output
  // when it cannot build a lab.
  Process child =
      start({.argv = {TOVIK_LAB_CRASH_CHILD, record.string()}, .output = Stream::inherit, .errors = Stream::inherit});
  auto ready = [&] {
    std::string text = readFile(record);
    // The child writes "ready" last, so finding it at the very end means the lines before it are
    // complete.
    return text.size() >= 6 && text.compare(text.size() - 6, 6, "ready\n") == 0;
  };
  // Stops waiting early if the child dies. The second ready() then separates a finished record
  // from a dead child.
  ASSERT_TRUE(waitUntil([&] { return ready() || !child.running(); }, 180s) && ready())
      << "the child did not build its labs: " << readFile(record);

  std::vector<std::string> namespaces, paths;
  std::vector<pid_t> pids;
  std::istringstream lines(readFile(record));
  // Each line is a kind and a value, except the final "ready", which has no value and ends the
  // loop.
  for (std::string kind, value; lines >> kind && kind != "ready";) {
    lines >> value;
    if (kind == "netns") namespaces.push_back(value);
    if (kind == "path") paths.push_back(value);
    if (kind == "pid" || kind == "guardian") pids.push_back(pid_t(std::stol(value)));
  }
  // The bare lab and whichever of the three peers can run here, each with its guardian.
  ASSERT_GE(namespaces.size(), 2u);
  // The bare lab alone gives four: its guardian, the sleep on the host and one sleep in each of
  // its two namespaces.
  ASSERT_GE(pids.size(), 4u);
  // Seen to exist before the kill, so that their absence afterwards proves a removal.
  for (const auto& name : namespaces) EXPECT_TRUE(present("/run/netns/" + name)) << name;

  child.signal(SIGKILL);
  EXPECT_EQ(child.wait(10s), 128 + SIGKILL);
  // The result is not used: the list is taken again below, so a failure names exactly what
  // remained.
  waitUntil([&] { return leftovers(namespaces, paths, pids).empty(); }, 60s, 50ms);
  EXPECT_EQ(leftovers(namespaces, paths, pids), std::vector<std::string>{});
}

struct PathCase {
  const char* path;
  bool allowed;
};

TEST(LabPaths, OnlyTheLabsOwnFoldersMayBeRemoved) {
  // isLabPath looks only at the text of a path, so none of these has to exist. "/etc/netns" is
  // refused for having three parts where four are needed, "tmp/..." for being relative, and
  // "tovik-a b" for its space.
  const PathCase cases[] = {
      {"/tmp/tovik-lab-a1B2c3", true},
      {"/tmp/tovik-lab-a1B2c3/run/x", true},
      {"/etc/netns/tovik-12-0-client", true},
      {"/etc/netns/tovik-12-0-client/resolv.conf", true},
      {"/", false},
      {"/tmp", false},
      {"/etc/netns", false},
      {"/etc/netns/other", false},
      {"/etc/netns/tovik-1/../../passwd", false},
      {"/tmp/tovik-lab-a1B2c3/../../etc", false},
      {"/tmp/tovik-lab-", false},
      {"/tmp/tovik-lab-a1B2c3d", false},
      {"tmp/tovik-lab-a1B2c3", false},
      {"/etc/netns/tovik-a b", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isLabPath(c.path), c.allowed) << c.path;
}

}  // namespace
}  // namespace tovik::lab
