// The coordinator with OpenVPN profiles end to end: the real helper and its
// OpenVPN supervisor in the lab's client namespace against the lab's openvpn
// 2.6 server, whose sign-in script checks the user name, the password and the
// static challenge's answer. A profile with a static challenge goes from
// connect to connected and from disconnect to idle; a helper killed
// mid-tunnel and started again is caught up with, and the tunnel it lost
// started again.
//
//   [client] helper, openvpn (tun)   10.203.0.2  <==veth==>  10.203.0.1  openvpn server [server]
#include <fstream>

#include "TovikVPN/coordinator/tests/CoordinatorLab.hpp"
#include "TovikVPNHelper/openvpn/tests/OpenVPNServerLab.hpp"

namespace tovik::testing {
namespace {

namespace fs = std::filesystem;
using C = ConnectionCoordinator;

const std::string kOriginalResolvConf = "nameserver 192.0.2.53\n";

class CoordinatorOpenVPNLab : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = CoordinatorLab::unavailableReason(); !why.empty()) GTEST_SKIP() << why;
    if (auto why = OpenVPNServerLab::unavailableReason(); !why.empty()) GTEST_SKIP() << why;
    server_.emplace();
    lab_.emplace(server_->peer().lab(), server_->peer().client());
    fs::create_directories(resolvConf().parent_path());
    std::ofstream(resolvConf()) << kOriginalResolvConf;
    server_->peer().lab().ip(server_->peer().client(), {"route", "add", "default", "via", "10.203.0.1"});
    lab_->startHelper();
  }

  fs::path resolvConf() { return lab_->helper().paths().resolvConf(); }

  // A profile as the editor imports it: the configuration without its keys
  // in the profile, the keys in the keyring.
  Profile importedProfile(const std::string& extra) {
    const fs::path pki = server_->pki();
    const std::string text = "client\ndev tun\nproto udp\nremote " + std::string(OpenVPNServerLab::serverAddress) +
                             " 1194\nnobind\nremote-cert-tls server\nauth-user-pass\nredirect-gateway def1\n" + extra +
                             "<ca>\n" + readAll(pki / "ca.pem") + "</ca>\n<cert>\n" + readAll(pki / "client.pem") +
                             "</cert>\n<key>\n" + readAll(pki / "client.key") + "</key>\n";
    auto config = OpenVPNConfig::parse(text);
    Profile profile;
    profile.id = UUID::random();
    profile.name = "Lab OpenVPN";
    profile.vendor = Vendor::openvpn;
    profile.server = OpenVPNServerLab::serverAddress;
    profile.openvpn = OpenVPNOptions{config.text(), OpenVPNOptions::OTP::none, false};
    lab_->profiles.put(profile);
    lab_->finish(lab_->profiles.setOpenVPNKeys(config.secrets, profile.id));
    return profile;
  }

  bool resolvConfHas(const std::string& text) {
    return lab_->until([&] { return readAll(resolvConf()).find(text) != std::string::npos; }, std::chrono::seconds(20));
  }

  std::optional<OpenVPNServerLab> server_;
  std::optional<CoordinatorLab> lab_;
};

