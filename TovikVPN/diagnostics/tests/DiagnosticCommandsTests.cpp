// The pieces the diagnostics archive collects: programs run with a time
// limit, the MAC mask, the tunnel interfaces, the other VPN clients, the
// process list (first argument only), the proxy variables and the VPN
// connections of NetworkManager.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "TovikVPN/diagnostics/DiagnosticCommands.hpp"
#include "tests/support/TempDir.hpp"

namespace tovik {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(MACAddressMask, MasksAddressesThatStandAlone) {
  struct Case {
    const char* name;
    const char* text;
    const char* expected;
  };
  const Case cases[] = {
      {"after a blank", "ether 3c:22:fb:0a:1b:2c txqueuelen", "ether <mac> txqueuelen"},
      {"at a line start", "a\n3c:22:fb:0a:1b:2c up", "a\n<mac> up"},
      {"one-digit groups", "lladdr 0:1:2:a:b:c", "lladdr <mac>"},
      {"several on a line", "link/ether 02:42:ac:11:00:02 brd ff:ff:ff:ff:ff:ff", "link/ether <mac> brd <mac>"},
      {"followed by a colon", "x 3c:22:fb:0a:1b:2c:44", "x 3c:22:fb:0a:1b:2c:44"},
      {"preceded by a colon", "fe80::3c:22:fb:0a:1b:2c", "fe80::3c:22:fb:0a:1b:2c"},
      {"preceded by a word character", "id3c:22:fb:0a:1b:2c", "id3c:22:fb:0a:1b:2c"},
      {"followed by a word character", "3c:22:fb:0a:1b:2cz", "3c:22:fb:0a:1b:2cz"},
      {"five groups", "3c:22:fb:0a:1b", "3c:22:fb:0a:1b"},
      {"in parentheses", "(3c:22:fb:0a:1b:2c)", "(<mac>)"},
  };
  for (const auto& c : cases) EXPECT_EQ(maskMACAddresses(c.text), c.expected) << c.name;
}

TEST(TunnelInterfaces, KeepsTunnelLikeNamesInOrderTrimmed) {
  EXPECT_EQ(tunnelInterfaces({"lo", "eth0", "wlan0"}), std::vector<std::string>{});
  EXPECT_EQ(tunnelInterfaces({"lo", "tun0", "eth0", "ipsec0", "ppp1", "tap0", "tun7\n"}),
            (std::vector<std::string>{"tun0", "ipsec0", "ppp1", "tun7"}));
}

TEST(OtherVPNClients, ListsOtherClientsOnceLeavingOutTheHelpersEngines) {
  const std::string engines = "/var/lib/com.tovik.vpn.helper/engines/";
  const std::vector<std::string> processes = {
      "/opt/NordVPN/nordvpnd",
      "/usr/sbin/sshd",
      "/opt/NordVPN/nordvpnd",
      engines + "4f2a/openvpn",
      "/usr/sbin/openvpn",
      "/usr/bin/wireguard-go",
      "/opt/cisco/Cisco Secure Client/bin/vpnagentd",
      "kworker/0:1",
      "/Applications/FORTICLIENT/forticlient",
  };
  EXPECT_EQ(otherVPNClients(processes, engines),
            (std::vector<std::string>{"/Applications/FORTICLIENT/forticlient", "/opt/NordVPN/nordvpnd",
                                      "/opt/cisco/Cisco Secure Client/bin/vpnagentd", "/usr/bin/wireguard-go",
                                      "/usr/sbin/openvpn"}));
  EXPECT_TRUE(otherVPNClients({"/usr/sbin/sshd", "bash"}, engines).empty());
}

TEST(ProcessCommandPaths, TakesTheFirstArgumentOnlyOrTheShortName) {
  TempDir proc("fake-proc");
  auto process = [&](const std::string& pid, const std::string& cmdline, const std::string& comm) {
    fs::create_directories(proc.path() / pid);
    std::ofstream(proc.path() / pid / "cmdline", std::ios::binary) << cmdline;
    std::ofstream(proc.path() / pid / "comm", std::ios::binary) << comm;
  };
  process("12", std::string("/usr/sbin/openvpn\0--auth-user-pass\0/home/u/secret.txt\0", 52), "openvpn\n");
  process("13", "", "kthreadd\n");
  process("self", "/bin/ignored", "ignored\n");
  auto lines = processCommandPaths(proc.path());
  std::sort(lines.begin(), lines.end());
  EXPECT_EQ(lines, (std::vector<std::string>{"/usr/sbin/openvpn", "kthreadd"}));

  // On this machine: this test program is among the running processes, as it was started.
  auto running = processCommandPaths();
  EXPECT_NE(std::find(running.begin(), running.end(), std::string(program_invocation_name)), running.end());
}

TEST(RunCommand, GivesTheOutputOfAProgramRunAsArgv) {
  auto out = runCommand({"/bin/sh", "-c", "echo out; echo err >&2"});
  EXPECT_TRUE(out.launched);
  EXPECT_EQ(out.text, "out\n");
  EXPECT_EQ(runCommand({"/bin/sh", "-c", "echo out; echo err >&2"}, true).text, "out\nerr\n");
  EXPECT_EQ(runCommand({"/usr/bin/printf", "%s", "it's $HOME; `id`"}).text, "it's $HOME; `id`");
  EXPECT_EQ(runCommand({"/usr/bin/printf", "a\\377b"}).text, "a\uFFFDb");
  EXPECT_EQ(runCommand({"/bin/sh", "-c", "exit 3"}).text, "");
}

TEST(RunCommand, SaysWhenAProgramCannotBeStarted) {
  auto out = runCommand({"/nonexistent/scutil", "--dns"});
  EXPECT_FALSE(out.launched);
  EXPECT_EQ(out.text, "could not run /nonexistent/scutil: No such file or directory");
  EXPECT_EQ(runCommand({"relative/ip"}).text, "could not run relative/ip: Invalid argument");
}

TEST(RunCommand, EndsAProgramThatOverstaysKeepingWhatItWrote) {
  struct Case {
    const char* name;
    std::vector<std::string> argv;
  };
  const Case cases[] = {
      {"stops when asked", {"/bin/sh", "-c", "echo partial; exec sleep 30"}},
      {"ignores SIGTERM", {"/bin/sh", "-c", "trap '' TERM; echo partial; while :; do sleep 1; done"}},
      // A descendant in a group of its own keeps the output open after the program has gone.
      {"leaves a descendant holding the output",
       {"/usr/bin/setsid", "-f", "/bin/sh", "-c", "echo partial; exec sleep 3"}},
  };
  for (const auto& c : cases) {
    auto started = std::chrono::steady_clock::now();
    auto out = runCommand(c.argv, false, CommandLimits{300ms, 300ms});
    auto took = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(out.text, "partial\n") << c.name;
    EXPECT_LT(took, 5s) << c.name;
  }
}

TEST(SystemFiles, ReadWholeOrSayWhyNot) {
  TempDir dir("sysfile");
  std::ofstream(dir.path() / "resolv.conf") << "nameserver 10.0.0.53\n";
  EXPECT_EQ(readSystemFile(dir.path() / "resolv.conf"), "nameserver 10.0.0.53\n");
  EXPECT_EQ(readSystemFile(dir.path() / "missing"),
            "could not read " + (dir.path() / "missing").string() + ": No such file or directory");
}

TEST(ProxyVariables, ListsTheProxyVariablesWithoutTheirPasswords) {
  EXPECT_EQ(proxyVariables({"HOME=/root", "PATH=/bin"}), "no proxy variables are set\n");
  EXPECT_EQ(proxyVariables({"https_proxy=http://alice:s3cret@proxy.example:3128/", "no_proxy=localhost,.corp",
                            "http_proxy=proxy.example:8080", "ALL_PROXY=socks5://bob:pa:ss@10.0.0.1:1080",
                            "HTTP_PROXY=carol:pw@proxy:1,http://dave:pw2@other:2",
                            "HTTPS_PROXY=http://erin:pa,ss/w@rd@proxy.example:3128", "FTP_PROXY=http://frank@ftp:21"}),
            "http_proxy=proxy.example:8080\n"
            "HTTP_PROXY=carol:<redacted>@other:2\n"  // two URLs: masked from the first password to the last
            "https_proxy=http://alice:<redacted>@proxy.example:3128/\n"
            "HTTPS_PROXY=http://erin:<redacted>@proxy.example:3128\n"
            "FTP_PROXY=http://frank@ftp:21\n"
            "ALL_PROXY=socks5://bob:<redacted>@10.0.0.1:1080\n"
            "no_proxy=localhost,.corp\n");
}

TEST(VPNConnections, KeepsOnlyVPNAndWireGuardConnections) {
  EXPECT_EQ(vpnConnections(
                {"802-11-wireless:Home WiFi:wlan0\nvpn:Office:\nethernet:Wired:eth0\nwireguard:wg\\:0:wg0\n", true}),
            "vpn:Office:\nwireguard:wg\\:0:wg0\n");
  EXPECT_EQ(vpnConnections({"could not run /usr/bin/nmcli: No such file or directory", false}),
            "could not run /usr/bin/nmcli: No such file or directory");
}

}  // namespace
}  // namespace tovik
