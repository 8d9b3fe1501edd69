// Ending an engine that an earlier run of the helper left behind, with real
// processes started from copies of system programs: which process counts as
// the recorded engine, what each engine is sent, and what happens when it
// outlives the limit. Time is virtual; only the processes are real.
#include <signal.h>

#include <gtest/gtest.h>

#include "TovikVPNHelper/service/OrphanedEngine.hpp"
#include "TovikVPNHelper/service/tests/Orphans.hpp"
#include "TovikVPNHelper/service/tests/TestRun.hpp"
#include "tests/support/TempDir.hpp"

namespace tovik {
namespace {

using namespace tovik::testing;
using namespace std::chrono_literals;

// How the child was left.
enum class Fate { running, exited, terminated, killed, none };

// Lets a failed comparison print words instead of enum numbers.
std::string fateText(Fate fate) {
  switch (fate) {
    case Fate::running:
      return "running";
    case Fate::exited:
      return "exited";
    case Fate::terminated:
      return "SIGTERM";
    case Fate::killed:
      return "SIGKILL";
    case Fate::none:
      return "no child";
  }
  return "?";
}

// Runs endOrphan() against real child processes while a virtual clock supplies its waits, so a
// limit of ten seconds costs no real time. Each test stages its programs below `root`, records a
// child as the engine and then checks the note and how the child ended.
class OrphanedEngineTest : public ::testing::Test {
 protected:
  fs::path helpers() const { return root.path() / "engines/0123456789abcdef/Helpers"; }

  // Runs endOrphan to its end: first until it waits, then (when the engine
  // is meant to end by itself or on SIGTERM) until the child has ended, then
  // through `advance` of virtual time.
  std::optional<std::string> end(const StateFile::Bridge& bridge, std::chrono::milliseconds limit,
                                 std::chrono::milliseconds advance, Child* waitFor) {
    auto pending = launch(io, endOrphan(bridge, limit, clock));
    drain(io);
    // The child dies in real time, which the virtual clock knows nothing of. Advancing before it
    // is dead would let the next check still find it running.
    if (waitFor) {
      EXPECT_TRUE(waitFor->awaitEnd()) << "the engine did not end";
    }
    clock->advance(advance, io);
    EXPECT_TRUE(pending->done) << "still checking";
    // An unfinished check has no result to fetch, so the failure is reported above and nullopt
    // returned.
    return pending->done ? pending->get() : std::nullopt;
  }

  // A signalled child takes a moment to die; one that should run on is
  // looked at once.
  static Fate fateOf(Child& child, Fate expected) {
    // The expectation only decides how patiently to look: a child that should survive is checked
    // once, any other gets time to end. Either way a living child is reported as running.
    if (expected == Fate::running ? child.running() : !child.awaitEnd()) return Fate::running;
    const std::int32_t status = child.reap();
    // reap() gives 128 plus the signal number for a signalled child, so SIGTERM (15) reads as 143
    // and SIGKILL (9) as 137. Smaller values are ordinary exit codes.
    if (status < 128) return Fate::exited;
    if (status == 128 + SIGTERM) return Fate::terminated;
    if (status == 128 + SIGKILL) return Fate::killed;
    return Fate::none;
  }

