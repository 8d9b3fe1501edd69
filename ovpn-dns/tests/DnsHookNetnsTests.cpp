// The real run: openvpn 2.6 runs tovik-ovpn-dns as its --up/--down script against a real openvpn server that
// pushes DNS settings, in network namespaces made by the test.
#include "tests/lab/OpenVPNPeer.hpp"

#include <dirent.h>

#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace tovik {
namespace {

namespace fs = std::filesystem;
using lab::OpenVPNPeer;
using ::testing::HasSubstr;

struct RealRunCase {
  const char* name;
  std::vector<std::string> serverLines;
  std::string file;                   // dns.json while the tunnel is up
  std::vector<std::string> messages;  // the hook's lines in the client's output
};

// GoogleTest finds this overload by argument type, so a failure prints the case's name instead of
// its raw bytes.
void PrintTo(const RealRunCase& c, std::ostream* os) { *os << c.name; }

// In the first case the address pushed twice is written once, FD00:0:0:0:0:0:0:53 becomes fd00::53
// and "search.example." loses its dot. The NTP option gives neither an entry nor a message. In the
// second, port 5353 belongs to the bracketed address alone, and a bad resolve domain costs server
// 2 that domain but not ok.example.
const RealRunCase kRealRuns[] = {
    {"DhcpOptions",
     {
         R"(push "dhcp-option DNS 10.8.0.53")",
         R"(push "dhcp-option DNS6 FD00:0:0:0:0:0:0:53")",
         R"(push "dhcp-option DNS 10.8.0.53")",
         R"(push "dhcp-option DOMAIN corp.example")",
         R"(push "dhcp-option DOMAIN-SEARCH search.example.")",
         R"(push 'dhcp-option DOMAIN $(id)')",
         R"(push 'dhcp-option DOMAIN a"b')",
         R"(push "dhcp-option NTP 10.8.0.1")",
     },
     R"({"v":1,"dev":"tun0","search_domains":["corp.example","search.example"],"servers":[)"
     R"({"addresses":[{"address":"10.8.0.53"},{"address":"fd00::53"}],"resolve_domains":[]}]})"
     "\n",
     {"tovik-ovpn-dns: leaving out foreign_option_6, which is not a domain name\n",
      "tovik-ovpn-dns: leaving out foreign_option_7, which is not a domain name\n"}},
    {"DnsOptions",
     {
         R"(push "dns server 1 address 10.8.0.54 [FD00::54]:5353")",
         R"(push "dns server 1 resolve-domains internal.example")",
         R"(push "dns server 1 dnssec optional")",
         R"(push "dns server 1 transport DoT")",
         R"(push "dns server 2 address 10.8.0.55")",
         R"(push 'dns server 2 resolve-domains $(id) ok.example')",
         R"(push "dns search-domains one.example two.example")",
         R"(push 'dns search-domains a"b')",
         R"(push "dhcp-option DOMAIN corp.example")",
         R"(push "dhcp-option DNS 10.8.0.99")",
     },
     // openvpn drops the pushed "dhcp-option DNS" when "dns" servers are pushed, and copies the dns_* values
     // into foreign options, which the hook must not count again.
     R"({"v":1,"dev":"tun0","search_domains":["one.example","two.example","corp.example"],"servers":[)"
     R"({"addresses":[{"address":"10.8.0.54"},{"address":"fd00::54","port":5353}],)"
     R"("resolve_domains":["internal.example"],"dnssec":"optional","transport":"DoT"},)"
     R"({"addresses":[{"address":"10.8.0.55"}],"resolve_domains":["ok.example"]}]})"
     "\n",
     {"tovik-ovpn-dns: leaving out dns_search_domain_3, which is not a domain name\n",
      "tovik-ovpn-dns: leaving out dns_server_2_resolve_domain_1, which is not a domain name\n"}},
};

class DnsHookNetnsTest : public ::testing::TestWithParam<RealRunCase> {};

TEST_P(DnsHookNetnsTest, ConnectLeavesThePushedDnsAndDisconnectRemovesIt) {
  if (auto reason = OpenVPNPeer::unavailableReason(); !reason.empty()) GTEST_SKIP() << reason;
  const auto& c = GetParam();
  OpenVPNPeer net(c.serverLines);
  const std::string hook = std::string(TOVIK_BINARY_DIR) + "/libexec/tovik-ovpn-dns";
  // Level 2 is the lowest at which openvpn runs user-defined scripts. One program serves both
  // events and tells them apart by script_type.
  net.startClient({"--script-security", "2", "--up", hook, "--down", hook});

  const fs::path file = net.runFolder() / "dns.json";
  // A client that ends early also ends the wait; the file then reads as empty and the comparison
  // below fails with the log beside it.
  ASSERT_TRUE(lab::waitUntil([&] { return fs::exists(file) || !net.clientRunning(); }, std::chrono::seconds(30)))
      << net.clientLog() << net.serverLog();
  std::ifstream in(file);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, c.file) << net.clientLog();
  std::string log = net.clientLog();
  for (const auto& message : c.messages) EXPECT_THAT(log, HasSubstr(message));

  // The down script runs while the client is ending, so the file's absence means something only
  // once the client has ended.
  auto status = net.stopClient();
  ASSERT_TRUE(status.has_value()) << "the client did not end";
  EXPECT_FALSE(fs::exists(file)) << net.clientLog();
  EXPECT_FALSE(fs::exists(net.runFolder() / "dns.json.tmp"));
}

INSTANTIATE_TEST_SUITE_P(Pushes, DnsHookNetnsTest, ::testing::ValuesIn(kRealRuns),
                         [](const auto& info) { return std::string(info.param.name); });

// The lab namespaces of this process, "tovik-<pid>-...".
std::string namespacesOfThisProcess() {
  std::string found;
  const std::string mark = "tovik-" + std::to_string(::getpid()) + "-";
  // With the error code, a missing /run/netns gives an empty result instead of an exception.
  std::error_code error;
  for (const auto& entry : fs::directory_iterator("/run/netns", error))
    if (entry.path().filename().string().rfind(mark, 0) == 0) found += entry.path().filename().string() + "\n";
  return found;
}

// The lab undoes a half-made set-up itself: a server that cannot start leaves no namespace behind.
TEST(DnsHookNetnsLabTest, FailedStartLeavesNothingBehind) {
  if (auto reason = OpenVPNPeer::unavailableReason(); !reason.empty()) GTEST_SKIP() << reason;
  try {
    OpenVPNPeer net({"no-such-option"});
    ADD_FAILURE() << "the server started with an unknown option";
  } catch (const std::runtime_error& error) {
    // The option's name must be in the error, or a start that failed for another reason would
    // pass.
    EXPECT_THAT(error.what(), HasSubstr("no-such-option"));
  }
  // A constructor that throws gets no destructor call, so the lab must already have cleaned up
  // during the throw.
  EXPECT_EQ(namespacesOfThisProcess(), "");
}

}  // namespace
}  // namespace tovik
