// The coordinator with Fortinet IPsec profiles end to end: the real helper
// and its IPsec supervisor (charon) in the lab's client namespace against
// the lab's responder charon (IKEv1 main mode, a pre-shared key and XAuth).
// A profile goes from connect to connected and from disconnect to idle; a
// first gateway that does not answer gives way to the backup with one more
// start; a tunnel adopted at launch that the helper then loses is reported
// as ended while the application was away.
//
//   [client] helper, charon (ipsec0)  198.51.100.1  <==veth==>  198.51.100.2  responder charon [server]
//            198.51.100.9: nobody
#include "TovikVPN/coordinator/tests/CoordinatorLab.hpp"
#include "TovikVPNHelper/ipsec/tests/CharonTestSetup.hpp"
#include "tests/lab/CharonPeer.hpp"

namespace tovik::testing {
namespace {

using C = ConnectionCoordinator;
using lab::CharonPeer;

constexpr const char* kSilentGateway = "198.51.100.9";
constexpr const char* kHostResolvConf = "nameserver 198.51.100.53\n";

class CoordinatorIPsecLab : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = CharonPeer::unavailableReason(); !why.empty()) GTEST_SKIP() << why;
    if (auto why = CoordinatorLab::unavailableReason(); !why.empty()) GTEST_SKIP() << why;
    network_.emplace();
    lab_.emplace(network_->lab(), network_->client());
    // charon with retransmits short enough that a silent gateway is given up
    // on within seconds, pinned in the bundle's Info.json.
    HelperLab& helper = lab_->helper();
    const auto conf = helper.bundle() / "share/strongswan.conf";
    network_->lab().writeFile(conf, charonTestConfiguration(), 0644);
    Json info = TovikJSON::parse(lab::readFile(helper.bundle() / "share/Info.json"));
    info["TovikStrongswanConfSHA256"] =
        network_->lab().mustRun(lab::Program{.argv = {"sha256sum", conf.string()}}).substr(0, 64);
    helper.writeInfo(info);
    std::filesystem::create_directories(helper.paths().resolvConf().parent_path());
    network_->lab().writeFile(helper.paths().resolvConf(), kHostResolvConf, 0644);
    lab_->startHelper();
  }

  void TearDown() override {
    if (HasFailure() && network_) std::cerr << "--- responder\n" << network_->responderLog();
  }

  // A Fortinet IPsec profile for the lab's gateway, its pre-shared key in the
  // keyring and no saved password: the window is asked for it.
  Profile ipsecProfile(std::string server, std::vector<std::string> backupGateways = {}) {
    Profile profile;
    profile.id = UUID::random();
    profile.name = "Lab IPsec";
    profile.vendor = Vendor::fortinet;
    profile.server = std::move(server);
    profile.username = CharonPeer::Credentials{}.xauthUser;
    profile.fortinet = FortinetOptions{FortinetOptions::Connection::ipsec, std::nullopt, FortinetOptions::SignIn::password};
    profile.ipsec = labStart().options;
    profile.ipsec->backupGateways = std::move(backupGateways);
    lab_->profiles.put(profile);
    lab_->finish(lab_->profiles.setPreSharedKey(CharonPeer::Credentials{}.preSharedKey, profile.id));
    lab_->window.typed = {{"password", CharonPeer::Credentials{}.xauthPassword}};
    return profile;
  }

  std::string gatewayOf(const TunnelStartRequest& request) { return std::get<IPsecStart>(request.credentials).gateway; }

  std::optional<CharonPeer> network_;
  std::optional<CoordinatorLab> lab_;
};

TEST_F(CoordinatorIPsecLab, AnXAuthProfileGoesFromConnectToConnectedAndFromDisconnectToIdle) {
  const Profile profile = ipsecProfile(CharonPeer::gatewayAddress);
  C& coordinator = lab_->coordinator();

  coordinator.connect(profile);
  EXPECT_EQ(coordinator.phase(), C::Phase(C::SigningIn{}));
  ASSERT_TRUE(lab_->untilPhase(C::Connected{}));
  ASSERT_EQ(lab_->window.asked.size(), 1u);
  EXPECT_EQ(formShape(lab_->window.asked[0]), std::vector<std::string>{"password:password:Password:rememberable"});
  ASSERT_GE(lab_->phases.size(), 3u);
  EXPECT_EQ(lab_->phases[0], "signingIn()");
  EXPECT_EQ(lab_->phases[1], "connecting(resolve)");
  EXPECT_EQ(phaseKinds(lab_->phases), (std::vector<std::string>{"signingIn", "connecting", "connected"}));
  ASSERT_TRUE(coordinator.tunnel() && coordinator.tunnel()->ipv4);
  EXPECT_EQ(coordinator.tunnel()->ipv4->address.rfind(CharonPeer::poolPrefix, 0), 0u);
  EXPECT_TRUE(network_->ping());

  coordinator.disconnect();
  EXPECT_EQ(coordinator.phase(), C::Phase(C::Disconnecting{}));
  ASSERT_TRUE(lab_->untilPhase(C::Idle{}));
  EXPECT_EQ(phaseKinds(lab_->phases),
            (std::vector<std::string>{"signingIn", "connecting", "connected", "disconnecting", "idle"}));
  EXPECT_TRUE(lab_->wasRecorded("disconnected"));
  EXPECT_FALSE(network_->ping());
}