TEST_F(CoordinatorOpenVPNLab, AStaticChallengeProfileGoesFromConnectToConnectedAndFromDisconnectToIdle) {
  const Profile profile = importedProfile("static-challenge \"Enter PIN\" 1\n");
  lab_->window.typed = {{"username", "sc"}, {"password", "secret"}, {"challenge", "123456"}};
  C& coordinator = lab_->coordinator();

  coordinator.connect(profile);
  EXPECT_EQ(coordinator.phase(), C::Phase(C::SigningIn{}));
  ASSERT_TRUE(lab_->untilPhase(C::Connected{}));
  ASSERT_EQ(lab_->window.asked.size(), 1u);
  EXPECT_EQ(formShape(lab_->window.asked[0]),
            (std::vector<std::string>{"username:text:Username", "password:password:Password", "challenge:otp:Enter PIN"}));
  EXPECT_EQ(server_->signIns(), "sc\n");
  // The engine signs in at once; the helper's stages follow, in order.
  ASSERT_GE(lab_->phases.size(), 3u);
  EXPECT_EQ(lab_->phases[0], "signingIn()");
  EXPECT_EQ(lab_->phases[1], "connecting(resolve)");
  EXPECT_EQ(phaseKinds(lab_->phases), (std::vector<std::string>{"signingIn", "connecting", "connected"}));
  ASSERT_TRUE(coordinator.tunnel());
  EXPECT_EQ(coordinator.tunnel()->dns, std::vector<std::string>{"10.8.0.53"});
  EXPECT_TRUE(coordinator.connectedSince());
  EXPECT_TRUE(lab_->wasRecorded("connected"));
  EXPECT_TRUE(resolvConfHas("nameserver 10.8.0.53"));
  // The helper's own log events reach the record road, for this session.
  const UUID session = lab_->tunnelHelper().starts.back().sessionID;
  bool helperLine = false;
  for (const auto& event : lab_->recorded) helperLine |= event.source != LogEvent::Source::app && event.session == session;
  EXPECT_TRUE(helperLine);

  coordinator.disconnect();
  EXPECT_EQ(coordinator.phase(), C::Phase(C::Disconnecting{}));
  ASSERT_TRUE(lab_->untilPhase(C::Idle{}));
  EXPECT_EQ(phaseKinds(lab_->phases),
            (std::vector<std::string>{"signingIn", "connecting", "connected", "disconnecting", "idle"}));
  EXPECT_TRUE(lab_->wasRecorded("disconnected"));
  EXPECT_FALSE(coordinator.tunnel());
  EXPECT_TRUE(lab_->until([&] { return readAll(resolvConf()) == kOriginalResolvConf; }, std::chrono::seconds(20)));

  lab_->endCoordinator();
  ASSERT_EQ(lab_->usage->state().events.size(), 1u);
  EXPECT_EQ(lab_->usage->state().events[0].kind, UsageReport::Event::Kind::connected);
  EXPECT_EQ(lab_->usage->state().events[0].vendor, "openvpn");
}

TEST_F(CoordinatorOpenVPNLab, AHelperKilledMidTunnelIsCaughtUpWithAndTheLostTunnelStartedAgain) {
  const Profile profile = importedProfile("");
  lab_->window.typed = {{"username", "alice"}, {"password", "secret"}};
  C& coordinator = lab_->coordinator();
  coordinator.connect(profile);
  ASSERT_TRUE(lab_->untilPhase(C::Connected{}));
  const TunnelStartRequest started = lab_->tunnelHelper().starts.back();

  lab_->killHelper();
  // While the helper is away the coordinator cannot reach it and changes nothing.
  auto unreachable = [&] {
    for (const auto& line : lab_->logger.lines())
      if (line.rfind("error: cannot reach the helper: ", 0) == 0) return true;
    return false;
  };
  ASSERT_TRUE(lab_->until(unreachable, std::chrono::seconds(20)));
  EXPECT_EQ(coordinator.phase(), C::Phase(C::Connected{}));

  // The helper starts again, ends the openvpn it left and has no tunnel: the
  // coordinator starts the same session again, and it connects.
  lab_->phases.clear();
  lab_->startHelper();
  ASSERT_TRUE(lab_->until([&] { return lab_->tunnelHelper().starts.size() == 2; }, std::chrono::seconds(30)));
  EXPECT_EQ(lab_->tunnelHelper().starts.back(), started);
  EXPECT_TRUE(lab_->logger.has("default: restarting session " + started.sessionID.uuidString() +
                               " after losing the helper"));
  ASSERT_TRUE(lab_->untilPhase(C::Connected{}));
  EXPECT_EQ(phaseKinds(lab_->phases), (std::vector<std::string>{"connecting", "connected"}));
  EXPECT_EQ(server_->signIns(), "alice\nalice\n");
  EXPECT_TRUE(resolvConfHas("nameserver 10.8.0.53"));

  coordinator.disconnect();
  ASSERT_TRUE(lab_->untilPhase(C::Idle{}));
  EXPECT_TRUE(lab_->until([&] { return readAll(resolvConf()) == kOriginalResolvConf; }, std::chrono::seconds(20)));
}

}  // namespace
}  // namespace tovik::testing
