// The network state guard's policy over a fake system network: what publish,
// verify and restore decide and say, and the snapshot they work from.
#include "TovikVPNHelper/network/NetworkStateGuard.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace tovik {
namespace {

using Servers = std::vector<std::string>;

// The system network as a handful of values; every change is logged in calls.
class FakeSystemNetwork final : public SystemNetwork {
 public:
  // Servers by service name. setPersistentDNS writes into this map, so a second restore in one
  // test sees what the first one put back.
  std::map<std::string, Servers> persistent;
  // Reading has a switch of its own because persistentDNS does not consult failing.
  bool persistentFails = false;
  std::set<std::string> registered;  // tunnel interfaces with published DNS
  // tun0 is left out, so a test that wants verify to get past its existence check must insert it.
  std::set<std::string> interfaces{"eth0"};
  std::optional<std::pair<std::string, Servers>> primaryService;
  std::optional<std::string> primary;
  // Looked up by the exact string, with no prefix matching: a test must enter the very address the
  // guard asks for, or "default".
  std::map<std::string, std::string> routes;  // destination -> interface
  std::optional<std::string> router;
  Servers global;
  bool splitDNS = true;
  // setPersistentDNS looks itself up with the service name appended, as in "setPersistentDNS
  // eth0"; the other operations use their bare name.
  std::map<std::string, NetworkError> failing;  // operation -> error
  // Kept apart from registered: publishing here does not make an interface show up in
  // tunnelServiceInterfaces.
  std::vector<TunnelServiceEntry> published;
  std::vector<std::string> calls;

  // Called after the operation is logged and before it changes anything, so a failing operation
  // appears in calls but leaves the state as it was.
  void failIf(const std::string& operation) const {
    if (auto f = failing.find(operation); f != failing.end()) throw f->second;
  }

  std::map<std::string, Servers> persistentDNS() override {
    if (persistentFails) throw NetworkError::preferences("open", "cannot read /etc/resolv.conf: Permission denied");
    return persistent;
  }
  // The set hands the names out sorted, which fixes the order of the notes restore is expected to
  // return.
  std::vector<std::string> tunnelServiceInterfaces() override { return {registered.begin(), registered.end()}; }
  bool interfaceExists(const std::string& name) override { return interfaces.count(name) > 0; }
  void removeServiceEntries(const std::string& name) override {
    calls.push_back("removeServiceEntries " + name);
    failIf("removeServiceEntries");
    registered.erase(name);
  }
  std::optional<std::pair<std::string, Servers>> primaryServiceDNS() override { return primaryService; }
  void setServiceDNS(const std::string& service, const Servers& servers) override {
    calls.push_back("setServiceDNS " + service + " " + join(servers));
    failIf("setServiceDNS");
    primaryService = {service, servers};
  }
  // The failure key includes the service, so one service can fail while the next one succeeds.
  void setPersistentDNS(const std::string& service, const Servers& servers) override {
    calls.push_back("setPersistentDNS " + service + " " + join(servers));
    failIf("setPersistentDNS " + service);
    persistent[service] = servers;
  }
  std::optional<std::string> interfaceForDestination(const std::string& destination) override {
    auto r = routes.find(destination);
    return r == routes.end() ? std::nullopt : std::optional(r->second);
  }
  std::optional<std::string> defaultRouter() override { return router; }
  // Only the device is stored, eth0 when none is given; the gateway can be checked through calls
  // alone. The stored "default" route also makes a later restore in the same test find one, unless
  // routes is cleared.
  void addDefaultRoute(const std::string& gateway, const std::optional<std::string>& device) override {
    calls.push_back("addDefaultRoute " + gateway + (device ? " dev " + *device : ""));
    failIf("addDefaultRoute");
    routes["default"] = device.value_or("eth0");
  }
  void publish(const TunnelServiceEntry& entry) override {
    calls.push_back("publish " + entry.interface);
    failIf("publish");
    published.push_back(entry);
  }
  std::optional<std::string> primaryInterface() override { return primary; }
  Servers globalDNSServers() override { return global; }
  bool routesMatchDomains() override { return splitDNS; }

