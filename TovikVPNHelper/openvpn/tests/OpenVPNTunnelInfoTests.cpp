// The tunnel information from openvpn's environment and dns.json, and the
// command line it is started with.
#include "TovikVPNHelper/openvpn/OpenVPNTunnelInfo.hpp"

#include <gtest/gtest.h>

#include "TovikVPNHelper/openvpn/OpenVPNCommandLine.hpp"

namespace tovik::OpenVPN {
namespace {

using Environment = std::map<std::string, std::string>;

// What openvpn 2.6.14 sent after ">UPDOWN:UP" in a real run (trimmed of the
// certificate entries), the server pushing a route, DNS and IPv6.
const Environment kRealEnvironment = {
    {"redirect_gateway", "0"},        {"script_type", "up"},
    {"dev_type", "tun"},              {"dev", "tun0"},
    {"tun_mtu", "1500"},              {"script_context", "init"},
    {"route_gateway_1", "10.8.0.1"},  {"route_netmask_1", "255.255.0.0"},
    {"route_network_1", "10.99.0.0"}, {"route_vpn_gateway", "10.8.0.1"},
    {"ifconfig_ipv6_remote", "fd00:8::1"}, {"ifconfig_ipv6_netbits", "64"},
    {"ifconfig_ipv6_local", "fd00:8::1000"}, {"ifconfig_netmask", "255.255.255.0"},
    {"ifconfig_local", "10.8.0.2"},   {"foreign_option_1", "dhcp-option DNS 10.8.0.53"},
};

DNSFile dnsFile(std::string dev = "tun0") {
  return {1, std::move(dev), {"corp.example"}, {{{{"10.8.0.53", std::nullopt}}, {}, std::nullopt, std::nullopt}}};
}

TEST(TunnelInfoTest, ARealRunGivesAddressesRouteMTUAndTheHooksDNS) {
  auto info = tunnelInfo(kRealEnvironment, dnsFile());
  ASSERT_TRUE(info);
  EXPECT_EQ(*info, (TunnelInfo{.ifname = "tun0",
                               .ipv4 = TunnelInfo::IPv4{"10.8.0.2", "255.255.255.0"},
                               .ipv6 = TunnelInfo::IPv6{"fd00:8::1000", 64},
                               .dns = std::vector<std::string>{"10.8.0.53"},
                               .domains = std::vector<std::string>{"corp.example"},
                               .splitInclude = std::vector<std::string>{"10.99.0.0/16"},
                               .mtu = 1500}));
}

TEST(TunnelInfoTest, AFullTunnelWithoutDNSFileCarriesOnlyItsAddress) {
  Environment environment{{"dev", "tun3"}, {"ifconfig_local", "10.8.0.6"}, {"ifconfig_netmask", "255.255.255.0"},
                          {"redirect_gateway", "1"}, {"route_network_1", "10.99.0.0"},
                          {"route_netmask_1", "255.255.0.0"}};
  // The whole struct is compared, so the fields not named here must be empty as well: IPv6, DNS,
  // domains, routes and MTU.
  EXPECT_EQ(tunnelInfo(environment, std::nullopt),
            (TunnelInfo{.ifname = "tun3", .ipv4 = TunnelInfo::IPv4{"10.8.0.6", "255.255.255.0"}}));
}

TEST(TunnelInfoTest, NoneWithoutATunInterfaceOrAnAddress) {
  // The name must match as a whole: "tun" followed by digits. "tun" has none, the six digits of
  // "tun123456" are too many, and the trailing space of "tun0 " is not trimmed.
  for (const char* dev : {"utun0", "tun", "tun123456", "tap0", "eth0", "tun0 "}) {
    Environment environment{{"dev", dev}, {"ifconfig_local", "10.8.0.6"}};
    EXPECT_EQ(tunnelInfo(environment, std::nullopt), std::nullopt) << dev;
  }
  EXPECT_EQ(tunnelInfo({{"ifconfig_local", "10.8.0.6"}}, std::nullopt), std::nullopt);
  // Each address is checked by itself, and here both are malformed, so nothing is left to report.
  EXPECT_EQ(tunnelInfo({{"dev", "tun0"}, {"ifconfig_local", "10.8.0.x"}, {"ifconfig_ipv6_local", "fd00::g"}},
                       std::nullopt),
            std::nullopt);
  // The explicit length of 13 keeps the NUL and "junk" in the string. A check that stopped at the
  // NUL would see a valid 10.8.0.6.
  EXPECT_EQ(tunnelInfo({{"dev", "tun0"}, {"ifconfig_local", std::string("10.8.0.6\0junk", 13)}}, std::nullopt),
            std::nullopt);
}

// The mask has three parts instead of four. The address is still usable, so it is kept with a mask
// that covers this one host.
TEST(TunnelInfoTest, AnInvalidNetmaskKeepsTheAddressAsAHost) {
  auto info = tunnelInfo({{"dev", "tun0"}, {"ifconfig_local", "10.8.0.6"}, {"ifconfig_netmask", "255.255.0"}},
                         std::nullopt);
  ASSERT_TRUE(info && info->ipv4);
  EXPECT_EQ(info->ipv4->netmask, "255.255.255.255");
}

// What openvpn reports is the server's: a prefix or MTU no link can have is
// dropped rather than passed on.
TEST(TunnelInfoTest, PrefixLengthAndMTUOutOfRangeAreDropped) {
  struct Case {
    const char* netbits;
    std::optional<std::int64_t> prefix;
    const char* mtu;
    std::optional<std::int64_t> kept;
  };
  // Both columns of a row go through one call. Prefixes from 0 to 128 and MTUs from 68 to 65535
  // are kept, with the values just outside dropped. A leading plus sign is accepted, and
  // 9999999999999999999 does not fit a 64-bit signed integer, so it is dropped instead of
  // wrapping.
  const Case cases[] = {{"128", 128, "65535", 65535}, {"0", 0, "68", 68},        {"129", {}, "65536", {}},
                        {"-1", {}, "67", {}},         {"+64", 64, "+1400", 1400}, {"9999999999999999999", {}, "x", {}}};
  for (const auto& c : cases) {
    auto info = tunnelInfo({{"dev", "tun0"}, {"ifconfig_ipv6_local", "fd00::2"}, {"ifconfig_ipv6_netbits", c.netbits},
                            {"tun_mtu", c.mtu}},
                           std::nullopt);
    // A bad prefix length costs only the prefix: the IPv6 address itself must still be there.
    ASSERT_TRUE(info && info->ipv6) << c.netbits;
    EXPECT_EQ(info->ipv6->prefixLength, c.prefix) << c.netbits;
    EXPECT_EQ(info->mtu, c.kept) << c.mtu;
  }
}

// Route 2 has a bad address and route 4 has no netmask, so both are skipped and the numbering goes
// on. There is no route 6, which ends the list, so the valid route 7 is never reached.
TEST(TunnelInfoTest, RoutesSkipUnusableEntriesAndStopAtTheFirstGap) {
  Environment environment{{"dev", "tun0"},
                          {"ifconfig_local", "10.8.0.6"},
                          {"route_network_1", "10.99.0.0"},
                          {"route_netmask_1", "255.255.0.0"},
                          {"route_network_2", "not-an-address"},
                          {"route_netmask_2", "255.255.0.0"},
                          {"route_network_3", "172.16.0.0"},
                          {"route_netmask_3", "255.240.0.0"},
                          {"route_network_4", "192.168.0.0"},
                          {"route_network_5", "192.168.5.0"},
                          {"route_netmask_5", "255.255.255.0"},
                          {"route_network_7", "192.168.7.0"},
                          {"route_netmask_7", "255.255.255.0"}};
  auto info = tunnelInfo(environment, std::nullopt);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->splitInclude, (std::vector<std::string>{"10.99.0.0/16", "172.16.0.0/12", "192.168.5.0/24"}));
  // "2" counts as a full tunnel just as "1" does. The same routes now give no list at all, which
  // differs from an empty one.
  environment["redirect_gateway"] = "2";
  EXPECT_EQ(tunnelInfo(environment, std::nullopt)->splitInclude, std::nullopt);
}

TEST(TunnelInfoTest, DNSOnlyFromAFileOfTheSameInterface) {
  EXPECT_EQ(tunnelInfo(kRealEnvironment, dnsFile("tun1"))->dns, std::nullopt);
  EXPECT_EQ(tunnelInfo(kRealEnvironment, dnsFile("tun0"))->dns, std::vector<std::string>{"10.8.0.53"});
}

TEST(ChooseDNSTest, TakesTheFirstPlainServerOnPort53) {
  using Server = DNSFile::Server;
  // The first three each fail one condition: transport DoT, DNSSEC "yes", port 5353. The fourth
  // passes, since "optional" and "plain" are accepted and a missing port counts as 53. The fifth
  // would pass too, but comes later.
  std::vector<Server> servers = {
      {{{"10.0.0.1", {}}}, {"tls.example"}, {}, "DoT"},
      {{{"10.0.0.2", {}}}, {"sec.example"}, "yes", {}},
      {{{"10.0.0.3", 5353}}, {"port.example"}, {}, {}},
      {{{"10.0.0.4", {}}, {"fd00::4", 53}}, {"corp.example", "search.example", "corp.example"}, "optional", "plain"},
      {{{"10.0.0.5", {}}}, {}, {}, {}},
  };
  auto chosen = chooseDNS({"search.example", "other.example"}, servers);
  ASSERT_TRUE(chosen);
  EXPECT_EQ(chosen->first, (std::vector<std::string>{"10.0.0.4", "fd00::4"}));
  // The server's own domains come first, then the search domains, each kept at its first
  // appearance. The second corp.example and the repeated search.example therefore drop out.
  EXPECT_EQ(chosen->second, (std::vector<std::string>{"corp.example", "search.example", "other.example"}));
  EXPECT_EQ(chooseDNS({}, {servers[0], servers[1], servers[2]}), std::nullopt);
}

// The unknown key "extra" does not make the file fail.
TEST(DNSFileTest, ReadsTheHooksFileAndRefusesAnIncompleteOne) {
  // A real dns.json of the hook.
  auto file = parseDNSFile(
      R"({"v":1,"dev":"tun0","search_domains":["one.example"],"servers":[)"
      R"({"addresses":[{"address":"10.8.0.54"},{"address":"fd00::54","port":5353}],)"
      R"("resolve_domains":["internal.example"],"dnssec":"optional","transport":"DoT","extra":1}]})");
  ASSERT_TRUE(file);
  EXPECT_EQ(file->dev, "tun0");
  ASSERT_EQ(file->servers.size(), 1u);
  EXPECT_EQ(file->servers[0].addresses[1], (DNSFile::Server::Address{"fd00::54", 5353}));
  // Parsing keeps a DoT server as it stands. Passing over it is left to chooseDNS.
  EXPECT_EQ(file->servers[0].transport, "DoT");
  // In order: empty text, cut-off JSON, no version, no search_domains, a number as dev, and a
  // server with an empty address list and no resolve_domains. Each refuses the whole file.
  for (const char* text : {"", "{", R"({"dev":"tun0","search_domains":[],"servers":[]})",
                           R"({"v":1,"dev":"tun0","servers":[]})", R"({"v":1,"dev":7,"search_domains":[],"servers":[]})",
                           R"({"v":1,"dev":"tun0","search_domains":[],"servers":[{"addresses":[]}]})"})
    EXPECT_EQ(parseDNSFile(text), std::nullopt) << text;
}

TEST(PrefixLengthTest, OnlyContiguousMasks) {
  EXPECT_EQ(prefixLength("255.255.255.255"), 32);
  EXPECT_EQ(prefixLength("255.255.0.0"), 16);
  EXPECT_EQ(prefixLength("255.240.0.0"), 12);
  EXPECT_EQ(prefixLength("0.0.0.0"), 0);
  EXPECT_EQ(prefixLength("255.0.255.0"), std::nullopt);
  EXPECT_EQ(prefixLength("0.255.255.255"), std::nullopt);
  EXPECT_EQ(prefixLength("255.255"), std::nullopt);
}

TEST(CommandLineTest, TheFixedArgumentsWithTheConfigurationLast) {
  // The qualified name is needed because the new variable hides the function of the same name in
  // its own initializer. The --cd directory is not passed in; it is the directory part of the
  // socket path.
  auto arguments = OpenVPN::arguments("/run/tovikvpn-openvpn/management.sock", "/opt/tovik-vpn/libexec/tovik-ovpn-dns",
                                      "0.4.0", LogLevel::info);
  const std::vector<std::string> expected = {
      "--cd", "/run/tovikvpn-openvpn", "--dev", "tun", "--management", "/run/tovikvpn-openvpn/management.sock", "unix", "--management-client",
      "--management-hold", "--management-query-passwords", "--management-up-down", "--auth-retry", "interact",
      "--auth-nocache", "--persist-key", "--setenv", "IV_GUI_VER", "Tovik VPN 0.4.0", "--setenv", "IV_SSO", "crtext",
      "--resolv-retry", "10", "--connect-retry-max", "2", "--server-poll-timeout", "15", "--allow-compression",
      "asym", "--script-security", "2", "--up", "/opt/tovik-vpn/libexec/tovik-ovpn-dns", "--down",
      "/opt/tovik-vpn/libexec/tovik-ovpn-dns", "--machine-readable-output", "--verb", "3", "--config", "stdin"};
  EXPECT_EQ(arguments, expected);
}

TEST(CommandLineTest, VerbosityAndClientNameFollowTheArguments) {
  // Verbosity does not drop below 3 even for error and warning; debug and trace both give 4.
  const std::pair<LogLevel, std::string> levels[] = {{LogLevel::error, "3"}, {LogLevel::warning, "3"},
                                                     {LogLevel::info, "3"},  {LogLevel::debug, "4"},
                                                     {LogLevel::trace, "4"}};
  for (auto [level, verb] : levels) {
    auto arguments = OpenVPN::arguments("/m", "/h", "", level);
    auto at = std::find(arguments.begin(), arguments.end(), "--verb");
    // This must stop the test on failure, as the next line reads the element after the one found.
    ASSERT_NE(at, arguments.end());
    EXPECT_EQ(*(at + 1), verb);
    // An empty version leaves the trailing space in the client name, so the argument is still
    // present.
    EXPECT_NE(std::find(arguments.begin(), arguments.end(), "Tovik VPN "), arguments.end());
  }
}

}  // namespace
}  // namespace tovik::OpenVPN
