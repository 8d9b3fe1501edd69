// The resolved back-end against a fake systemd-resolved on a private bus: the
// exact calls a full and a split publish make, what the back-end reads back,
// and that a publish that fails half-way leaves nothing behind.
#include "platform/network/ResolvedDNS.hpp"

#include <gtest/gtest.h>

#include "platform/network/NetworkError.hpp"
#include "platform/network/Rtnetlink.hpp"
#include "tests/support/FakeResolved.hpp"

namespace tovik {
namespace {

using Calls = std::vector<std::string>;

// The loopback link is index 1 in every network namespace; the tests publish
// on it because it always exists (nothing reaches the real link: the fake only
// keeps its settings).
constexpr const char* kLink = "lo";

// Each test calls start() itself, because the seeded state and the failing method differ;
// backend() and registry() use the fake and so must come after it. The registry lives in the
// fake's own folder.
class ResolvedDNSTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp() keeps the test body from running, so a machine that cannot run the fake
    // reports a skip, not a failure.
    if (auto reason = FakeResolved::unavailableReason(); !reason.empty()) GTEST_SKIP() << reason;
  }

  void start(const std::string& state = "{}", const std::string& failing = "") {
    fake = std::make_unique<FakeResolved>(state, failing);
  }

  // Another object over the same folder at each call, so the tests see entries through a different
  // object from the one the back-end holds.
  DNSRegistry registry() const { return DNSRegistry(fake->folder() / "run/dns"); }

  ResolvedDNS backend() const {
    auto bus = ResolvedBus::connect(fake->address());
    // Throws because the ASSERT macros cannot be used in a function that returns a value.
    if (!bus) throw std::runtime_error("no bus at " + fake->address());
    return ResolvedDNS(std::move(*bus), registry(), [] { return Rtnetlink().links(); });
  }

  std::unique_ptr<FakeResolved> fake;
};

TEST_F(ResolvedDNSTest, AFullTunnelAnswersEveryNameNoOtherLinkClaims) {
  start();
  auto dns = backend();
  EXPECT_TRUE(dns.routesDomains());
  // The third field holds search domains and the fourth match domains. A full tunnel has no match
  // domains here and gets the root "." as route-only, which is what sends it the names no other
  // link claims.
  dns.publish(LinkDNS{kLink, {"10.8.0.53", "fd00::53"}, {"corp.example"}, {}, true});
  EXPECT_EQ(fake->calls(),
            (Calls{R"({"ifindex":1,"method":"SetLinkDNS","servers":["10.8.0.53","fd00::53"]})",
                   R"({"domains":[["corp.example",false],[".",true]],"ifindex":1,"method":"SetLinkDomains"})",
                   R"({"enable":true,"ifindex":1,"method":"SetLinkDefaultRoute"})"}));
  EXPECT_EQ(dns.primaryLink(), kLink);
  EXPECT_EQ(dns.primaryServers(),
            (std::pair<std::string, std::vector<std::string>>{kLink, {"10.8.0.53", "fd00::53"}}));
  EXPECT_EQ(dns.resolvingServers(), (std::vector<std::string>{"10.8.0.53", "fd00::53"}));
  const auto entry = registry().find(kLink);
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->backend, DNSBackendKind::resolved);

  // Empties the record so that the next comparison sees the removal alone.
  fake->clearCalls();
  dns.remove(*entry);
  // One RevertLink takes back all three settings, so no separate calls to clear them are expected.
  EXPECT_EQ(fake->calls(), (Calls{R"({"ifindex":1,"method":"RevertLink"})"}));
  EXPECT_TRUE(registry().entries().empty());
  EXPECT_EQ(dns.primaryLink(), std::nullopt);
}

TEST_F(ResolvedDNSTest, ASplitTunnelGetsOnlyItsDomains) {
  start();
  auto dns = backend();
  // Both domains are search and match domains at once, and each is sent a single time, as a search
  // domain (false).
  dns.publish(LinkDNS{kLink, {"10.8.0.53"}, {"corp.example", "lab.example"}, {"corp.example", "lab.example"}, false});
  EXPECT_EQ(fake->calls(),
            (Calls{R"({"ifindex":1,"method":"SetLinkDNS","servers":["10.8.0.53"]})",
                   R"({"domains":[["corp.example",false],["lab.example",false]],"ifindex":1,"method":"SetLinkDomains"})",
                   R"({"enable":false,"ifindex":1,"method":"SetLinkDefaultRoute"})"}));
  // Without the root domain no link answers every name, so there is neither a primary link nor a
  // server for all names.
  EXPECT_EQ(dns.primaryLink(), std::nullopt);
  EXPECT_TRUE(dns.resolvingServers().empty());
}