  // The opening bracket alone has size 1, so a comma is written only once a server precedes it:
  // two servers give "[a,b]", none gives "[]".
  static std::string join(const Servers& servers) {
    std::string out = "[";
    for (const auto& s : servers) out += (out.size() > 1 ? "," : "") + s;
    return out + "]";
  }
};

// Passing {} gives a server list that is present but empty, which differs from a tunnel whose dns
// has been reset. Routes to include are left at their default, so verify treats this tunnel as a
// full one.
TunnelInfo tunnel(Servers dns = {"10.8.0.53"}, std::optional<Servers> domains = std::nullopt) {
  TunnelInfo info;
  info.ifname = "tun0";
  info.ipv4 = TunnelInfo::IPv4{"10.8.0.2", "255.255.255.0"};
  info.dns = std::move(dns);
  info.domains = std::move(domains);
  return info;
}

class NetworkStateGuardTest : public ::testing::Test {
 protected:
  // Declared before guard, which is constructed from it: members are initialised in the order of
  // their declaration.
  FakeSystemNetwork system;
  NetworkStateGuard guard{system};
};

// A missing server list, an empty one and a missing address all give no note at all, and nothing
// is published or changed.
TEST_F(NetworkStateGuardTest, PublishNeedsServersAndAnAddress) {
  TunnelInfo noDNS = tunnel();
  noDNS.dns.reset();
  TunnelInfo emptyDNS = tunnel({});
  TunnelInfo noAddress = tunnel();
  noAddress.ipv4.reset();
  for (const auto& info : {noDNS, emptyDNS, noAddress}) EXPECT_EQ(guard.publish(info), std::nullopt);
  EXPECT_TRUE(system.calls.empty());
}

TEST_F(NetworkStateGuardTest, PublishOfAFullTunnelAnswersEveryQuery) {
  // The guard looks up this documentation address to see where internet traffic goes. A route
  // through the tunnel's own interface makes it a full tunnel.
  system.routes["198.51.100.1"] = "tun0";
  EXPECT_EQ(guard.publish(tunnel({"10.8.0.53"}, Servers{"corp.example"})), "the tunnel's DNS servers answer every query");
  ASSERT_EQ(system.published.size(), 1u);
  // The entry is primary and its last list stays empty: the domain is only searched, while a split
  // tunnel has its domains in both lists.
  EXPECT_EQ(system.published[0], (TunnelServiceEntry{"tun0", "10.8.0.2", "255.255.255.0", true, {"10.8.0.53"},
                                                     {"corp.example"}, {}}));
}

TEST_F(NetworkStateGuardTest, PublishOfASplitTunnelNamesItsDomains) {
  // The same probe address now leaves through eth0, so the tunnel counts as split and its servers
  // are tied to the named domains.
  system.routes["198.51.100.1"] = "eth0";
  const Servers domains{"corp.example", "lab.example"};
  EXPECT_EQ(guard.publish(tunnel({"10.8.0.53"}, domains)),
            "the tunnel's DNS servers answer for corp.example, lab.example");
  ASSERT_EQ(system.published.size(), 1u);
  EXPECT_FALSE(system.published[0].primary);
  EXPECT_EQ(system.published[0].searchDomains, domains);
  EXPECT_EQ(system.published[0].matchDomains, domains);

  system.routes.clear();  // no route at all is split too
  // With neither full routing nor domains there is no query the servers could be chosen for. An
  // entry is still published, as the check of the last one below shows, but not as primary.
  EXPECT_EQ(guard.publish(tunnel()),
            "the tunnel carries only some networks and names no domains, so its DNS servers are not used");
  EXPECT_FALSE(system.published.back().primary);
}

TEST_F(NetworkStateGuardTest, PublishSaysWhenResolvConfCannotSplit) {
  // No route is set, so the tunnel is split; only then does it matter whether the system can send
  // some domains to other servers.
  system.splitDNS = false;
  EXPECT_EQ(guard.publish(tunnel({"10.8.0.53"}, Servers{"corp.example", "lab.example"})),
            "the tunnel's DNS servers are not used: resolv.conf cannot send only corp.example, lab.example to them");
}

TEST_F(NetworkStateGuardTest, PublishThatIsRefusedSaysSoInsteadOfClaimingSuccess) {
  system.routes["198.51.100.1"] = "tun0";
  // The doubled backslash puts the four visible characters \x0a into the message, not a newline.
  // The note must carry the error's text on unchanged.
  system.failing.emplace("publish", NetworkError::refused("the domain \"a\\x0ab\" is not a host name"));
  EXPECT_EQ(guard.publish(tunnel()),
            "the tunnel's DNS servers were not published: the domain \"a\\x0ab\" is not a host name");
}

// A route's probe address is the written address plus one, or the address itself when the prefix
// is 31, 32, empty or absent. Anything that is not an IPv4 address with a valid prefix or mask
// gives nothing.
TEST(NetworkStateGuardProbe, ProbeAddressOfARoute) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases{
      {"10.0.0.0/8", "10.0.0.1"},
      {"192.168.7.0/255.255.255.0", "192.168.7.1"},
      {"10.1.2.3/16", "10.1.2.4"},
      {"172.16.5.9/32", "172.16.5.9"},
      {"172.16.5.8/31", "172.16.5.8"},
      {"172.16.5.9", "172.16.5.9"},
      {"172.16.5.9/", "172.16.5.9"},
      {"10.0.0.255/24", "10.0.1.0"},
      {"10.0.0.0/+8", "10.0.0.1"},
      {"10.0.0.0/0", "10.0.0.1"},
      {"255.255.255.255/24", std::nullopt},
      {"255.255.255.255/32", "255.255.255.255"},
      {"10.0.0.0/33", std::nullopt},
      {"10.0.0.0/-1", std::nullopt},
      {"10.0.0.0/x", std::nullopt},
      {"10.0.0.0/8\n", std::nullopt},
      {"10.0.0.0/8/8", std::nullopt},
      {"/8", std::nullopt},
      {"", std::nullopt},
      {"fd00::/64", std::nullopt},
      {"10.0.0/8", std::nullopt},
  };
  // The route is printed on failure because all cases share this one line.
  for (const auto& [route, expected] : cases) EXPECT_EQ(NetworkStateGuard::probeAddress(route), expected) << route;
}

