// Our pinned vpnc-script sets up the tunnel's interface and routes and never
// touches the resolver: DNS is the helper's alone. Run as libopenconnect runs
// it, with the tunnel's DNS servers and domain in its environment, inside a
// lab namespace whose /etc/resolv.conf is the namespace's own; Debian's
// script, run the same way, shows that the test sees a change when there is
// one.
#include <gtest/gtest.h>

#include <filesystem>

#include "tests/lab/Lab.hpp"

namespace tovik::testing {
namespace {

namespace fs = std::filesystem;

const char* kResolvConf = "nameserver 10.231.0.1\nsearch lab-outside.test\n";

struct ScriptCase {
  const char* name;
  std::string script;
  bool writesResolvConf;
};

void PrintTo(const ScriptCase& c, std::ostream* out) { *out << c.name; }

class VpncScriptTest : public ::testing::TestWithParam<ScriptCase> {};

TEST_P(VpncScriptTest, ConnectAndDisconnectWithTheTunnelsDNS) {
  const ScriptCase& c = GetParam();
  if (auto why = lab::Lab::unavailableReason({c.script, "/dev/net/tun"}); !why.empty()) GTEST_SKIP() << why;
  lab::Lab lab;
  auto& client = lab.addNamespace("client", kResolvConf);
  auto& server = lab.addNamespace("server");
  lab.join(client, "10.231.0.2/24", server, "10.231.0.1/24");
  lab.ip(client, {"tuntap", "add", "dev", "tun7", "mode", "tun"});
  fs::create_directory(lab.folder() / "run");

  auto runScript = [&](const std::string& reason) {
    std::vector<std::string> environment = lab::baseEnvironment();
    for (const char* variable :
         {"TUNDEV=tun7", "VPNGATEWAY=10.231.0.1", "VPNPID=4242", "INTERNAL_IP4_ADDRESS=10.232.0.9",
          "INTERNAL_IP4_NETMASK=255.255.255.0", "INTERNAL_IP4_DNS=10.232.0.53", "INTERNAL_IP6_DNS=fd00:232::53",
          "CISCO_DEF_DOMAIN=lab.test", "CISCO_SPLIT_DNS=corp.lab.test", "CISCO_SPLIT_INC=1",
          "CISCO_SPLIT_INC_0_ADDR=10.233.0.0", "CISCO_SPLIT_INC_0_MASK=255.255.0.0", "CISCO_SPLIT_INC_0_MASKLEN=16"})
      environment.emplace_back(variable);
    environment.push_back("reason=" + reason);
    // One /run for both calls, where the script keeps what it must undo.
    return lab.run(
        client,
        lab::Program{
            .argv = {c.script}, .environment = environment, .privateRun = true, .runFolder = lab.folder() / "run"});
  };

  lab::Result connected = runScript("connect");
  ASSERT_EQ(connected.status, 0) << connected.output;
  std::string routes = lab.mustRun(client, {.argv = {"ip", "route", "show"}});
  EXPECT_NE(routes.find("10.233.0.0/16 dev tun7"), std::string::npos) << routes;
  std::string during = lab::readFile(client.resolvConf());
  EXPECT_EQ(during != kResolvConf, c.writesResolvConf) << during;

  lab::Result disconnected = runScript("disconnect");
  ASSERT_EQ(disconnected.status, 0) << disconnected.output;
  EXPECT_EQ(lab::readFile(client.resolvConf()), kResolvConf);
}

INSTANTIATE_TEST_SUITE_P(Scripts, VpncScriptTest,
                         ::testing::Values(ScriptCase{"Pinned", std::string(TOVIK_SOURCE_DIR) + "/share/vpnc-script",
                                                      false},
                                           ScriptCase{"Debian", "/usr/share/vpnc-scripts/vpnc-script", true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tovik::testing
