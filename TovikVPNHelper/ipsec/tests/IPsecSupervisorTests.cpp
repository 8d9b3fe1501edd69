// The IPsec supervisor without a real charon: its run folder, the conformance
// suite every TunnelProcess passes (with the stand-in engines), charon's own
// mount namespace, and the ends it reports for engines that never speak VICI.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "TovikVPNHelper/ipsec/CharonNamespace.hpp"
#include "TovikVPNHelper/ipsec/IPsecSupervisor.hpp"
#include "TovikVPNHelper/process/BridgeRunner.hpp"
#include "TovikVPNHelper/process/tests/TunnelProcessConformance.hpp"

namespace tovik::testing {
namespace {

namespace fs = std::filesystem;

// A folder of the test's own, removed at the end of the program.
const fs::path& scratch() {
  static const fs::path folder = [] {
    char name[] = "/tmp/tovik-ipsec-XXXXXX";
    if (!::mkdtemp(name)) throw std::runtime_error("mkdtemp");
    return fs::path(name);
  }();
  return folder;
}

struct ScratchCleaner {
  ~ScratchCleaner() {
    std::error_code ignored;
    fs::remove_all(scratch(), ignored);
  }
} cleaner;

IPsecStart anyStart() {
  IPsecStart start;
  start.gateway = "192.0.2.1";
  start.preSharedKey = "stand-in psk";
  return start;
}

// Stand-in engines have no compiled-in paths and touch no routing table.
IPsecSupervisor::Settings standInSettings(const std::string& executable, const fs::path& runDirectory) {
  IPsecSupervisor::Settings settings;
  settings.charon = executable;
  settings.configuration = "/dev/null";
  settings.runDirectory = runDirectory;
  settings.ownMountNamespace = false;
  settings.routingTable.reset();
  settings.stopPlan = SupervisedProcess::StopPlan::signals(300ms, 300ms);
  return settings;
}

TunnelProcessTarget target() {
  return {"IPsecSupervisor",
          [](asio::any_io_executor executor, const std::string& executable,
             SupervisorOutputHandler output) -> std::unique_ptr<TunnelProcess> {
            return std::make_unique<IPsecSupervisor>(std::move(executor),
                                                     standInSettings(executable, scratch() / "conformance"),
                                                     anyStart(), std::move(output));
          },
          600ms};
}

INSTANTIATE_TEST_SUITE_P(IPsecSupervisor, TunnelProcessConformance, ::testing::Values(target()),
                         TunnelProcessConformance::name);

class IPsecSupervisorTest : public ::testing::Test {
 protected:
  void TearDown() override { process_.reset(); }

  std::unique_ptr<IPsecSupervisor> make(const std::string& standInName, const fs::path& runDirectory,
                                        std::function<void(IPsecSupervisor::Settings&)> change = {}) {
    auto settings = standInSettings(standIn(standInName), runDirectory);
    if (change) change(settings);
    return std::make_unique<IPsecSupervisor>(context_.executor(), settings, anyStart(), recorder_.handler());
  }

  // Every error event delivered, in order.
  std::vector<BridgeError> errors() const {
    std::vector<BridgeError> found;
    for (const auto& output : recorder_.outputs())
      if (const auto* event = std::get_if<BridgeEvent>(&output.value))
        if (const auto* error = std::get_if<BridgeError>(&event->value)) found.push_back(*error);
    return found;
  }