TEST_F(NetworkStateGuardTest, VerifyOfAVanishedInterfaceIsOneProblem) {
  // Without routes the internet check would fail as well, yet only the missing interface is
  // reported: it makes the later checks pointless.
  system.routes.clear();
  EXPECT_EQ(guard.verify(tunnel()), (std::vector<std::string>{"the tunnel interface tun0 does not exist"}));
  TunnelInfo hostile = tunnel();
  // A name with a control character is quoted and escaped, so a problem stays on one line; the
  // plain tun0 above is printed bare.
  hostile.ifname = "tun0\nforged line";
  EXPECT_EQ(guard.verify(hostile),
            (std::vector<std::string>{"the tunnel interface \"tun0\\x0aforged line\" does not exist"}));
}

TEST_F(NetworkStateGuardTest, VerifyOfAHealthyFullTunnelFindsNothing) {
  system.interfaces.insert("tun0");
  system.routes = {{"198.51.100.1", "tun0"}, {"default", "eth0"}};
  system.primary = "tun0";
  // The tunnel's server has to be among the system's servers; a further one beside it is no
  // problem.
  system.global = {"10.8.0.53", "192.168.1.1"};
  EXPECT_TRUE(guard.verify(tunnel()).empty());
}

TEST_F(NetworkStateGuardTest, VerifyListsWhatIsWrongWithAFullTunnel) {
  system.interfaces.insert("tun0");
  system.routes["198.51.100.1"] = "tun0";
  // The primary interface is wrong and the server list is empty, but one problem is expected. The
  // complaint about the servers comes below, once tun0 is primary.
  system.primary = "eth0";
  system.global = {};
  EXPECT_EQ(guard.verify(tunnel()), (std::vector<std::string>{"DNS queries do not go through tun0"}));
  system.primary = "tun0";
  system.global = {"192.168.1.1"};
  EXPECT_EQ(guard.verify(tunnel()), (std::vector<std::string>{"the system does not use the tunnel's DNS servers"}));
}

