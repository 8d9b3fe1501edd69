// What the helper loads into charon, and what it reads back from a child SA's
// up event and from the file of charon's resolve plugin.
#include <gtest/gtest.h>

#include "TovikVPNHelper/ipsec/StrongSwanMessages.hpp"

using namespace tovik;
using List = VICIMessage::Value::List;
using E = IPsecOptions::Encryption;
using A = IPsecOptions::Authentication;
using G = IPsecOptions::DHGroup;

namespace {

// The baseline the tests copy and then change. It has XAuth with a user and password, two DH
// groups for one phase 1 proposal, and a GCM pair among the phase 2 proposals, so both forms of
// proposal text are exercised.
IPsecStart start() {
  IPsecStart s;
  s.gateway = "vpn.example.com";
  s.preSharedKey = "the psk";
  s.username = "alice";
  s.password = SecretString("alice's password");
  s.options.exchangeMode = IPsecOptions::ExchangeMode::main;
  s.options.xauth = true;
  s.options.phase1.proposals = {{E::aes256, A::sha256}};
  s.options.phase1.dhGroups = {G::modp2048, G::modp1536};
  s.options.phase1.keyLife = 28800;
  s.options.phase2.proposals = {{E::aes128, A::sha1}, {E::aes256GCM, A::sha256}};
  s.options.phase2.keyLifeSeconds = 3600;
  s.options.phase2.pfs = true;
  s.options.phase2.dhGroup = G::modp2048;
  return s;
}

// Returns a reference into the message passed in, which must therefore outlive the result. A
// missing key, or a value that is no section, throws with the key's name, and gtest reports the
// exception as a failure.
const VICIMessage& section(const VICIMessage& message, std::string_view key) {
  const auto* value = message.value(key);
  if (!value || !value->section()) throw std::runtime_error("no section " + std::string(key));
  return *value->section();
}

std::string text(const VICIMessage& message, std::string_view key) {
  const auto* value = message.value(key);
  return value && value->string() ? *value->string() : "<none>";
}

TEST(StrongSwanMessages, ConnectionHasEveryKeyInOrder) {
  // rekey_time is nine tenths of life_time: 3600 * 9 / 10 = 3240. The PFS group ends each ESP
  // proposal, and the GCM one loses its sha256 because GCM authenticates by itself. remote_ts asks
  // for all IPv4 destinations, which the gateway may narrow.
  VICIMessage child{{"esp_proposals", List{"aes128-sha1-modp2048", "aes256gcm16-modp2048"}},
                    {"remote_ts", List{"0.0.0.0/0"}},
                    {"dpd_action", "clear"},
                    {"start_action", "none"},
                    {"close_action", "none"},
                    {"rekey_time", "3240s"},
                    {"life_time", "3600s"}};
  // Both DH groups go into one proposal string, in the order given. Phase 1's keyLife of 28800
  // appears as over_time, while rekey_time and reauth_time are zero. The XAuth password is absent
  // because it reaches charon through sharedSecretMessages.
  VICIMessage ike{{"version", "1"},
                  {"aggressive", "no"},
                  {"remote_addrs", List{"vpn.example.com"}},
                  {"proposals", List{"aes256-sha256-modp2048-modp1536"}},
                  {"vips", List{"0.0.0.0"}},
                  {"dpd_delay", "15s"},
                  {"dpd_timeout", "30s"},
                  {"rekey_time", "0s"},
                  {"reauth_time", "0s"},
                  {"over_time", "28800s"},
                  {"local-1", VICIMessage{{"auth", "psk"}}},
                  {"local-2", VICIMessage{{"auth", "xauth"}, {"xauth_id", "alice"}}},
                  {"remote-1", VICIMessage{{"auth", "psk"}, {"id", "%any"}}},
                  {"children", VICIMessage{{"tovik", child}}}};
  EXPECT_EQ(connectionMessage(start()), (VICIMessage{{"tovik", ike}}));
}

TEST(StrongSwanMessages, ConnectionFollowsTheOptions) {
  struct Case {
    const char* name;
    std::function<void(IPsecStart&)> change;
    std::function<void(const VICIMessage& ike, const VICIMessage& child)> check;
  };
  const Case cases[] = {
      {"AggressiveMode", [](IPsecStart& s) { s.options.exchangeMode = IPsecOptions::ExchangeMode::aggressive; },
       [](const VICIMessage& ike, const VICIMessage&) { EXPECT_EQ(text(ike, "aggressive"), "yes"); }},
      {"LocalIdentifier", [](IPsecStart& s) { s.options.localID = "client@example.com"; },
       [](const VICIMessage& ike, const VICIMessage&) {
         EXPECT_EQ(section(ike, "local-1"), (VICIMessage{{"auth", "psk"}, {"id", "client@example.com"}}));
       }},
      {"NoDeadPeerDetection", [](IPsecStart& s) { s.options.phase1.deadPeerDetection = false; },
       [](const VICIMessage& ike, const VICIMessage&) {
         // Switching detection off zeroes the delay and leaves the timeout as it was; both keys
         // stay in the message.
         EXPECT_EQ(text(ike, "dpd_delay"), "0s");
         EXPECT_EQ(text(ike, "dpd_timeout"), "30s");
       }},
      {"XAuthWithoutPassword", [](IPsecStart& s) { s.password.reset(); },
       [](const VICIMessage& ike, const VICIMessage&) {
         EXPECT_EQ(section(ike, "local-2"), (VICIMessage{{"auth", "xauth"}, {"xauth_id", "alice"}}));
       }},
      {"XAuthWithoutUser", [](IPsecStart& s) { s.username.reset(); },
       [](const VICIMessage& ike, const VICIMessage&) { EXPECT_EQ(ike.value("local-2"), nullptr); }},
      {"NoXAuth", [](IPsecStart& s) { s.options.xauth = false; },
       [](const VICIMessage& ike, const VICIMessage&) { EXPECT_EQ(ike.value("local-2"), nullptr); }},
      {"OddKeyLife", [](IPsecStart& s) { s.options.phase2.keyLifeSeconds = 3599; },
       [](const VICIMessage&, const VICIMessage& child) {
         // The division comes last and rounds down: 3599 * 9 = 32391, and 32391 / 10 = 3239.
         // Taking a tenth off first would give 3599 - 359 = 3240 and fail here.
         EXPECT_EQ(text(child, "rekey_time"), "3239s");
         EXPECT_EQ(text(child, "life_time"), "3599s");
       }},
      {"NoKeyLifeInSeconds", [](IPsecStart& s) { s.options.phase2.keyLifeSeconds.reset(); },
       [](const VICIMessage&, const VICIMessage& child) {
         // A missing lifetime is written as an explicit zero, unlike a missing kilobyte limit,
         // which leaves rekey_bytes out, as the check after the loop shows.
         EXPECT_EQ(text(child, "rekey_time"), "0s");
         EXPECT_EQ(text(child, "life_time"), "0s");
       }},
      {"KeyLifeInKilobytes", [](IPsecStart& s) { s.options.phase2.keyLifeKilobytes = 100; },
       [](const VICIMessage&, const VICIMessage& child) {
         EXPECT_EQ(text(child, "rekey_bytes"), "90000");
         EXPECT_EQ(text(child, "life_bytes"), "100000");
       }},
      {"LargestKeyLifeInKilobytes", [](IPsecStart& s) { s.options.phase2.keyLifeKilobytes = 4294967295; },
       [](const VICIMessage&, const VICIMessage& child) {
         // A kilobyte counts as 1000 bytes, so the largest unsigned 32-bit number of them no
         // longer fits 32 bits. The arithmetic has to be 64-bit, or the limit would wrap to a far
         // smaller one.
         EXPECT_EQ(text(child, "rekey_bytes"), "3865470565500");
         EXPECT_EQ(text(child, "life_bytes"), "4294967295000");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    IPsecStart s = start();
    c.change(s);
    // The message needs a name of its own: ike and the child section are references into it, and a
    // temporary would be gone before check runs.
    VICIMessage message = connectionMessage(s);
    const VICIMessage& ike = section(message, "tovik");
    c.check(ike, section(section(ike, "children"), "tovik"));
  }
  EXPECT_EQ(section(section(section(connectionMessage(start()), "tovik"), "children"), "tovik").value("rekey_bytes"),
            nullptr);
}

TEST(StrongSwanMessages, InterfaceIDBindsTheChildToAnXFRMInterface) {
  // The ID is written as decimal text for both directions. Without the argument neither key
  // appears, as the exact comparison in ConnectionHasEveryKeyInOrder shows.
  const VICIMessage message = connectionMessage(start(), 42);
  const VICIMessage& child = section(section(section(message, "tovik"), "children"), "tovik");
  EXPECT_EQ(text(child, "if_id_in"), "42");
  EXPECT_EQ(text(child, "if_id_out"), "42");
}

TEST(StrongSwanMessages, SharedSecrets) {
  IPsecStart s = start();
  // The IKE secret has no owners, whereas the XAUTH one is tied to the user name that local-2
  // sends as xauth_id. The two must stay equal for charon to find the password.
  EXPECT_EQ(sharedSecretMessages(s),
            (std::vector<VICIMessage>{{{"type", "IKE"}, {"data", "the psk"}},
                                      {{"type", "XAUTH"}, {"data", "alice's password"}, {"owners", List{"alice"}}}}));
  s.password.reset();
  EXPECT_EQ(sharedSecretMessages(s), (std::vector<VICIMessage>{{{"type", "IKE"}, {"data", "the psk"}}}));
  s = start();
  // User and password are both still set here, so the xauth option alone decides whether the
  // second secret is sent.
  s.options.xauth = false;
  EXPECT_EQ(sharedSecretMessages(s).size(), 1u);
}

TEST(StrongSwanMessages, Proposals) {
  // The whole list of groups is appended to each cipher and hash pair, so two pairs and two groups
  // give two strings, not four.
  EXPECT_EQ(ikeProposals({{E::aes256, A::sha256}, {E::tripleDES, A::md5}}, {G::modp2048, G::modp1536}),
            (std::vector<std::string>{"aes256-sha256-modp2048-modp1536", "3des-md5-modp2048-modp1536"}));
  EXPECT_EQ(ikeProposals({{E::aes128, A::sha1}}, {}), (std::vector<std::string>{"aes128-sha1"}));
  // Phase 1 admits no GCM; should one come, it keeps its authentication.
  EXPECT_EQ(ikeProposals({{E::aes128GCM, A::sha256}}, {G::ecp256}),
            (std::vector<std::string>{"aes128gcm16-sha256-ecp256"}));
  // A group is passed although PFS is off, and it must not leak into the text, or charon would
  // propose a phase 2 key exchange.
  EXPECT_EQ(espProposals({{E::aes128, A::sha1}}, false, G::modp2048), (std::vector<std::string>{"aes128-sha1"}));
  EXPECT_EQ(espProposals({{E::aes256GCM, A::sha512}, {E::des, A::sha384}}, true, G::ecp521),
            (std::vector<std::string>{"aes256gcm16-ecp521", "des-sha384-ecp521"}));
  EXPECT_TRUE(ikeProposals({}, {G::modp2048}).empty());
  EXPECT_TRUE(espProposals({}, true, G::modp2048).empty());
}

TEST(StrongSwanMessages, AlgorithmNamesCoverEveryCase) {
  for (auto e : allCases<E>()) EXPECT_FALSE(charonName(e).empty());
  for (auto a : allCases<A>()) EXPECT_FALSE(charonName(a).empty());
  // The comparison relies on the enumerators' order, with the modp groups before ecp256 and the
  // ecp ones from there on. A modp group added at the end would fail here even with the right
  // name.
  for (auto g : allCases<G>()) EXPECT_EQ(charonName(g).substr(0, 3), std::string_view(g >= G::ecp256 ? "ecp" : "mod"));
}

TEST(StrongSwanMessages, Initiate) {
  // Both names must equal the keys connectionMessage uses for the connection and its child, or
  // charon finds nothing to start. Numbers and flags travel as text.
  EXPECT_EQ(initiateMessage(),
            (VICIMessage{{"child", "tovik"}, {"ike", "tovik"}, {"timeout", "0"}, {"init-limits", "no"}}));
}

// A child-updown event as charon 5.9.8 sends it (trimmed to the keys read).
VICIMessage childUp(List vips, std::vector<List> remoteSelectors) {
  VICIMessage children;
  // Section keys must differ between children, so they are numbered: two selector lists give
  // tovik-1 and tovik-2, while the name inside stays tovik.
  int n = 1;
  for (auto& selectors : remoteSelectors)
    children.entries.push_back({"tovik-" + std::to_string(n++),
                                VICIMessage{{"name", "tovik"}, {"state", "INSTALLED"}, {"remote-ts", selectors}}});
  return {{"up", "yes"},
          {"tovik", VICIMessage{{"state", "ESTABLISHED"}, {"local-vips", std::move(vips)}, {"child-sas", children}}}};
}

InterfaceLookup lookup(std::string address, std::string name) {
  // Stands in for the host's interface table with a single known address. The strings are captured
  // by value because the returned function outlives the parameters.
  return [address, name](const std::string& wanted) -> std::optional<std::string> {
    if (wanted == address) return name;
    return std::nullopt;
  };
}

TEST(StrongSwanMessages, TunnelInfoOfAChildUpEvent) {
  auto info = tunnelInfo(childUp({"10.99.1.1"}, {{"10.99.0.0/24"}}), {"10.99.0.53"}, lookup("10.99.1.1", "ipsec0"));
  ASSERT_TRUE(info);
  TunnelInfo expected;
  expected.ifname = "ipsec0";
  expected.ipv4 = TunnelInfo::IPv4{"10.99.1.1", "255.255.255.255"};
  expected.dns = std::vector<std::string>{"10.99.0.53"};
  expected.splitInclude = std::vector<std::string>{"10.99.0.0/24"};
  expected.transport = TunnelInfo::Transport::esp;
  EXPECT_EQ(*info, expected);
}

TEST(StrongSwanMessages, TunnelInfoCases) {
  struct Case {
    const char* name;
    VICIMessage event;
    // An empty list differs from none: tunnel info is then expected, with splitInclude unset.
    std::optional<std::vector<std::string>> routes;  // none: no tunnel info at all
    std::string address = "10.99.1.1";
    std::string link = "ipsec0";  // where 10.99.1.1 sits
  };
  const std::optional<std::vector<std::string>> noRoutes;
  const Case cases[] = {
      {"IPv6VirtualAddressFirst", childUp({"fd00::1", "10.99.1.1"}, {{"10.99.0.0/24"}}),
       std::vector<std::string>{"10.99.0.0/24"}},
      {"IPv4SelectorsOnly", childUp({"10.99.1.1"}, {{"10.0.0.0/8", "fd00::/8"}}),
       std::vector<std::string>{"10.0.0.0/8"}},
      {"EverySelectorOfEveryChild", childUp({"10.99.1.1"}, {{"10.99.0.0/24", "10.98.0.0/24"}, {"172.16.0.0/12"}}),
       std::vector<std::string>{"10.99.0.0/24", "10.98.0.0/24", "172.16.0.0/12"}},
      // What else charon prints for the gateway's selectors is no route.
      {"SubnetsOnly",
       childUp({"10.99.1.1"}, {{"10.99.0.1..10.99.0.9", "10.99.0.0/24[udp/53]", "10.99.0.0/33", "10.99.0.0/",
                                "10.99.0.0", "10.99.0.0/+8", "10.99.0.0/8 ", "10.99.0/8", "::ffff:10.0.0.0/104",
                                "10.98.0.0/16", "10.97.0.1/32"}}),
       std::vector<std::string>{"10.98.0.0/16", "10.97.0.1/32"}},
      {"FullTunnel", childUp({"10.99.1.1"}, {{"10.99.0.0/24", "0.0.0.0/0"}}), std::vector<std::string>{}},
      {"NoSelectors", childUp({"10.99.1.1"}, {}), std::vector<std::string>{}},
      {"OnlyIPv6VirtualAddress", childUp({"fd00::1"}, {{"10.99.0.0/24"}}), noRoutes},
      {"AddressOnNoInterface", childUp({"10.99.1.2"}, {{"10.99.0.0/24"}}), noRoutes, "10.99.1.2"},
      // The gateway handed out an address the host holds already.
      {"AddressOnAHostLink", childUp({"10.99.1.1"}, {{"10.99.0.0/24"}}), noRoutes, "10.99.1.1", "eth0"},
      {"AddressOnLoopback", childUp({"10.99.1.1"}, {{"10.99.0.0/24"}}), noRoutes, "10.99.1.1", "lo"},
      {"AddressOnAnotherCharonTunnel", childUp({"10.99.1.1"}, {{"10.99.0.0/24"}}),
       std::vector<std::string>{"10.99.0.0/24"}, "10.99.1.1", "ipsec1"},
      {"NoIKESA", VICIMessage{{"up", "yes"}, {"other", VICIMessage{}}}, noRoutes},
      {"VirtualAddressesNotAList", VICIMessage{{"tovik", VICIMessage{{"local-vips", "10.99.1.1"}}}}, noRoutes},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto info = tunnelInfo(c.event, {}, lookup("10.99.1.1", c.link));
    if (!c.routes) {
      EXPECT_FALSE(info);
      continue;
    }
    ASSERT_TRUE(info);
    EXPECT_EQ(info->ipv4->address, c.address);
    EXPECT_EQ(info->dns, std::nullopt);
    if (c.routes->empty())
      EXPECT_EQ(info->splitInclude, std::nullopt);
    else
      EXPECT_EQ(info->splitInclude, c.routes);
  }
}

TEST(StrongSwanMessages, InterfaceOfAnAddress) {
  EXPECT_EQ(interfaceName("127.0.0.1"), "lo");
  EXPECT_EQ(interfaceName("192.0.2.254"), std::nullopt);
  EXPECT_EQ(interfaceName("not an address"), std::nullopt);
  EXPECT_EQ(interfaceName("::1"), std::nullopt);
}

TEST(StrongSwanMessages, NameserversOfTheResolvePlugin) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> servers;
  };
  const Case cases[] = {
      {"AsCharonWritesThem", "nameserver 10.99.0.53   # by strongSwan\nnameserver fd00::53   # by strongSwan\n",
       {"10.99.0.53", "fd00::53"}},
      {"OneSpace", "nameserver 10.0.0.1 # by strongSwan", {"10.0.0.1"}},
      {"OtherLinesIgnored", "search example.com\nnameserver 192.0.2.1\n\nnameserver 10.0.0.1  # by strongSwan\n",
       {"10.0.0.1"}},
      {"DuplicatesKept", "nameserver 10.0.0.1 # by strongSwan\nnameserver 10.0.0.1 # by strongSwan\n",
       {"10.0.0.1", "10.0.0.1"}},
      {"Tab", "nameserver 10.0.0.1\t# by strongSwan\n", {}},
      {"TextAfter", "nameserver 10.0.0.1 # by strongSwan and more\n", {}},
      {"NotAnAddress", "nameserver 10.0.0.300 # by strongSwan\nnameserver $(id) # by strongSwan\n", {}},
      {"Empty", "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(resolvConfNameservers(c.text), c.servers);
  }
}

}  // namespace