  RunningContext context_;
  OutputRecorder recorder_;
  std::unique_ptr<IPsecSupervisor> process_;
};

TEST_F(IPsecSupervisorTest, RefusesARunFolderThatIsNotItsOwn) {
  const fs::path real = scratch() / "real-folder";
  fs::create_directories(real);
  const fs::path link = scratch() / "linked-folder";
  fs::create_symlink(real, link);
  const fs::path file = scratch() / "plain-file";
  std::ofstream(file) << "x";
  std::vector<fs::path> refused{link, file, scratch() / "missing-parent" / "folder"};
  if (::geteuid() == 0) {
    const fs::path foreign = scratch() / "foreign-folder";
    fs::create_directories(foreign);
    ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
    refused.push_back(foreign);
  }
  for (const auto& folder : refused) {
    SCOPED_TRACE(folder.string());
    process_ = make("Sleeper", folder);
    try {
      process_->start();
      ADD_FAILURE() << "started";
    } catch (const IPsecSupervisor::SetupError& e) {
      EXPECT_EQ(e, IPsecSupervisor::SetupError::unsafeRunDirectory(folder.string()));
      EXPECT_EQ(std::string(e.what()), folder.string() + " is not a directory of the helper's own");
    }
    EXPECT_EQ(process_->pid(), std::nullopt) << "nothing was spawned";
  }
  EXPECT_TRUE(recorder_.outputs().empty()) << "a refused start reports nothing";
}

TEST_F(IPsecSupervisorTest, TakesItsFolderBackTo0700WithoutStaleFiles) {
  const fs::path folder = scratch() / "stale";
  fs::create_directories(folder);
  ::chmod(folder.c_str(), 0755);
  for (const char* name : {"charon.pid", "charon.vici", "resolv.conf"}) std::ofstream(folder / name) << "old";
  std::ofstream(folder / "other") << "kept";
  process_ = make("ExitsAtOnce", folder);
  process_->start();
  struct stat st {};
  ASSERT_EQ(::stat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  for (const char* name : {"charon.pid", "charon.vici", "resolv.conf"}) EXPECT_FALSE(fs::exists(folder / name)) << name;
  EXPECT_TRUE(fs::exists(folder / "other"));
  ASSERT_TRUE(recorder_.waitForExited(10s));
}

TEST_F(IPsecSupervisorTest, ASpawnThatFailsIsASpawnError) {
  process_ = make("no-such-engine", scratch() / "spawn");
  try {
    process_->start();
    ADD_FAILURE() << "started";
  } catch (const BridgeRunner::RunError& e) {
    EXPECT_EQ(e.kind(), BridgeRunner::RunError::Kind::spawnFailed);
  }
  EXPECT_TRUE(recorder_.outputs().empty());
}

TEST_F(IPsecSupervisorTest, AnEngineWithoutControlSocketEndsAsInternal) {
  process_ = make("Sleeper", scratch() / "silent", [](auto& s) { s.controlWait = 500ms; });
  process_->start();
  ASSERT_TRUE(recorder_.waitForExited(15s));
  auto outputs = recorder_.outputs();
  ASSERT_FALSE(outputs.empty());
  EXPECT_EQ(outputs.front(), SupervisorOutput{BridgeEvent{ConnectionStage::resolve}}) << "the first output";
  EXPECT_EQ(errors(), (std::vector<BridgeError>{{ConnectionStage::resolve, ConnectionError::Code::internal,
                                                 "charon's control socket did not open"}}));
  EXPECT_EQ(outputs.back(), SupervisorOutput{SupervisorOutput::Exited{128 + SIGTERM}});
}

TEST_F(IPsecSupervisorTest, AStopBeforeTheControlWaitEndsReportsNoFailure) {
  process_ = make("Sleeper", scratch() / "stopped", [](auto& s) { s.controlWait = 500ms; });
  process_->start();
  Completions stops;
  process_->stop(stops.next());
  ASSERT_TRUE(recorder_.waitForExited(15s));
  EXPECT_TRUE(stops.waitFor(1, 15s));
  std::this_thread::sleep_for(700ms);  // past the control wait: still nothing
  EXPECT_TRUE(errors().empty());
  EXPECT_EQ(recorder_.outputs().back(), SupervisorOutput{SupervisorOutput::Exited{128 + SIGTERM}});
}

TEST_F(IPsecSupervisorTest, AnEngineThatExitsUnaskedReportsOnlyItsStatus) {
  process_ = make("ExitsAtOnce", scratch() / "exits");
  process_->start();
  ASSERT_TRUE(recorder_.waitForExited(10s));
  EXPECT_TRUE(errors().empty()) << "a nonzero status explains itself";
  EXPECT_EQ(recorder_.outputs().back(), SupervisorOutput{SupervisorOutput::Exited{7}});
}

TEST_F(IPsecSupervisorTest, SendIgnoresAllButReconnectAndReconnectBeforeConnected) {
  process_ = make("Sleeper", scratch() / "send");
  process_->start();
  process_->send(BridgeInput{BridgeInput::Cancel{}});
  process_->send(BridgeInput{BridgeInput::Reconnect{}});
  EXPECT_FALSE(process_->answer("any", SecretString("x")));
  Completions stops;
  process_->stop(stops.next());
  ASSERT_TRUE(recorder_.waitForExited(15s));
  EXPECT_TRUE(errors().empty());
}

// charon's mount namespace, as root: a /run of its own, where the helper's run
// folder appears at the fixed place, and hidden folders are empty.
TEST(CharonNamespace, GivesAPrivateRunWithTheRunFolderBoundIn) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  const fs::path folder = scratch() / "bound";
  const fs::path hidden = scratch() / "hidden";
  fs::create_directories(folder);
  fs::create_directories(hidden);
  std::ofstream(hidden / "resolvconf") << "#!/bin/sh\n";
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  CharonMounts mounts;
  mounts.runFolder = fd;
  mounts.hidden = {hidden};
  std::vector<std::string> run;
  bool wrote = false, hiddenEmpty = false;
  inCharonNamespace(mounts, [&] {
    std::error_code ignored;
    for (const auto& entry : fs::directory_iterator("/run")) run.push_back(entry.path().filename());
    std::ofstream(fs::path(kCharonRunFolder) / "charon.vici") << "inside";
    wrote = true;
    hiddenEmpty = fs::is_empty(hidden, ignored);
  });
  ::close(fd);
  EXPECT_EQ(run, std::vector<std::string>{"tovikvpn-strongswan"}) << "the namespace's /run is its own";
  EXPECT_TRUE(wrote);
  EXPECT_TRUE(hiddenEmpty);
  std::ifstream written(folder / "charon.vici");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(written), {}), "inside") << "what charon writes lands in the helper's folder";
  EXPECT_TRUE(fs::exists(hidden / "resolvconf")) << "the host sees its own folder";
  EXPECT_FALSE(fs::exists(fs::path(kCharonRunFolder) / "charon.vici")) << "the host's /run is untouched";
}

}  // namespace
}  // namespace tovik::testing