TEST_F(NetworkStateGuardTest, VerifyOfTrafficThatMissesTheTunnel) {
  system.interfaces.insert("tun0");
  // No primary interface or global server is set either, yet the routing problem stands alone in
  // the list.
  EXPECT_EQ(guard.verify(tunnel()), (std::vector<std::string>{"there is no route to the internet"}));
  system.routes["198.51.100.1"] = "eth0";
  EXPECT_EQ(guard.verify(tunnel()),
            (std::vector<std::string>{"traffic to the internet goes through eth0, not tun0"}));
}

TEST_F(NetworkStateGuardTest, VerifyOfASplitTunnelProbesItsFirstUsableRouteAndNotDNS) {
  system.interfaces.insert("tun0");
  system.routes = {{"10.20.0.1", "eth0"}, {"198.51.100.1", "eth0"}};
  TunnelInfo info = tunnel();
  info.splitInclude = Servers{"fd00::/64", "nonsense", "10.20.0.0/16", "10.30.0.0/16"};
  EXPECT_EQ(guard.verify(info), (std::vector<std::string>{"traffic to 10.20.0.1 goes through eth0, not tun0"}));
  system.routes["10.20.0.1"] = "tun0";
  // The internet still goes through eth0 and no DNS state is set, neither of which counts against
  // a split tunnel.
  EXPECT_TRUE(guard.verify(info).empty());
}

TEST_F(NetworkStateGuardTest, RestoreRemovesTheEntriesOfVanishedTunnelsOnly) {
  // Of these only tun7 is given an interface, so the other four are leftovers, whatever kind of
  // tunnel their name suggests.
  system.registered = {"tun0", "tap1", "ppp0", "ipsec0", "tun7"};
  system.interfaces.insert("tun7");
  // An existing default route keeps restore's route step quiet, so the notes show the DNS steps
  // alone.
  system.routes["default"] = "eth0";
  EXPECT_EQ(guard.restore({}, std::nullopt),
            (std::vector<std::string>{"removed the DNS entries of ipsec0", "removed the DNS entries of ppp0",
                                      "removed the DNS entries of tap1", "removed the DNS entries of tun0"}));
  EXPECT_EQ(system.registered, (std::set<std::string>{"tun7"}));
}

TEST_F(NetworkStateGuardTest, RestoreTakesTheTunnelsServersOutOfThePrimaryService) {
  system.routes["default"] = "eth0";
  // The tunnel's servers stand on both sides of the service's own one; both are taken out and the
  // one between them is kept.
  system.primaryService = {{"eth0", {"10.8.0.53", "192.168.1.1", "10.8.0.54"}}};
  EXPECT_EQ(guard.restore({}, tunnel({"10.8.0.53", "10.8.0.54"})),
            (std::vector<std::string>{"removed the tunnel's DNS servers from service eth0"}));
  EXPECT_EQ(system.primaryService->second, Servers{"192.168.1.1"});
}

