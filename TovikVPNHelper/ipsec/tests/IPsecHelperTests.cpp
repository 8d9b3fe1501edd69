// IPsec end to end: the real helper (tovik-test-helper under a temporary root)
// in the lab's client namespace, asked over its socket to start a tunnel to
// the lab's responder charon. The tunnel connects with its address, DNS server
// and split route and carries traffic; a stop ends charon and leaves DNS and
// routes as they were; the gateway's refusals end the tunnel with their codes;
// a helper killed mid-tunnel and started again ends the charon it left and
// restores the network.
//
//   [client] helper + charon (ipsec0)  <==veth==>  responder charon [server]
#include <gtest/gtest.h>

#include <signal.h>

#include <filesystem>
#include <fstream>

#include "helper-protocol/HelperReplies.hpp"
#include "helper-protocol/TunnelEvent.hpp"
#include "helper-protocol/TunnelStartRequest.hpp"
#include "helper-protocol/TunnelStatus.hpp"
#include "helper-protocol/XPCPayload.hpp"
#include "TovikVPNHelper/ipsec/tests/CharonTestSetup.hpp"
#include "tests/lab/CharonPeer.hpp"
#include "tests/support/HelperLab.hpp"

namespace tovik {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using lab::CharonPeer;
using testing::HelperLab;
using Code = ConnectionError::Code;
using Stage = ConnectionStage;

// makeLab writes this and expectNetworkAsBefore compares the whole file with it, so even a changed
// trailing newline counts as DNS not restored.
constexpr const char* kHostResolvConf = "nameserver 198.51.100.53\n";

// Each call draws a new random session ID, so the value sent to startTunnel is the one to hand to
// stop later.
TunnelStartRequest request(const CharonPeer::Credentials& credentials = {}, bool aggressive = false) {
  return TunnelStartRequest{UUID::random(), std::nullopt, testing::labStart(credentials, aggressive), std::nullopt,
                            false, LogLevel::info};
}

// A process that has exited but was not reaped still has a stat file, so state Z counts as gone
// too. The name in parentheses may itself hold spaces or parentheses, hence the search for the
// last one: in "812 (charon) Z 1" it is at index 11 and the state at 13. An unreadable file gives
// empty text, which also means gone.
bool processGone(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), {});
  auto close = text.rfind(')');
  return text.empty() || (close != std::string::npos && text.substr(close + 2, 1) == "Z");
}

class IPsecThroughTheHelper : public ::testing::Test {
 protected:
  void SetUp() override {
    // GTEST_SKIP returns from SetUp and the test body is not run, but TearDown still is, with all
    // three optionals empty.
    if (auto why = CharonPeer::unavailableReason(); !why.empty()) GTEST_SKIP() << why;
    if (auto why = HelperLab::unavailableReason(); !why.empty()) GTEST_SKIP() << why;
  }

  void TearDown() override {
    // The logs are read before the resets below, while the helper's root and the responder still
    // exist.
    if (HasFailure() && helper_) {
      std::cerr << "--- helper\n" << helper_->log() << "--- helper.log\n" << helperLog();
      if (network_) std::cerr << "--- responder\n" << network_->responderLog();
    }
    // Reverse order of creation: the client is connected to the helper, and the helper was set up
    // in the lab that network_ holds.
    client_.reset();
    helper_.reset();
    network_.reset();
  }

  // The lab, and the helper's bundle and root in its client namespace, with
  // the test's strongswan.conf pinned in Info.json and a resolv.conf of the
  // helper's own.
  void makeLab(CharonPeer::Credentials responder = {}, CharonPeer::Gateway gateway = {}) {
    network_.emplace(std::move(responder), std::move(gateway));
    helper_.emplace(network_->lab(), network_->client());
    const fs::path conf = helper_->bundle() / "share/strongswan.conf";
    network_->lab().writeFile(conf, testing::charonTestConfiguration(), 0644);
    // sha256sum prints 64 hex digits and then the file name, so the first 64 characters are the
    // digest. The configuration must be written before this, and Info.json before the helper
    // starts, or the pinned digest and the file would disagree.
    std::string digest = network_->lab().mustRun(lab::Program{.argv = {"sha256sum", conf.string()}}).substr(0, 64);
    Json info = TovikJSON::parse(lab::readFile(helper_->bundle() / "share/Info.json"));
    info["TovikStrongswanConfSHA256"] = digest;
    helper_->writeInfo(info);
    fs::create_directories(paths().resolvConf().parent_path());
    network_->lab().writeFile(paths().resolvConf(), kHostResolvConf, 0644);
  }