TEST_F(ResolvedDNSTest, MatchDomainsThatAreNoSearchDomainsAreRouteOnly) {
  // linkDomains() is called without a back-end, so no fake is started. a.example is in both lists
  // and stays a search domain; b.example is only matched and becomes route-only.
  EXPECT_EQ(ResolvedDNS::linkDomains(LinkDNS{kLink, {}, {"a.example"}, {"a.example", "b.example"}, false}),
            (std::vector<std::pair<std::string, bool>>{{"a.example", false}, {"b.example", true}}));
}

TEST_F(ResolvedDNSTest, ReadsServersOfEveryLinkAndWhichAnswerEveryName) {
  // Link 1 has servers and the default route but no "~."; the global servers
  // come from resolved.conf.
  start(R"({"global": ["192.0.2.53"], "links": {"1": {"dns": ["192.168.1.1"], "defaultRoute": true}}})");
  auto dns = backend();
  const auto servers = dns.configuredServers();
  EXPECT_EQ(servers.at(kLink), std::vector<std::string>{"192.168.1.1"});
  // Links without servers must have an entry too, not just the seeded one.
  for (const auto& [index, name] : Rtnetlink().links()) EXPECT_TRUE(servers.count(name)) << name;
  // The default-route flag alone does not make a link primary; that takes the root domain. Its
  // servers still count among the resolving ones, after the global ones.
  EXPECT_EQ(dns.primaryLink(), std::nullopt);
  EXPECT_EQ(dns.resolvingServers(), (std::vector<std::string>{"192.0.2.53", "192.168.1.1"}));
  EXPECT_EQ(dns.primaryServers(), std::nullopt);

  dns.setServers(kLink, {"192.168.1.7"});
  // Changing servers must leave the domains and the default route alone, hence exactly one call.
  EXPECT_EQ(fake->calls(), (Calls{R"({"ifindex":1,"method":"SetLinkDNS","servers":["192.168.1.7"]})"}));
}

TEST_F(ResolvedDNSTest, APublishThatFailsHalfWayIsRevertedAndForgotten) {
  // The second of the three publish calls fails, so one setting is already in place when the error
  // comes.
  start("{}", "SetLinkDomains");
  auto dns = backend();
  try {
    dns.publish(LinkDNS{kLink, {"10.8.0.53"}, {}, {}, true});
    FAIL() << "a failed publish was reported as done";
  } catch (const NetworkError& e) {
    // std::get throws on another kind of error, which this handler does not catch, so the wrong
    // kind fails the test as well.
    EXPECT_EQ(std::get<NetworkError::Preferences>(e.error()).step, "save");
    EXPECT_STREQ(e.what(), "the network configuration could not be changed (save): resolved refused the domains: "
                           "injected failure");
  }
  // The fake records a call before refusing it, so the failed SetLinkDomains is listed.
  // SetLinkDefaultRoute is not tried, and the revert follows at once.
  EXPECT_EQ(fake->calls(), (Calls{R"({"ifindex":1,"method":"SetLinkDNS","servers":["10.8.0.53"]})",
                                  R"({"domains":[[".",true]],"ifindex":1,"method":"SetLinkDomains"})",
                                  R"({"ifindex":1,"method":"RevertLink"})"}));
  EXPECT_TRUE(registry().entries().empty());
}

TEST_F(ResolvedDNSTest, ALinkThatIsGoneIsOnlyForgotten) {
  start();
  // The entry is put in directly, as publishing needs a link that exists. It stands for a tunnel
  // whose link went away before its settings were removed.
  registry().put(RegistryEntry{LinkDNS{"tun97", {"10.8.0.53"}, {}, {}, true}, DNSBackendKind::resolved});
  auto dns = backend();
  dns.remove(*registry().find("tun97"));
  EXPECT_TRUE(fake->calls().empty());
  EXPECT_TRUE(registry().entries().empty());
  // Removing from a missing link succeeds quietly, but setting servers on one has to fail.
  try {
    dns.setServers("tun97", {"10.8.0.53"});
    FAIL() << "servers set on a link that does not exist";
  } catch (const NetworkError& e) {
    EXPECT_EQ(std::get<NetworkError::Preferences>(e.error()).step, "find service");
  }
}

TEST(ResolvedBus, NoBusIsNoConnection) {
  EXPECT_FALSE(ResolvedBus::connect("unix:path=/nonexistent/tovik-bus"));
}

}  // namespace
}  // namespace tovik
