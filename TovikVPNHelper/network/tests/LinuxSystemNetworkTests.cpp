// LinuxSystemNetwork over temporary files and a fake systemd-resolved: which
// DNS back-end is in force, and that hostile values are refused before
// anything is written to resolv.conf, the registry or the bus.
#include "TovikVPNHelper/network/LinuxSystemNetwork.hpp"

#include "TovikVPNHelper/network/NetworkStateGuard.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "platform/network/DNSBackend.hpp"
#include "platform/network/DNSRegistry.hpp"
#include "tests/support/FakeResolved.hpp"
#include "tests/support/TempDir.hpp"

namespace tovik {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;

// The comment, option and search lines are there to show that a change of servers leaves them as
// they were.
const std::string kHostFile = "# host\noptions edns0\nsearch lan\nnameserver 192.168.1.1\n";
// Names the local stub address of systemd-resolved, as resolv.conf does where resolved answers the
// resolver.
const std::string kStubFile = "nameserver 127.0.0.53\noptions edns0 trust-ad\nsearch .\n";

// Reads the bytes unchanged, so that comparisons are exact. A file that cannot be opened gives an
// empty string.
std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Gives each test a folder of its own for resolv.conf and the registry, so the host's files are
// not used.
class LinuxSystemNetworkTest : public ::testing::Test {
 protected:
  void writeConf(const std::string& text) { std::ofstream(conf(), std::ios::binary) << text; }
  fs::path conf() const { return dir.path() / "etc/resolv.conf"; }
  // The default bus address leads to no socket, which is how a machine without systemd-resolved
  // looks.
  LinuxSystemNetwork::Settings settings(const std::string& bus = "unix:path=/nonexistent/bus") const {
    return {conf(), dir.path() / "run/dns", bus};
  }
  std::vector<RegistryEntry> registered() const { return DNSRegistry(dir.path() / "run/dns").entries(); }

  // Only etc is made here. The registry folder is left out on purpose: a test below checks that
  // refused values do not create it.
  void SetUp() override { fs::create_directories(dir.path() / "etc"); }