// The ended tunnel's servers answer no more: a service left with only them
// gets its servers from before the tunnel back.
TEST_F(NetworkStateGuardTest, RestoreGivesAPrimaryServiceLeftWithOnlyDeadServersItsOwnBack) {
  system.routes["default"] = "eth0";
  // The servers are in the opposite order from the tunnel's list below, so they are matched one by
  // one rather than as a whole list.
  system.primaryService = {{"resolv.conf", {"10.8.0.54", "10.8.0.53"}}};
  system.persistent = {{"resolv.conf", {"10.8.0.54", "10.8.0.53"}}};
  NetworkSnapshot snapshot{{{"resolv.conf", {"192.168.1.1"}}}};
  EXPECT_EQ(guard.restore(snapshot, tunnel({"10.8.0.53", "10.8.0.54"})),
            (std::vector<std::string>{"restored the DNS servers of service resolv.conf"}));
  // The persistent servers of the same service are stale too, but a single call is expected: the
  // service is not restored a second time through setPersistentDNS.
  EXPECT_EQ(system.calls, (std::vector<std::string>{"setServiceDNS resolv.conf [192.168.1.1]"}));

  // With nothing saved for it, the service stays as it is.
  system.calls.clear();
  // The snapshot knows only resolv.conf. Taking the dead server out of eth1 would leave it with
  // none, so no call is made.
  system.primaryService = {{"eth1", {"10.8.0.53"}}};
  EXPECT_TRUE(guard.restore(snapshot, tunnel({"10.8.0.53"})).empty());
  EXPECT_TRUE(system.calls.empty());
}

TEST_F(NetworkStateGuardTest, RestoreOfPersistentServers) {
  system.routes["default"] = "eth0";
  system.persistent = {
      {"eth0", {"10.8.0.53"}},       // now the tunnel's: saved ones back
      {"eth1", {"1.1.1.1"}},         // changed by someone else: kept
      {"eth2", {}},                  // emptied: saved ones back
      {"eth3", {"192.168.3.1"}},     // unchanged: untouched
      {"eth4", {"10.8.0.53"}},       // saved empty: cleared
  };
  // The service "gone" was saved but no longer exists in the system, so it is neither recreated
  // nor mentioned.
  NetworkSnapshot snapshot{{{"eth0", {"192.168.0.1"}},
                            {"eth1", {"192.168.1.1"}},
                            {"eth2", {"192.168.2.1"}},
                            {"eth3", {"192.168.3.1"}},
                            {"eth4", {}},
                            {"gone", {"192.168.9.1"}}}};
  EXPECT_EQ(guard.restore(snapshot, tunnel()),
            (std::vector<std::string>{"restored the DNS servers of service eth0",
                                      "restored the DNS servers of service eth2",
                                      "cleared the DNS servers of service eth4"}));
  EXPECT_EQ(system.persistent["eth1"], Servers{"1.1.1.1"});

  // Without tunnel information every changed service gets its saved servers.
  system.persistent["eth1"] = {"1.1.1.1"};
  // The first restore already put the other services back, so eth1 alone differs from the
  // snapshot. Without the tunnel's server list a change by someone else cannot be told from the
  // tunnel's own.
  EXPECT_EQ(guard.restore(snapshot, std::nullopt),
            (std::vector<std::string>{"restored the DNS servers of service eth1"}));
}

TEST_F(NetworkStateGuardTest, RestoreGoesOnWhenPersistentServersFail) {
  system.persistent = {{"eth0", {"10.8.0.53"}}, {"eth1", {"10.8.0.53"}}};
  // Only eth0 fails; the note for it carries the error's full text, and eth1 and the default route
  // are still handled.
  system.failing.emplace("setPersistentDNS eth0",
                         NetworkError::preferences("save", "cannot write /etc/resolv.conf: Read-only file system"));
  system.router = "192.168.1.1";
  NetworkSnapshot snapshot{{{"eth0", {"192.168.0.1"}}, {"eth1", {"192.168.1.1"}}}};
  EXPECT_EQ(guard.restore(snapshot, tunnel()),
            (std::vector<std::string>{"could not restore the DNS servers of service eth0: the network configuration "
                                      "could not be changed (save): cannot write /etc/resolv.conf: Read-only file "
                                      "system",
                                      "restored the DNS servers of service eth1", "added the default route via 192.168.1.1"}));

  // Servers that cannot be read produce no note, and the route step still runs. The routes are
  // cleared because the first restore added a default one.
  system.persistentFails = true;
  system.routes.clear();
  EXPECT_EQ(guard.restore(snapshot, tunnel()), (std::vector<std::string>{"added the default route via 192.168.1.1"}));
}

