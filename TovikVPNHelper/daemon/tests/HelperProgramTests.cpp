// The helper program as it runs: tovik-test-helper (the start-up of
// libexec/TovikVPNHelper under a temporary root) in a lab namespace, talked
// to over its socket. Who it admits, what it answers, how it refuses a bad
// configuration, and when it leaves.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "TovikVPNHelper/service/StateFile.hpp"
#include "TovikVPNHelper/service/tests/ServiceTestKit.hpp"
#include "helper-protocol/HelperReplies.hpp"
#include "helper-protocol/TunnelStatus.hpp"
#include "tests/support/FakeLogin1.hpp"
#include "tests/support/HelperLab.hpp"

namespace tovik {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::HelperLab;

constexpr uid_t kNobody = 65534;
constexpr gid_t kNogroup = 65534;  // nobody's own group

class HelperProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto reason = HelperLab::unavailableReason(); !reason.empty()) GTEST_SKIP() << reason;
    lab_.emplace();
    where_ = &lab_->addNamespace("helper");
  }

  HelperLab& helper(HelperLab::Options options = {}) {
    helper_.emplace(*lab_, *where_, std::move(options));
    return *helper_;
  }

  std::optional<lab::Lab> lab_;
  const lab::NetworkNamespace* where_ = nullptr;
  std::optional<HelperLab> helper_;
};