  Paths paths() const { return helper_->paths(); }

  void startHelper() {
    helper_->start();
    client_.emplace(helper_->connect());
    // Waiting for the reply puts the subscription in place before a test asks for a tunnel, so its
    // first events are not missed.
    client_->call<HelperResponse<std::vector<TunnelEvent>>>("subscribe", XPCPayload::encode(EventSubscription{0}))
        .get();
  }

  UUID startTunnel(const TunnelStartRequest& r) {
    // Forgets the events of an earlier tunnel. Without this, ended() in a later round could answer
    // with the end of the round before.
    events_.clear();
    client_->call<HelperResponse<TunnelStatus>>("startTunnel", XPCPayload::encode(r)).get();
    return r.sessionID;
  }

  // Reads events until `done` holds for one; false when the stream ran dry first.
  bool readUntil(const std::function<bool(const TunnelEvent&)>& done, std::chrono::seconds within = 60s) {
    auto deadline = lab::Clock::now() + within;
    while (lab::Clock::now() < deadline) {
      // Waits in slices of a second, so a quiet stream is asked again until the deadline and the
      // call may overrun it by up to about one slice.
      auto event = client_->nextEvent<TunnelEvent>(1s);
      if (!event) continue;
      // Stored before the test of done, so the event that ends the wait is also there for ended().
      events_.push_back(*event);
      if (done(*event)) return true;
    }
    return false;
  }

  static bool isStage(const TunnelEvent& e, Stage stage) {
    const auto* s = std::get_if<ConnectionStage>(&e.kind);
    return s && *s == stage;
  }
  static bool isEnded(const TunnelEvent& e) { return std::holds_alternative<TunnelEvent::Ended>(e.kind); }

  std::optional<TunnelEvent::Ended> ended() const {
    for (const auto& e : events_)
      if (const auto* end = std::get_if<TunnelEvent::Ended>(&e.kind)) return *end;
    return std::nullopt;
  }

  bool connect(const TunnelStartRequest& r) {
    startTunnel(r);
    // Waiting for either outcome makes a refused tunnel fail at once and not after 60 seconds;
    // ended() then tells the two apart.
    return readUntil([](const TunnelEvent& e) { return isStage(e, Stage::connected) || isEnded(e); }) &&
           !ended();
  }

  void stop(const UUID& id) {
    client_->call<HelperResponse<bool>>("stopTunnel", XPCPayload::encode(TunnelReference{id}), 40s).get();
    // Only unread events are looked at, so the end must not have been read before. A failed ASSERT
    // here leaves just this function and the test goes on, which is why a caller checks ended()
    // before using it.
    ASSERT_TRUE(readUntil(isEnded, 30s));
  }

  std::string helperLog() const { return lab::readFile(paths().helperLogFile()); }

  std::string inClient(const std::vector<std::string>& argv) {
    return network_->lab().mustRun(network_->client(), lab::Program{.argv = argv});
  }

  // What a tunnel must not leave: its routes, its interface, our rule, DNS.
  void expectNetworkAsBefore() {
    // The ping only gets through inside the tunnel, so here its failure is the wanted result.
    EXPECT_FALSE(network_->ping()) << "the tunnel's route outlived it";
    EXPECT_EQ(inClient({"ip", "rule", "show"}).find("lookup 4220"), std::string::npos);
    EXPECT_EQ(inClient({"ip", "-o", "link", "show"}).find("ipsec0"), std::string::npos);
    EXPECT_EQ(lab::readFile(paths().resolvConf()), kHostResolvConf);
  }

  // Declared in order of dependence, so that destruction without TearDown would also take the
  // client first and the lab last.
  std::optional<CharonPeer> network_;
  std::optional<HelperLab> helper_;
  std::optional<HelperLab::Client> client_;
  std::vector<TunnelEvent> events_;
};