TEST_F(CoordinatorIPsecLab, AFirstGatewayThatDoesNotAnswerGivesWayToTheBackupWithOneMoreStart) {
  const Profile profile = ipsecProfile(kSilentGateway, {CharonPeer::gatewayAddress});
  C& coordinator = lab_->coordinator();

  coordinator.connect(profile);
  ASSERT_TRUE(lab_->untilPhase(C::Connected{}));
  const auto& starts = lab_->tunnelHelper().starts;
  ASSERT_EQ(starts.size(), 2u);
  EXPECT_EQ(gatewayOf(starts[0]), kSilentGateway);
  EXPECT_EQ(gatewayOf(starts[1]), CharonPeer::gatewayAddress);
  EXPECT_EQ(starts[1].sessionID, starts[0].sessionID);
  std::vector<std::string> switches;
  for (const auto& event : lab_->recorded)
    if (event.code == "backup_server") switches.push_back(event.message);
  EXPECT_EQ(switches, std::vector<std::string>{std::string(kSilentGateway) + " did not answer (connect_failed); trying " +
                                               CharonPeer::gatewayAddress});
  EXPECT_EQ(lab_->window.asked.size(), 1u) << "the backup uses what the user answered once";
  EXPECT_TRUE(network_->ping());

  coordinator.disconnect();
  ASSERT_TRUE(lab_->untilPhase(C::Idle{}));
  lab_->endCoordinator();
  const auto counts = lab_->usage->state().events;
  ASSERT_EQ(counts.size(), 1u);
  EXPECT_EQ(counts[0].kind, UsageReport::Event::Kind::connected);
}

TEST_F(CoordinatorIPsecLab, ATunnelAdoptedAtLaunchThatTheHelperLosesEndedWhileTheApplicationWasAway) {
  const Profile profile = ipsecProfile(CharonPeer::gatewayAddress);
  lab_->coordinator().connect(profile);
  ASSERT_TRUE(lab_->untilPhase(C::Connected{}));
  const UUID session = lab_->tunnelHelper().starts.back().sessionID;
  // The application quits and leaves the tunnel running.
  lab_->endCoordinator();

  // The next run adopts it at launch.
  C& coordinator = lab_->coordinator();
  lab_->finish(coordinator.reconcile());
  EXPECT_EQ(coordinator.phase(), C::Phase(C::Connected{}));
  EXPECT_EQ(coordinator.profileID(), profile.id);
  EXPECT_TRUE(coordinator.connectedSince());
  ASSERT_TRUE(coordinator.tunnel());
  EXPECT_TRUE(lab_->logger.has("default: resumed session " + session.uuidString()));

  // The helper dies, and the one that starts after it has no tunnel.
  lab_->killHelper();
  lab_->startHelper();
  const ConnectionError away(std::nullopt, ConnectionError::Code::internal, "the tunnel ended while Tovik VPN was away");
  ASSERT_TRUE(lab_->untilPhase(C::Failed{away}));
  EXPECT_TRUE(lab_->wasRecorded("failed at -: the tunnel ended while Tovik VPN was away"));
  EXPECT_TRUE(lab_->tunnelHelper().starts.empty()) << "an adopted tunnel has no request to start again";
  EXPECT_FALSE(network_->ping());

  lab_->endCoordinator();
  std::vector<std::string> counts;
  for (const auto& event : lab_->usage->state().events)
    counts.push_back(std::string(rawValue(event.kind)) + " " + event.code.value_or("-"));
  EXPECT_EQ(counts, (std::vector<std::string>{"connected -", "dropped internal"}));
}

}  // namespace
}  // namespace tovik::testing