TEST_F(NetworkStateGuardTest, RestoreOfTheDefaultRoute) {
  NetworkSnapshot snapshot;
  snapshot.defaultGateway = "192.168.1.1";
  snapshot.defaultDevice = "eth0";

  system.routes["default"] = "eth0";
  EXPECT_TRUE(guard.restore(snapshot, std::nullopt).empty());

  // The system names no router now, so the gateway and the device come from the snapshot.
  system.routes.clear();
  EXPECT_EQ(guard.restore(snapshot, std::nullopt),
            (std::vector<std::string>{"added the default route via 192.168.1.1"}));
  EXPECT_EQ(system.calls.back(), "addDefaultRoute 192.168.1.1 dev eth0");

  system.routes.clear();
  // The saved gateway is tied to eth0, so without that link no route is added.
  system.interfaces.erase("eth0");  // the link it went through is gone
  EXPECT_TRUE(guard.restore(snapshot, std::nullopt).empty());

  // The saved device exists this time, but it is a tunnel interface, and a default route is not
  // put back through one.
  snapshot.defaultDevice = "tun3";
  system.interfaces.insert("tun3");
  EXPECT_TRUE(guard.restore(snapshot, std::nullopt).empty());

  system.router = "192.168.5.1";  // a router the system still knows comes first
  // The note repeats the error's text without its number. The snapshot still names tun3, which
  // does not hold back a route through the system's own router.
  system.failing.emplace("addDefaultRoute", NetworkError::route(-6, "Object exists"));
  EXPECT_EQ(guard.restore(snapshot, std::nullopt),
            (std::vector<std::string>{
                "could not add the default route via 192.168.5.1: the route could not be changed: Object exists"}));
}

TEST_F(NetworkStateGuardTest, SnapshotRecordsServersAndTheDefaultRoute) {
  system.persistent = {{"eth0", {"192.168.1.1"}}, {"wlan0", {}}};
  system.router = "192.168.1.254";
  system.routes["default"] = "eth0";
  const auto snapshot = guard.snapshot();
  // The device is where the "default" destination leads, recorded together with the router.
  EXPECT_EQ(snapshot, (NetworkSnapshot{system.persistent, "192.168.1.254", "eth0"}));

  system.router.reset();
  // Without a router the device is left out too, although the fake still has a default route.
  EXPECT_EQ(guard.snapshot(), (NetworkSnapshot{system.persistent}));

  system.persistentFails = true;
  // Unlike restore, which goes on, a snapshot that cannot read the servers throws, so the caller
  // never mistakes the failure for a system without servers.
  EXPECT_THROW(guard.snapshot(), NetworkError);
}

TEST(NetworkSnapshotJSON, OlderStateFilesWithoutTheDefaultRouteStillRead) {
  // The two missing keys are read as unset, and the empty list of wlan0 survives as a service
  // without servers.
  const auto old = TovikJSON::decode<NetworkSnapshot>(R"({"persistentDNS":{"eth0":["192.168.1.1"],"wlan0":[]}})");
  EXPECT_EQ(old, (NetworkSnapshot{{{"eth0", {"192.168.1.1"}}, {"wlan0", {}}}}));
  const NetworkSnapshot full{{{"eth0", {}}}, "192.168.1.1", "eth0"};
  // The exact text is compared: keys in alphabetical order and no spaces.
  EXPECT_EQ(TovikJSON::encode(full),
            R"({"defaultDevice":"eth0","defaultGateway":"192.168.1.1","persistentDNS":{"eth0":[]}})");
  EXPECT_EQ(TovikJSON::decode<NetworkSnapshot>(TovikJSON::encode(full)), full);
  // The servers are the one required part, so an empty object is refused.
  EXPECT_THROW(TovikJSON::decode<NetworkSnapshot>("{}"), JSONError);
}

}  // namespace
}  // namespace tovik