TEST_F(HelperProgramTest, AClientInTheGroupGetsHelloAndEngineInfo) {
  auto& h = helper({.clientGroup = "nogroup"});
  h.start();

  auto helloCall = h.callAs(kNobody, kNogroup, "hello");
  ASSERT_EQ(helloCall.outcome, HelperLab::CallAs::Outcome::answered) << h.log();
  auto hello = XPCPayload::decode<HelperHello>(helloCall.payload);
  EXPECT_EQ(hello.helperVersion, "1.0.0");
  EXPECT_TRUE(std::regex_match(hello.buildID, std::regex("[0-9a-f]{64}"))) << hello.buildID;
  EXPECT_EQ(hello.tunnelRunning, false);

  auto infoCall = h.callAs(kNobody, kNogroup, "engineInfo");
  ASSERT_EQ(infoCall.outcome, HelperLab::CallAs::Outcome::answered) << h.log();
  auto info = XPCPayload::decode<HelperResponse<EngineInfo>>(infoCall.payload).get();
  EXPECT_FALSE(info.bridgeVersion.empty());
  EXPECT_FALSE(info.engineVersion.empty());
  EXPECT_FALSE(info.protocols.empty());
  EXPECT_TRUE(std::regex_match(info.stagedBuildID, std::regex("[0-9a-f]{16}"))) << info.stagedBuildID;

  // The build is staged where the helper keeps it, and nothing else is.
  std::vector<std::string> builds;
  for (const auto& entry : fs::directory_iterator(h.paths().enginesFolder())) builds.push_back(entry.path().filename());
  EXPECT_EQ(builds, std::vector<std::string>{info.stagedBuildID});
  struct stat st {};
  ASSERT_EQ(::stat((h.paths().enginesFolder() / info.stagedBuildID / "Helpers/charon").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_mode & 07777, 0755u);

  // The same bundle staged again is the same build.
  auto again = h.connect().call<HelperResponse<EngineInfo>>("engineInfo").get();
  EXPECT_EQ(again.stagedBuildID, info.stagedBuildID);
}

TEST_F(HelperProgramTest, RefusesAUserOutsideTheGroupAtConnect) {
  auto& h = helper({.clientGroup = "root"});
  h.start();
  // The socket's mode keeps a user outside the group away from it...
  EXPECT_EQ(h.callAs(kNobody, kNogroup, "hello").outcome, HelperLab::CallAs::Outcome::cannotConnect);
  // ...and where it cannot, the helper's check of the peer's uid does.
  ASSERT_EQ(::chmod(h.paths().helperSocket().c_str(), 0666), 0);
  EXPECT_EQ(h.callAs(kNobody, kNogroup, "hello").outcome, HelperLab::CallAs::Outcome::hungUp);
  // Root is served all the same.
  EXPECT_EQ(h.connect().call<HelperHello>("hello").tunnelRunning, false);
}

TEST_F(HelperProgramTest, AClientThatFloodsOrStopsReadingNeverDelaysAnother) {
  auto& h = helper();
  h.start();
  auto patient = h.connect();

  // One client asks for everything at once and never reads a reply; another
  // sends half a frame and stalls.
  auto flooding = h.connect();
  for (int i = 0; i < 200; ++i) flooding.send(i % 2 ? "engineInfo" : "hello");
  auto stalled = h.connect();
  const std::string half = encodeLinkFrame(LinkRequest{1, "hello", ""}).substr(0, 6);
  ASSERT_EQ(::write(stalled.fd(), half.data(), half.size()), static_cast<ssize_t>(half.size()));

  for (int i = 0; i < 5; ++i) EXPECT_EQ(patient.call<HelperHello>("hello", {}, 5s).helperVersion, "1.0.0");
  EXPECT_TRUE(patient.call<HelperResponse<EngineInfo>>("engineInfo", {}, 60s).isSuccess()) << h.log();
}

TEST_F(HelperProgramTest, AnUnusableConfigurationEndsItWith78BeforeItListens) {
  struct Case {
    const char* name;
    HelperLab::Options options;
    std::function<void(HelperLab&)> spoil;
  };
  const Case cases[] = {
      {"no Info.json", {}, [](HelperLab& h) { fs::remove(h.bundle() / "share/Info.json"); }},
      {"a group-writable Info.json", {}, [](HelperLab& h) { ::chmod((h.bundle() / "share/Info.json").c_str(), 0664); }},
      {"an Info.json of another user",
       {},
       [](HelperLab& h) { ASSERT_EQ(::chown((h.bundle() / "share/Info.json").c_str(), kNobody, kNogroup), 0); }},
      {"no label", {.editInfo = [](Json& info) { info.erase("TovikHelperLabel"); }}, {}},
      {"a label that is not a name", {.editInfo = [](Json& info) { info["TovikHelperLabel"] = "../etc"; }}, {}},
      {"no application identifier", {.editInfo = [](Json& info) { info["TovikAppBundleIdentifier"] = 7; }}, {}},
      {"a client group that does not exist", {.clientGroup = "tovik-no-such-group"}, {}},
      {"no team", {.editInfo = [](Json& info) { info.erase("TovikTeamIdentifier"); }}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto& h = helper(c.options);
    if (c.spoil) c.spoil(h);
    h.start(false);
    EXPECT_EQ(h.waitForExit(30s), 78) << h.log();
    EXPECT_FALSE(fs::exists(h.paths().helperSocket()));
  }
}

TEST_F(HelperProgramTest, WithoutEngineConfigurationItAnswersHelloAndRefusesTheRest) {
  auto& h = helper({.editInfo = [](Json& info) { info["TovikVpncScriptSHA256"] = std::string(63, 'a'); }});
  h.start();
  auto client = h.connect();
  EXPECT_EQ(client.call<HelperHello>("hello").tunnelRunning, false);
  const HelperFailure notConfigured = HelperFailure::noEngineConfiguration();
  EXPECT_EQ(client.call<HelperResponse<EngineInfo>>("engineInfo").value(),
            HelperResponse<EngineInfo>::failure(notConfigured).value());
  auto start =
      client.call<HelperResponse<TunnelStatus>>("startTunnel", XPCPayload::encode(testing::openConnectRequest()));
  EXPECT_EQ(start.value(), HelperResponse<TunnelStatus>::failure(notConfigured).value());
  auto current = client.call<HelperResponse<std::optional<TunnelStatus>>>("currentTunnel");
  EXPECT_FALSE(current.isSuccess());
  EXPECT_FALSE(fs::exists(h.paths().enginesFolder()));
}

TEST_F(HelperProgramTest, ATunnelStartReachesItsEngineFactoryThroughStagingAndTheNetwork) {
  auto& h = helper();
  fs::create_directories(h.root() / "etc");
  std::ofstream(h.root() / "etc/resolv.conf") << "nameserver 192.0.2.53\n";
  h.start();
  auto client = h.connect();

  // A payload of another version is refused before the tunnel service.
  Json wrongVersion = TovikJSON::parse(XPCPayload::encode(testing::openConnectRequest()));
  wrongVersion["v"] = 2;
  auto refused = client.call<HelperResponse<TunnelStatus>>("startTunnel", wrongVersion.dump());
  EXPECT_EQ(refused.value(),
            HelperResponse<TunnelStatus>::failure(HelperFailure(HelperFailure::invalidRequest, "unsupportedVersion(2)"))
                .value());

  // The bridge runs from the staged build; its gateway is out of this
  // namespace's reach, and the tunnel soon ends with the bridge's own code.
  auto started =
      client.call<HelperResponse<TunnelStatus>>("startTunnel", XPCPayload::encode(testing::openConnectRequest()));
  ASSERT_TRUE(started.isSuccess()) << std::get<HelperFailure>(started.value()).message;
  EXPECT_TRUE(lab::waitUntil([&] { return client.call<HelperHello>("hello").tunnelRunning == false; }, 30s)) << h.log();
  EXPECT_NE(h.log().find("ended: connect_failed"), std::string::npos) << h.log();
  EXPECT_FALSE(fs::exists(h.paths().tunnelStateFile()));
}

TEST_F(HelperProgramTest, ServesOnlyOnceThePreviousRunsEngineHasBeenEnded) {
  auto& h = helper();
  // An engine a crashed helper left running, from a build of its engines folder.
  const fs::path executable = h.paths().enginesFolder() / "0123456789abcdef/Helpers/openvpn";
  fs::create_directories(executable.parent_path());
  fs::copy_file("/bin/sleep", executable);
  auto orphan = lab_->start(*where_, {.argv = {executable.string(), "300"}});
  ASSERT_TRUE(lab::waitUntil(
      [&] { return fs::read_symlink("/proc/" + std::to_string(orphan.pid()) + "/exe") == executable; }, 10s));
  StateFile(h.paths().tunnelStateFile())
      .write({UUID::random(), 501, NetworkSnapshot{}, std::nullopt,
              StateFile::Bridge::started(orphan.pid(), executable, EngineKind::openvpn)});

  h.start();
  // By the time the first request is answered, the engine is gone.
  EXPECT_FALSE(orphan.running());
  EXPECT_FALSE(fs::exists(h.paths().tunnelStateFile()));
  // Its build went with the next staging.
  auto info = h.connect().call<HelperResponse<EngineInfo>>("engineInfo").get();
  EXPECT_FALSE(fs::exists(executable.parent_path().parent_path()));
  EXPECT_TRUE(fs::exists(h.paths().enginesFolder() / info.stagedBuildID));
}

TEST_F(HelperProgramTest, LeavesAtTheSecondIdleCheckButNotWhileAClientIsConnected) {
  auto& h = helper({.idleCheck = 300ms});
  h.start();
  {
    auto client = h.connect();
    // Many checks pass while the connection stays open.
    EXPECT_EQ(h.waitForExit(2s), std::nullopt);
    EXPECT_EQ(client.call<HelperHello>("hello").helperVersion, "1.0.0");
  }
  EXPECT_EQ(h.waitForExit(30s), 0) << h.log();
  EXPECT_NE(h.log().find("helper leaving: no app connected and no tunnel"), std::string::npos) << h.log();
}

TEST_F(HelperProgramTest, FollowsLogindOnItsSystemBusAndSaysOnceWhenThereIsNone) {
  const std::string noBus = "no system bus at";
  auto count = [](const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  };
  {
    auto& h = helper();
    h.start();
    EXPECT_EQ(count(h.log(), noBus), 1u) << h.log();
  }
  if (auto reason = FakeLogin1::unavailableReason(); !reason.empty()) GTEST_SKIP() << reason;
  auto& h = helper();
  fs::create_directories(h.paths().systemBusSocket().parent_path());
  FakeLogin1 login1(h.paths().systemBusSocket());
  h.start();
  // Notices reach a helper without a tunnel and change nothing.
  login1.activate("c1", 1000);
  login1.sleep();
  login1.wake();
  EXPECT_EQ(h.connect().call<HelperHello>("hello").tunnelRunning, false);
  EXPECT_EQ(count(h.log(), noBus), 0u) << h.log();
}

TEST_F(HelperProgramTest, SleepsWhileIdle) {
  auto& h = helper();
  h.start();
  const auto serving = lab::Clock::now();
  // Once the connections of the start have been closed and the first network
  // path has settled (two seconds after the last change it saw), nothing
  // wakes any of its threads until the idle check's first tick, 30 seconds
  // after the start. Under load the start's own work can run late, so the
  // quiet stretch looked for is a whole second.
  ASSERT_TRUE(lab::waitUntil(
      [&] {
        const auto before = h.usage().contextSwitches;
        std::this_thread::sleep_for(1s);
        return h.usage().contextSwitches == before && lab::Clock::now() - serving > 3s;
      },
      20s));
  const auto before = h.usage();
  std::this_thread::sleep_for(3s);  // the idle interval measured
  EXPECT_EQ(h.usage().contextSwitches, before.contextSwitches);
}

TEST_F(HelperProgramTest, SigtermEndsItAtOnceWithZero) {
  auto& h = helper();
  h.start();
  auto client = h.connect();
  h.process().signal(SIGTERM);
  EXPECT_EQ(h.waitForExit(10s), 0) << h.log();
  EXPECT_NE(h.log().find("helper stopping (SIGTERM)"), std::string::npos) << h.log();
}

}  // namespace
}  // namespace tovik
