// The coordinator with GlobalProtect and Fortinet profiles end to end: the
// OpenConnect engine runs the real bridge in auth mode against the lab's
// fake sign-in pages, the user accepts the gateway's certificate and types
// the password, and the real helper starts the bridge in connect mode with
// the cookie. The fake gateways carry no tunnel: they refuse it as a real
// gateway refuses a stale cookie, and the connection ends failed.
//
//   [client] engine thread, tovik-oc-bridge auth; helper, tovik-oc-bridge connect   10.231.0.2
//       <==veth==>
//   [server] fake GlobalProtect :8443, fake FortiGate :9443   10.231.0.1
#include <fstream>

#include "TovikVPN/coordinator/tests/CoordinatorLab.hpp"
#include "tests/lab/SharedOcservPeer.hpp"

namespace tovik::testing {
namespace {

using C = ConnectionCoordinator;
using FieldType = AuthChallenge::Field::FieldType;

lab::OcservPeer& gateway() { return lab::SharedOcservPeer::get(); }

class CoordinatorOpenConnectLab : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = lab::OcservPeer::unavailableReason(); !why.empty()) GTEST_SKIP() << why;
    if (auto why = CoordinatorLab::unavailableReason(); !why.empty()) GTEST_SKIP() << why;
    ASSERT_TRUE(lab::SharedOcservPeer::ready()) << lab::SharedOcservPeer::error();
    lab_.emplace(gateway().lab(), gateway().client());
    std::filesystem::create_directories(lab_->helper().paths().resolvConf().parent_path());
    std::ofstream(lab_->helper().paths().resolvConf()) << "nameserver 10.231.0.1\n";
    lab_->startHelper();
    lab_->window.typedByType = {{FieldType::text, gateway().user()}, {FieldType::password, gateway().password()}};
  }

  Profile profile(Vendor vendor, int port) {
    Profile profile;
    profile.id = UUID::random();
    profile.name = std::string(displayName(vendor)) + " lab";
    profile.vendor = vendor;
    profile.server = "https://" + gateway().serverAddress() + ":" + std::to_string(port);
    profile.username = gateway().user();
    // The fake GlobalProtect gateway signs in at /gateway, which the profile's choice names.
    if (vendor == Vendor::globalProtect)
      profile.globalProtect = GlobalProtectOptions{GlobalProtectOptions::ConnectTarget::gateway, std::nullopt};
    if (vendor == Vendor::fortinet)
      profile.fortinet =
          FortinetOptions{FortinetOptions::Connection::sslVPN, std::nullopt, FortinetOptions::SignIn::password};
    lab_->profiles.put(profile);
    return profile;
  }

  std::optional<CoordinatorLab> lab_;
};

TEST_F(CoordinatorOpenConnectLab, SignsInToTheFakeGatewaysWhichRefuseTheTunnelAsAStaleCookie) {
  const struct {
    const char* name;
    Vendor vendor;
    int port;
  } cases[] = {
      {"GlobalProtect", Vendor::globalProtect, lab::SharedOcservPeer::globalProtectPort},
      {"Fortinet", Vendor::fortinet, lab::SharedOcservPeer::fortinetPort},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Profile signingIn = profile(c.vendor, c.port);
    C& coordinator = lab_->coordinator();
    lab_->phases.clear();
    lab_->window.asked.clear();
    const auto startsBefore = lab_->tunnelHelper().starts.size();

    coordinator.connect(signingIn);
    ASSERT_TRUE(lab_->until([&] { return std::holds_alternative<C::Failed>(coordinator.phase()); })) << lab_->describe();
    // Signed in: the certificate accepted, the password typed, and the start sent once.
    ASSERT_FALSE(lab_->window.asked.empty());
    EXPECT_EQ(lab_->window.asked[0].kind(), AuthChallenge::Kind::serverTrust);
    ASSERT_EQ(lab_->tunnelHelper().starts.size(), startsBefore + 1);
    EXPECT_TRUE(std::holds_alternative<AuthResult>(lab_->tunnelHelper().starts.back().credentials));
    const auto stored = lab_->profiles.profile(signingIn.id);
    ASSERT_TRUE(stored && stored->advanced);
    ASSERT_EQ(stored->advanced->trustedServers.size(), 1u);
    EXPECT_EQ(stored->advanced->trustedServers[0].pin.rawValue(), gateway().serverPin());

    // The gateway refuses the session at the tunnel's configuration.
    const ConnectionError& error = std::get<C::Failed>(coordinator.phase()).error;
    EXPECT_EQ(error.code, ConnectionError::Code::sessionRejected) << rawValue(error.code) << " "
                                                                  << error.detail.value_or("");
    EXPECT_EQ(error.stage, ConnectionStage::config);
    EXPECT_FALSE(coordinator.tunnel());
    EXPECT_FALSE(coordinator.connectedSince());
    EXPECT_EQ(phaseKinds(lab_->phases), (std::vector<std::string>{"signingIn", "connecting", "failed"}));
    EXPECT_TRUE(lab_->wasRecorded("failed at config: " + error.detail.value_or("session_rejected")));

    coordinator.dismissFailure();
    EXPECT_TRUE(coordinator.isIdle());
  }
  lab_->endCoordinator();
  std::vector<std::string> counts;
  for (const auto& event : lab_->usage->state().events)
    counts.push_back(std::string(rawValue(event.kind)) + " " + event.vendor + " " + event.stage.value_or("-") + " " +
                     event.code.value_or("-"));
  EXPECT_EQ(counts, (std::vector<std::string>{"failed globalprotect config session_rejected",
                                              "failed fortinet config session_rejected"}));
}

}  // namespace
}  // namespace tovik::testing