TEST_F(IPsecThroughTheHelper, ConnectsCarriesTrafficAndStopsLeavingTheNetworkAsItWas) {
  makeLab();
  startHelper();
  auto r = request();
  ASSERT_TRUE(connect(r)) << helper_->log();

  auto status = client_->call<HelperResponse<std::optional<TunnelStatus>>>("currentTunnel").get();
  ASSERT_TRUE(status && status->tunnel);
  EXPECT_EQ(status->stage, Stage::connected);
  const TunnelInfo& info = *status->tunnel;
  EXPECT_EQ(info.ifname, "ipsec0");
  ASSERT_TRUE(info.ipv4);
  // rfind with position 0 can match only at the start, which makes this a prefix test.
  EXPECT_EQ(info.ipv4->address.rfind(CharonPeer::poolPrefix, 0), 0u) << info.ipv4->address;
  EXPECT_EQ(info.dns, std::vector<std::string>{CharonPeer::dnsServer});
  EXPECT_EQ(info.splitInclude, std::vector<std::string>{CharonPeer::protectedSubnet});
  EXPECT_TRUE(network_->ping());
  // The echo must name the address the tunnel was given, which shows the source address in use; a
  // ping alone would not.
  EXPECT_EQ(network_->udpEcho(), info.ipv4->address);

  stop(r.sessionID);
  ASSERT_TRUE(ended());
  EXPECT_EQ(ended()->error, std::nullopt) << "a stop is no failure";
  expectNetworkAsBefore();

  // charon's lines reach helper.log, and neither secret does.
  const std::string log = helperLog();
  // This line must be found first: on an empty log the searches for the secrets below would pass
  // without proving anything.
  EXPECT_NE(log.find("initiating Main Mode IKE_SA tovik"), std::string::npos) << log;
  EXPECT_EQ(log.find(CharonPeer::Credentials{}.preSharedKey), std::string::npos);
  EXPECT_EQ(log.find(CharonPeer::Credentials{}.xauthPassword), std::string::npos);
  EXPECT_EQ(helper_->log().find(CharonPeer::Credentials{}.preSharedKey), std::string::npos);
}

TEST_F(IPsecThroughTheHelper, AggressiveModeConnects) {
  // Both ends have to be set to aggressive mode, the responder here and the request below.
  makeLab({}, CharonPeer::Gateway{.aggressive = true});
  startHelper();
  auto r = request({}, true);
  ASSERT_TRUE(connect(r)) << helper_->log();
  EXPECT_TRUE(network_->ping());
  stop(r.sessionID);
  expectNetworkAsBefore();
}

class IPsecRefusedThroughTheHelper : public IPsecThroughTheHelper,
                                     public ::testing::WithParamInterface<testing::LabRefusal> {};

TEST_P(IPsecRefusedThroughTheHelper, EndsWithTheCodeAndCharonsMessage) {
  const testing::LabRefusal& r = GetParam();
  // The fault is set up on the responder's side; the request keeps the default credentials in each
  // case.
  makeLab(r.responder, r.gateway);
  startHelper();
  startTunnel(request({}, r.aggressive));
  ASSERT_TRUE(readUntil(isEnded, 90s)) << helper_->log();
  ASSERT_TRUE(ended() && ended()->error);
  // Stage, code and message are compared together, and the stage is fixed: a refusal added to
  // labRefusals() must also end in auth.
  EXPECT_EQ(*ended()->error, ConnectionError(Stage::auth, r.code, r.message));
  expectNetworkAsBefore();
}

INSTANTIATE_TEST_SUITE_P(Helper, IPsecRefusedThroughTheHelper, ::testing::ValuesIn(testing::labRefusals()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(IPsecThroughTheHelper, AHelperKilledMidTunnelEndsTheOrphanedCharonWhenItStartsAgain) {
  makeLab();
  // The rounds share one lab and one helper root, so each begins with what the recovery before it
  // left behind.
  for (int round = 1; round <= 5; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    startHelper();
    auto r = request();
    ASSERT_TRUE(connect(r)) << helper_->log();
    // The state file names charon's pid while the tunnel is up. It is read before the kill,
    // because recovery removes the file.
    Json state = TovikJSON::parse(lab::readFile(paths().tunnelStateFile()));
    ASSERT_TRUE(state.contains("bridge")) << state.dump();
    const pid_t charon = state["bridge"]["pid"].get<pid_t>();
    ASSERT_FALSE(processGone(charon));

    client_.reset();
    // SIGKILL cannot be caught, so the helper gets no chance to stop charon or restore anything.
    helper_->process().signal(SIGKILL);
    ASSERT_TRUE(helper_->waitForExit(10s));
    // Shows that there is an orphan to end; had charon died with the helper, the wait below would
    // prove nothing.
    EXPECT_FALSE(processGone(charon)) << "charon outlives the helper";
    EXPECT_TRUE(network_->ping()) << "and so does its tunnel";

    startHelper();
    // Both conditions are awaited because expectNetworkAsBefore looks once and does not poll.
    ASSERT_TRUE(lab::waitUntil([&] { return processGone(charon) && !fs::exists(paths().tunnelStateFile()); }, 30s))
        << helper_->log();
    expectNetworkAsBefore();
    client_.reset();
  }
}

}  // namespace
}  // namespace tovik
