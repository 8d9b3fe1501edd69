// Crash recovery with real engine processes: a service that leaves its tunnel
// behind (dropped without ending it), and the next service that finds the
// state file, ends the orphaned engine, restores the network and removes the
// file before its first tunnel starts; and the state files it leaves alone.
#include <signal.h>

#include <gtest/gtest.h>

#include "TovikVPNHelper/service/OrphanedEngine.hpp"
#include "TovikVPNHelper/service/tests/Orphans.hpp"
#include "TovikVPNHelper/service/tests/ServiceTestKit.hpp"

namespace tovik {
namespace {

using namespace tovik::testing;
using namespace std::chrono_literals;
using Level = SystemLogger::Level;

class TunnelRecoveryTest : public ServiceFixture {
 protected:
  // Replaces the way the service waits for an orphan by the real endOrphan, so these tests signal
  // and watch live processes. The clock handle is copied into the closure; it is the same clock
  // the tests advance, so each wait goes on only when a test moves the time.
  TunnelRecoveryTest() {
    environment.waitForOrphan = [clock = clock](StateFile::Bridge bridge) {
      return endOrphan(std::move(bridge), kOrphanTimeout, clock);
    };
  }

  // The lines of the recovery, which is the only one to write "recovered".
  std::vector<std::string> recoveryLines() const {
    std::vector<std::string> lines;
    for (const auto& [level, line] : logger->lines)
      if (line.starts_with("recovered")) lines.push_back(line);
    return lines;
  }
};

TEST_F(TunnelRecoveryTest, TheNextServiceEndsTheOrphanRestoresTheNetworkAndRemovesTheFile) {
  // A copy of sleep stands in for the engine: a harmless program that runs long enough, under the
  // staged path where an IPsec start expects charon. Path and process then agree, which the
  // recovery needs before it ends anything.
  const fs::path charon = stageCopy("/usr/bin/sleep", stagedRoot() / "Helpers/charon");
  Child engine({charon, "1000"});

  // The crashed run: its engine runs, its tunnel reported its information.
  nextScript.pid = engine.pid();
  auto request = ipsecRequest();
  auto process = startTunnel(request);
  process->event(tunnelInfo());
  run();
  // The service goes first and the process is never reported as exited. An exit would end the
  // tunnel in the ordinary way, restore the network and remove the file, and nothing would be left
  // to recover.
  dropService();
  process.reset();
  processes.clear();
  auto left = stateFile();
  ASSERT_TRUE(left && left->bridge);
  EXPECT_EQ(left->bridge->canonicalPath, fs::canonical(charon).string());
  EXPECT_TRUE(left->bridge->inode);
  EXPECT_TRUE(engine.running());

  // The next run.
  network->restoreNotes = {"restored the DNS servers of service eth0"};
  // Both are launched before anything runs, so the start arrives while the recovery is still under
  // way and has to queue behind it.
  auto recovery = launch(io, service()->awaitRecovery());
  auto start = launch(io, service()->start(openConnectRequest(), kOwner));
  run();
  EXPECT_TRUE(engine.awaitEnd()) << "the orphan got no SIGTERM";
  EXPECT_FALSE(start->done) << "no tunnel starts before the recovery has finished";
  EXPECT_TRUE(network->restored.empty()) << "the network is restored only once the orphan is seen gone";
  // The child has already ended, but the recovery looks again only when the test's clock moves.
  // These 100 ms let it see that the orphan is gone, restore the network and let the waiting start
  // through.
  clock->advance(100ms, io);
  ASSERT_TRUE(recovery->done);
  recovery->get();

  // A death by signal is given as 128 plus its number, here 128 + 15 = 143, which shows that
  // SIGTERM sufficed and no harder signal was used.
  EXPECT_EQ(engine.reap(), 128 + SIGTERM);
  ASSERT_EQ(network->restored.size(), 1u);
  EXPECT_EQ(network->restored[0].first, network->snapshotValue);
  EXPECT_EQ(network->restored[0].second, tunnelInfo());
  EXPECT_EQ(recoveryLines(), std::vector<std::string>{"recovered after tunnel " + request.sessionID.uuidString() +
                                                      ": the previous charon took its tunnel down; "
                                                      "restored the DNS servers of service eth0"});
  ASSERT_TRUE(start->done);
  EXPECT_NE(stateFile()->sessionID, request.sessionID) << "the new tunnel's file replaced the old";
}

TEST_F(TunnelRecoveryTest, AProcessThatNowRunsAnotherProgramIsLeftAlone) {
  const fs::path charon = stageCopy("/usr/bin/sleep", stagedRoot() / "Helpers/charon");
  Child stranger({"/usr/bin/sleep", "1000"});
  StateFile::Contents left{UUID::random(), kOwner, network->snapshotValue};
  // The pid is that of the stranger, the path that of the staged charon, as if the pid had been
  // given out again. Both files hold the same program, so a match of pid or content must not
  // count; what decides is which file the process runs.
  left.bridge = StateFile::Bridge::started(stranger.pid(), charon, EngineKind::strongswan);
  StateFile(paths.tunnelStateFile()).write(left);

  await(service()->awaitRecovery());
  EXPECT_TRUE(stranger.running());
  EXPECT_EQ(network->restored.size(), 1u) << "the network is restored all the same";
  EXPECT_EQ(recoveryLines(),
            std::vector<std::string>{"recovered after tunnel " + left.sessionID.uuidString() + ": nothing to restore"});
  EXPECT_FALSE(fs::exists(paths.tunnelStateFile()));
}

TEST_F(TunnelRecoveryTest, AFileWithoutAnEngineRestoresOnlyTheNetwork) {
  StateFile::Contents left{UUID::random(), kOwner, network->snapshotValue};
  StateFile(paths.tunnelStateFile()).write(left);
  network->restoreNotes = {"cleared the DNS servers of service wlan0", "added the default route via 192.0.2.1"};
  await(service()->awaitRecovery());
  ASSERT_EQ(network->restored.size(), 1u);
  // The file held no tunnel information, so the guard is given none and has only the snapshot to
  // work from.
  EXPECT_EQ(network->restored[0].second, std::nullopt);
  EXPECT_EQ(network->stateFileWhileRestoring, std::vector<bool>{true}) << "the file went before the restore";
  EXPECT_EQ(recoveryLines(), std::vector<std::string>{"recovered after tunnel " + left.sessionID.uuidString() +
                                                      ": cleared the DNS servers of service wlan0; "
                                                      "added the default route via 192.0.2.1"});
  EXPECT_FALSE(fs::exists(paths.tunnelStateFile()));
}

TEST_F(TunnelRecoveryTest, WithoutAFileRecoveryEndsAtOnceAndSilently) {
  // The start waits for the recovery, so its success shows that a missing file does not hold it
  // up.
  auto process = startTunnel(openConnectRequest());
  EXPECT_TRUE(network->restored.empty());
  EXPECT_TRUE(recoveryLines().empty());
  EXPECT_EQ(stagings, 1);
}

TEST_F(TunnelRecoveryTest, AFileThatCannotBeReadOrDecodedStaysForTheNextStart) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> make;
    bool replaceable;  // the next start writes its own file over it
  };
  const Case cases[] = {
      {"not JSON", [](const fs::path& url) { std::ofstream(url) << "{\"sessionID\": tru"; }, true},
      {"another form",
       [](const fs::path& url) { std::ofstream(url) << R"({"sessionID":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F"})"; },
       true},
      {"writable by others",
       [&](const fs::path& url) {
         // These contents decode and name a live process, pid 1. Only the file's mode can
         // therefore be the reason for leaving it alone.
         StateFile::Contents left{UUID::random(), kOwner, network->snapshotValue};
         left.bridge = StateFile::Bridge{1, "/sbin/init", EngineKind::strongswan};
         std::ofstream(url) << TovikJSON::encode(left);
         fs::permissions(url, fs::perms(0666));
       },
       true},
      {"a folder", [](const fs::path& url) { fs::create_directory(url); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // In the first round there is nothing to remove. Later rounds clear what the previous one
    // left, including a folder.
    std::error_code ignored;
    fs::remove_all(paths.tunnelStateFile(), ignored);
    fs::create_directories(paths.stateFolder());
    c.make(paths.tunnelStateFile());
    // A folder has no contents to compare, so it yields an empty string and the comparison below
    // is skipped.
    const std::string before = fs::is_regular_file(paths.tunnelStateFile()) ? slurp(paths.tunnelStateFile()) : "";
    // Recovery runs once per service, so each case needs a new one, created after its file is in
    // place. The network guard outlives the service and still holds the restore from the previous
    // round's tunnel, hence the clear.
    dropService();
    network->restored.clear();

    await(service()->awaitRecovery());
    EXPECT_TRUE(network->restored.empty());
    EXPECT_TRUE(recoveryLines().empty());
    EXPECT_TRUE(fs::exists(paths.tunnelStateFile()));
    if (!before.empty()) {
      EXPECT_EQ(slurp(paths.tunnelStateFile()), before);
    }

    auto request = openConnectRequest();
    auto process = startTunnel(request);
    if (c.replaceable) {
      ASSERT_TRUE(stateFile());
      EXPECT_EQ(stateFile()->sessionID, request.sessionID);
      // Mode 0600 also after the 0666 case shows that the start put a new file in place; writing
      // into the existing one would have kept its mode.
      EXPECT_EQ(fileMode(paths.tunnelStateFile()), 0600);
    }
    process->exited(0);
    run();
    // The end of the tunnel removes the file its start wrote. The folder could not be replaced,
    // did not prevent the tunnel, and is still there afterwards.
    EXPECT_EQ(fs::exists(paths.tunnelStateFile()), !c.replaceable);
  }
}

}  // namespace
}  // namespace tovik