  TempDir dir{"tovik-sysnet"};
};

// One network object is kept while the file changes under it, so the back-end must be chosen anew
// at each question and not once in the constructor.
TEST_F(LinuxSystemNetworkTest, TheFileIsInForceUnlessResolvedRunsAndResolvConfLeadsToIt) {
  writeConf(kStubFile);
  // The stub's address in the file is not enough when nothing answers on the bus.
  EXPECT_EQ(LinuxSystemNetwork(settings()).dnsBackend()->kind(), DNSBackendKind::resolvConf);  // no bus
  // The check above needs no bus, so it still runs where the fake is unavailable.
  if (auto reason = FakeResolved::unavailableReason(); !reason.empty()) GTEST_SKIP() << reason;
  FakeResolved fake;
  LinuxSystemNetwork network(settings(fake.address()));
  EXPECT_EQ(network.dnsBackend()->kind(), DNSBackendKind::resolved);
  EXPECT_TRUE(network.routesMatchDomains());

  writeConf(kHostFile);  // resolved runs, but the resolver does not ask it
  EXPECT_EQ(network.dnsBackend()->kind(), DNSBackendKind::resolvConf);
  EXPECT_FALSE(network.routesMatchDomains());

  fs::create_directories(dir.path() / "run/systemd/resolve");
  // The server named here is an ordinary one, so only the place the link leads to can show that
  // resolved is in force.
  std::ofstream(dir.path() / "run/systemd/resolve/resolv.conf") << "nameserver 192.168.1.1\n";
  // The plain file has to go first, because a symlink cannot be made over an existing path.
  fs::remove(conf());
  // The target is relative to etc, the link's own folder, so it stays within the temporary folder.
  fs::create_symlink("../run/systemd/resolve/resolv.conf", conf());
  EXPECT_EQ(network.dnsBackend()->kind(), DNSBackendKind::resolved);
}

// All six links are registered alike and out of order. The answer must leave out eth0, which has
// no tunnel prefix, and come back sorted. Each check builds a new network, so the list has to come
// from the registry folder and not from memory.
TEST_F(LinuxSystemNetworkTest, TunnelServiceInterfacesAreTheRegisteredTunnels) {
  DNSRegistry registry(dir.path() / "run/dns");
  for (const char* link : {"tun0", "eth0", "tap3", "ppp0", "utun2", "ipsec0"})
    registry.put(RegistryEntry{LinkDNS{link, {"10.8.0.53"}, {}, {}, true}, DNSBackendKind::resolved});
  EXPECT_EQ(LinuxSystemNetwork(settings()).tunnelServiceInterfaces(),
            (std::vector<std::string>{"ipsec0", "ppp0", "tap3", "tun0", "utun2"}));
  EXPECT_TRUE(isTunnelInterface("tap0"));
  EXPECT_FALSE(isTunnelInterface("eth0"));

  // With resolved gone as well, the entry of a vanished link is only forgotten.
  LinuxSystemNetwork(settings()).removeServiceEntries("tun0");
  EXPECT_EQ(LinuxSystemNetwork(settings()).tunnelServiceInterfaces(),
            (std::vector<std::string>{"ipsec0", "ppp0", "tap3", "utun2"}));
}

TEST_F(LinuxSystemNetworkTest, LookupsOfLinksAndRoutesSendNothingForBadValues) {
  LinuxSystemNetwork network(settings());
  EXPECT_TRUE(network.interfaceExists("lo"));
  EXPECT_FALSE(network.interfaceExists("tovik-none0"));
  // A name that was trimmed before the lookup would wrongly find lo here.
  EXPECT_FALSE(network.interfaceExists("lo\n"));
  EXPECT_EQ(network.interfaceForDestination("127.0.0.1"), "lo");
  // The s suffix keeps the NUL and what follows it in the string. As a plain literal, the second
  // value would end at the NUL and be a good address.
  for (const std::string& bad : {"127.0.0.1\n"s, "127.0.0.1\0x"s, "localhost"s, "127.0.0.0/8"s, ""s})
    EXPECT_EQ(network.interfaceForDestination(bad), std::nullopt) << bad;
}

// The entry is published through the file, and resolved is in force by the time it is removed. The
// registry's record of the back-end has to decide, or resolved would be told about a link it never
// heard of.
TEST_F(LinuxSystemNetworkTest, ALinkIsTakenOutWhereItWasPublishedWhateverIsInForceNow) {
  writeConf(kHostFile);
  if (auto reason = FakeResolved::unavailableReason(); !reason.empty()) GTEST_SKIP() << reason;
  FakeResolved fake;
  LinuxSystemNetwork network(settings(fake.address()));
  network.publish(TunnelServiceEntry{"tun0", "10.8.0.2", std::nullopt, true, {"10.8.0.53"}, {}, {}});
  // The tunnel's server goes ahead of the host's own, which stays as the second choice, and the
  // other lines keep their places.
  EXPECT_EQ(readFile(conf()), "# host\noptions edns0\nsearch lan\nnameserver 10.8.0.53\nnameserver 192.168.1.1\n");

  // resolved takes over resolv.conf while the entry is still recorded.
  fs::create_directories(dir.path() / "run/systemd/resolve");
  std::ofstream(dir.path() / "run/systemd/resolve/stub-resolv.conf") << kStubFile;
  fs::remove(conf());
  fs::create_symlink("../run/systemd/resolve/stub-resolv.conf", conf());
  // The rest proves nothing unless the back-end has really changed, so the test stops here if it
  // has not.
  ASSERT_EQ(network.dnsBackend()->kind(), DNSBackendKind::resolved);
  EXPECT_EQ(network.tunnelServiceInterfaces(), std::vector<std::string>{"tun0"});
  network.removeServiceEntries("tun0");
  // The read follows the link, so this shows that resolved's own file was not edited.
  EXPECT_EQ(readFile(conf()), kStubFile);
  EXPECT_TRUE(fake.calls().empty());
  EXPECT_TRUE(registered().empty());
}

// An engine that wrote its own servers into resolv.conf and died before it
// put the file back leaves servers that answer no more.
TEST_F(LinuxSystemNetworkTest, ResolvConfLeftWithOnlyTheTunnelsServersGetsItsOwnBack) {
  // The servers stand in the other order than in the tunnel's information. The exact comparison
  // late in restore would take them for someone else's, so the step for the primary service has to
  // put the saved server back.
  writeConf("# written by the engine\noptions edns0\nnameserver 10.8.0.54\nnameserver 10.8.0.53\n");
  LinuxSystemNetwork network(settings());
  NetworkStateGuard guard(network);
  TunnelInfo info;
  info.ifname = "tun0";
  info.dns = std::vector<std::string>{"10.8.0.53", "10.8.0.54"};
  // No gateway is saved, so the snapshot gives restore no default route to add.
  const NetworkSnapshot snapshot{{{"resolv.conf", {"192.168.1.1"}}}};
  EXPECT_EQ(guard.restore(snapshot, info), std::vector<std::string>{"restored the DNS servers of service resolv.conf"});
  EXPECT_EQ(readFile(conf()), "# written by the engine\noptions edns0\nnameserver 192.168.1.1\n");
  // The saved servers are in place by now, so a second restore changes nothing and has nothing to
  // say.
  EXPECT_TRUE(guard.restore(snapshot, info).empty());
}

struct Hostile {
  const char* name;
  TunnelServiceEntry entry;
};

// Each hostile entry is this one with a single field changed, so that field alone can be the
// reason for a refusal. The file test publishes it unchanged at its end to show that it is
// accepted.
TunnelServiceEntry good() { return {"tun0", "10.8.0.2", "255.255.255.0", true, {"10.8.0.53"}, {"corp.example"}, {}}; }

// Several values would do harm if written as they are: the first server holds a line feed and
// would add a nameserver line of its own. The long interface name has 19 characters where Linux
// allows 15, and the 254 letters exceed the DNS limits for a label and for a whole name.
std::vector<Hostile> hostileEntries() {
  auto with = [](auto change) {
    auto e = good();
    change(e);
    return e;
  };
  return {
      {"server with a line feed", with([](auto& e) { e.dnsServers = {"10.8.0.53\nnameserver 6.6.6.6"}; })},
      {"server with a NUL", with([](auto& e) { e.dnsServers = {"10.8.0.53\0evil"s}; })},
      {"server that is a name", with([](auto& e) { e.dnsServers = {"dns.evil.example"}; })},
      {"second server bad", with([](auto& e) { e.dnsServers = {"10.8.0.53", "10.8.0.300"}; })},
      {"domain with a line feed", with([](auto& e) { e.searchDomains = {"corp.example\nnameserver 6.6.6.6"}; })},
      {"domain with a space", with([](auto& e) { e.searchDomains = {"corp.example options debug"}; })},
      {"domain with a NUL", with([](auto& e) { e.searchDomains = {"corp.example\0x"s}; })},
      {"domain in routing form", with([](auto& e) { e.searchDomains = {"~."}; })},
      {"match domain bad", with([](auto& e) { e.matchDomains = {"a..b"}; })},
      {"over-long domain", with([](auto& e) { e.searchDomains = {std::string(254, 'a')}; })},
      {"interface with a path", with([](auto& e) { e.interface = "../../etc/passwd"; })},
      {"interface dot dot", with([](auto& e) { e.interface = ".."; })},
      {"over-long interface", with([](auto& e) { e.interface = "tun0123456789abcdef"; })},
      {"interface with a line feed", with([](auto& e) { e.interface = "tun0\n"; })},
      {"interface with a NUL", with([](auto& e) { e.interface = "tun0\0x"s; })},
  };
}

// Each refused with NetworkError::Refused: no byte of resolv.conf changes, the
// registry stays empty and the bus hears nothing.
void expectRefusedWithNothingWritten(LinuxSystemNetwork& network, const fs::path& conf, const std::string& before,
                                     const std::function<std::vector<RegistryEntry>()>& registered,
                                     const std::function<std::vector<std::string>()>& calls) {
  // Passes only for a NetworkError that holds Refused. An operation that returns, or fails for
  // another reason such as a missing link, counts as a failure.
  auto refused = [](const auto& operation, const std::string& name) {
    try {
      operation();
      ADD_FAILURE() << name << ": accepted";
    } catch (const NetworkError& e) {
      EXPECT_TRUE(std::holds_alternative<NetworkError::Refused>(e.error())) << name << ": " << e.what();
    }
  };
  for (const auto& c : hostileEntries()) refused([&] { network.publish(c.entry); }, c.name);
  const std::vector<std::string> badServers[] = {{"10.8.0.53\n"}, {"10.8.0.53\0x"s}, {"::1%lo"}, {"1.2.3.4 5.6.7.8"}};
  for (const auto& servers : badServers) {
    refused([&] { network.setServiceDNS("resolv.conf", servers); }, "service servers " + servers[0]);
    // "lo" is a well-formed name, so the refusal must come from the servers.
    refused([&] { network.setPersistentDNS("lo", servers); }, "persistent servers " + servers[0]);
  }
  // Sixteen characters is the first length too long for a Linux interface name.
  for (const std::string& name : {"../dns"s, "tun0\n"s, "a/b"s, std::string(16, 't')}) {
    refused([&] { network.removeServiceEntries(name); }, "remove " + name);
    // Here the server is good and only the name is bad.
    refused([&] { network.setServiceDNS(name, {"10.8.0.53"}); }, "service " + name);
  }
  // Checked once after all the attempts, so a write by any one of them shows.
  EXPECT_EQ(readFile(conf), before);
  EXPECT_TRUE(registered().empty());
  EXPECT_TRUE(calls().empty());
}

TEST_F(LinuxSystemNetworkTest, HostileValuesAreRefusedWithNothingWrittenToTheFile) {
  writeConf(kHostFile);
  LinuxSystemNetwork network(settings());
  ASSERT_EQ(network.dnsBackend()->kind(), DNSBackendKind::resolvConf);
  expectRefusedWithNothingWritten(
      network, conf(), kHostFile, [&] { return registered(); }, [] { return std::vector<std::string>{}; });
  // Not even an empty registry folder may be left behind.
  EXPECT_FALSE(fs::exists(dir.path() / "run/dns"));
  network.publish(good());  // and the good entry goes in
  EXPECT_NE(readFile(conf()), kHostFile);
}

TEST_F(LinuxSystemNetworkTest, HostileValuesAreRefusedWithNothingSaidToResolved) {
  if (auto reason = FakeResolved::unavailableReason(); !reason.empty()) GTEST_SKIP() << reason;
  writeConf(kStubFile);
  FakeResolved fake;
  LinuxSystemNetwork network(settings(fake.address()));
  ASSERT_EQ(network.dnsBackend()->kind(), DNSBackendKind::resolved);
  // Here the recorded calls of the fake are checked as well, which the file test replaces with an
  // empty list.
  expectRefusedWithNothingWritten(
      network, conf(), kStubFile, [&] { return registered(); }, [&] { return fake.calls(); });
}

}  // namespace
}  // namespace tovik