  TempDir root{"tovik-orphan"};
  asio::io_context io;
  std::shared_ptr<VirtualClock> clock = std::make_shared<VirtualClock>();
};

TEST_F(OrphanedEngineTest, EndsOnlyTheRecordedExecutableAndSaysHow) {
  // Harmless system programs stand in under the engines' file names, because a process is matched
  // by its executable and not by what it does.
  const fs::path sleepCopy = stageCopy("/usr/bin/sleep", helpers() / "charon");
  const fs::path shellCopy = stageCopy("/bin/sh", helpers() / "openvpn");

  struct Case {
    const char* name;
    std::vector<std::string> argv;  // empty: no child
    EngineKind engine;
    // Changes the record made from the started child, or the file system.
    std::function<void(StateFile::Bridge&)> arrange;
    std::chrono::milliseconds limit;
    std::chrono::milliseconds advance;
    // Set where the child ends by itself or on SIGTERM. It must be false for rows that expect
    // SIGKILL, since those children die only once the clock has reached the limit.
    bool waitForEnd;
    std::optional<std::string> note;
    Fate fate;
  };
  // The shell ignores SIGTERM and stays as the parent of a background sleep, which gives the kill
  // a group with more than one process to end.
  const std::string ignoreTerm = "trap '' TERM; sleep 1000 & wait";
  auto same = [](StateFile::Bridge&) {};
  // Rows that expect no note cover records that must not lead to a signal. The last three matter
  // most: to kill(), 0 means the caller's own group and -1 every process it may signal, so such a
  // pid has to be refused before use.
  const Case cases[] = {
      {"charon ends on SIGTERM", {sleepCopy, "1000"}, EngineKind::strongswan, same, 10s, 100ms, true,
       "the previous charon took its tunnel down", Fate::terminated},
      {"a bridge that ends by itself is not signalled", {sleepCopy, "0.2"}, EngineKind::openconnect, same, 10s, 100ms,
       true, "the previous bridge took its tunnel down", Fate::exited},
      {"OpenVPN ignoring SIGTERM is killed with its group after the limit", {shellCopy, "-c", ignoreTerm},
       EngineKind::openvpn, same, 10s, 10s, false, "ended the previous OpenVPN, still running after 10.0 seconds",
       Fate::killed},
      {"a limit of 0 kills at once", {shellCopy, "-c", ignoreTerm}, EngineKind::strongswan, same, 0ms, 0ms, false,
       "ended the previous charon, still running after 0.0 seconds", Fate::killed},
      {"an upgrade deleted the executable", {sleepCopy, "1000"}, EngineKind::strongswan,
       [&](StateFile::Bridge&) { fs::remove(sleepCopy); }, 10s, 100ms, true,
       "the previous charon took its tunnel down", Fate::terminated},
      {"an upgrade replaced the executable", {sleepCopy, "1000"}, EngineKind::strongswan,
       [&](StateFile::Bridge&) {
         // Copying to a new name and renaming puts a different inode at the path, while the
         // running child keeps the old file. The engine must still be recognised after that.
         stageCopy("/usr/bin/sleep", helpers() / "charon.new");
         fs::rename(helpers() / "charon.new", sleepCopy);
       },
       10s, 100ms, true, "the previous charon took its tunnel down", Fate::terminated},
      {"a record of an older helper names the path only", {sleepCopy, "1000"}, EngineKind::strongswan,
       [](StateFile::Bridge& bridge) {
         // Leaves the path as the only thing to match the process against.
         bridge.canonicalPath.reset();
         bridge.device.reset();
         bridge.inode.reset();
       },
       10s, 100ms, true, "the previous charon took its tunnel down", Fate::terminated},
      {"the pid runs another program", {"/usr/bin/sleep", "1000"}, EngineKind::strongswan,
       [&](StateFile::Bridge& bridge) {
         // Same living pid, but the record now names the staged copy while the child runs
         // /usr/bin/sleep, so it must be left alone.
         bridge = StateFile::Bridge::started(bridge.pid, sleepCopy, EngineKind::strongswan);
       },
       10s, 0ms, false, std::nullopt, Fate::running},
      {"the file at the path is another one", {sleepCopy, "1000"}, EngineKind::strongswan,
       [](StateFile::Bridge& bridge) { *bridge.inode += 1; }, 10s, 0ms, false, std::nullopt, Fate::running},
      {"the process is gone", {sleepCopy, "1000"}, EngineKind::strongswan, same, 10s, 0ms, false, std::nullopt,
       Fate::none},
      {"pid 1", {}, EngineKind::strongswan, [](StateFile::Bridge& bridge) { bridge.pid = 1; }, 0ms, 0ms, false,
       std::nullopt, Fate::none},
      {"pid 0", {}, EngineKind::strongswan, [](StateFile::Bridge& bridge) { bridge.pid = 0; }, 0ms, 0ms, false,
       std::nullopt, Fate::none},
      {"pid -1", {}, EngineKind::strongswan, [](StateFile::Bridge& bridge) { bridge.pid = -1; }, 0ms, 0ms, false,
       std::nullopt, Fate::none},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Staged anew for each row, because earlier rows delete or replace this file.
    stageCopy("/usr/bin/sleep", sleepCopy);
    std::optional<Child> child;
    StateFile::Bridge bridge;
    if (!c.argv.empty()) {
      child.emplace(c.argv);
      bridge = StateFile::Bridge::started(child->pid(), c.argv[0], c.engine);
    } else {
      // A record that could match no process, so that a missing check of
      // the number never signals init.
      bridge = StateFile::Bridge::started(0, sleepCopy, c.engine);
    }
    std::vector<pid_t> followers;
    // Collected while the shell still lives; afterwards its children could no longer be found
    // through it.
    if (child && c.argv[0] == shellCopy.string()) followers = followersOf(child->pid());
    // Runs after the record is made, so the changes act on a record that matched the child.
    c.arrange(bridge);
    // Reaping matters as well as killing: an unreaped child would remain as a zombie and still
    // hold its pid.
    if (c.fate == Fate::none && child) {
      ::kill(child->pid(), SIGKILL);
      child->reap();
    }

    EXPECT_EQ(end(bridge, c.limit, c.advance, c.waitForEnd ? &*child : nullptr), c.note);
    // A child already reaped above is not asked again.
    Fate fate = child && c.fate != Fate::none ? fateOf(*child, c.fate) : Fate::none;
    EXPECT_EQ(fateText(fate), fateText(c.fate));
    if (c.fate == Fate::killed) {
      // Guards the group check below, which would prove little if the shell had had no children.
      EXPECT_FALSE(followers.empty());
      EXPECT_TRUE(groupGone(bridge.pid)) << "the engine's children go with it";
    }
  }
}

// Splits the wait at 9.9 seconds to show that the bridge is left alone until the limit and killed
// at 10.0.
TEST_F(OrphanedEngineTest, ABridgeThatOutlivesTheLimitHasItsGroupKilled) {
  const fs::path shellCopy = stageCopy("/bin/sh", helpers() / "tovik-oc-bridge");
  // This shell does not ignore SIGTERM, so an early one would end it and show up as 143 in place
  // of the expected 137.
  Child child({shellCopy, "-c", "sleep 1000 & wait"});
  auto followers = followersOf(child.pid());
  // The one follower is the background sleep; without it the group check at the end would cover
  // the shell alone.
  ASSERT_EQ(followers.size(), 1u);
  auto bridge = StateFile::Bridge::started(child.pid(), shellCopy, EngineKind::openconnect);

  auto pending = launch(io, endOrphan(bridge, 10s, clock));
  clock->advance(9900ms, io);
  EXPECT_FALSE(pending->done);
  EXPECT_TRUE(child.running()) << "the bridge gets no signal before the limit";
  clock->advance(100ms, io);
  ASSERT_TRUE(pending->done);
  EXPECT_EQ(pending->get(), "ended the previous bridge, still running after 10.0 seconds");
  EXPECT_EQ(child.reap(), 128 + SIGKILL);
  EXPECT_TRUE(groupGone(child.pid()));
}

}  // namespace
}  // namespace tovik
