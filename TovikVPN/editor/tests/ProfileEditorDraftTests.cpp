// The editor's draft: its defaults, every problem text with the bounds and
// IPsec rules behind them, the number and host readers, and the conversion
// into a profile and back.
#include <gtest/gtest.h>

#include <functional>

#include "TovikVPN/editor/ProfileEditorDraft.hpp"
#include "core/openvpn/tests/OpenVPNFixtures.hpp"

namespace tovik {
namespace {

using Draft = ProfileEditorDraft;
using Problems = std::vector<std::string>;
using E = IPsecOptions::Encryption;
using A = IPsecOptions::Authentication;
using G = IPsecOptions::DHGroup;

// Dereferenced without a check while the test program starts, so the text must be one that
// fromRaw() accepts.
const CertificatePin kPin = *CertificatePin::fromRaw("pin-sha256:47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU=");

// Fills in the name and server, which is all that a GlobalProtect or Fortinet SSL draft needs to
// pass problems(). An OpenVPN vendor still lacks its configuration.
Draft named(Vendor vendor = Vendor::globalProtect) {
  Draft d;
  d.name = "Office";
  d.vendor = vendor;
  d.server = "vpn.example.com";
  return d;
}

// A Fortinet IPsec draft with nothing to complain about.
Draft ipsecDraft() {
  Draft d = named(Vendor::fortinet);
  d.fortinetConnection = FortinetOptions::Connection::ipsec;
  // Only the key has to be supplied: the default DH group and the default key lives of 86400 and
  // 43200 seconds already pass the checks.
  d.preSharedKey = "secret";
  return d;
}

TEST(ProfileEditorDraft, ANewDraftHasTheDefaultsOfANewProfile) {
  Draft d;
  EXPECT_EQ(d.name, "");
  EXPECT_EQ(d.vendor, Vendor::globalProtect);
  EXPECT_TRUE(d.rememberPassword);
  EXPECT_EQ(d.connectTo, GlobalProtectOptions::ConnectTarget::portal);
  EXPECT_EQ(d.fortinetSignIn, FortinetOptions::SignIn::password);
  EXPECT_EQ(d.fortinetConnection, FortinetOptions::Connection::sslVPN);
  EXPECT_EQ(d.phase1KeyLife, "86400");
  EXPECT_TRUE(d.limitsBySeconds);
  EXPECT_EQ(d.phase2Seconds, "43200");
  EXPECT_FALSE(d.limitsByKilobytes);
  EXPECT_EQ(d.phase2Kilobytes, "5120");
  EXPECT_FALSE(d.hasPreSharedKey);
  EXPECT_EQ(d.mtu, "");
  EXPECT_FALSE(d.disableUDP);
  EXPECT_FALSE(d.openvpnConfig);
  EXPECT_EQ(d.otp, OpenVPNOptions::OTP::none);
  EXPECT_FALSE(d.reconnect);

  // These defaults belong to IPsecOptions, while the draft holds its own as text. The two have to
  // agree, "86400" with 86400 and "43200" with 43200, or a new draft would save something other
  // than the record's defaults.
  const IPsecOptions& o = d.ipsec;
  EXPECT_EQ(o.exchangeMode, IPsecOptions::ExchangeMode::aggressive);
  EXPECT_EQ(o.localID, std::nullopt);
  EXPECT_TRUE(o.xauth);
  EXPECT_TRUE(o.backupGateways.empty());
  EXPECT_EQ(o.phase1.proposals, (std::vector<IPsecOptions::Proposal>{{E::aes128, A::sha256}, {E::aes256, A::sha256}}));
  EXPECT_EQ(o.phase1.dhGroups, std::vector<G>{G::modp2048});
  EXPECT_EQ(o.phase1.keyLife, 86400);
  EXPECT_TRUE(o.phase1.deadPeerDetection);
  EXPECT_EQ(o.phase2.proposals, (std::vector<IPsecOptions::Proposal>{{E::aes128, A::sha1}, {E::aes256, A::sha256}}));
  EXPECT_EQ(o.phase2.keyLifeSeconds, 43200);
  // No kilobyte limit here goes with limitsByKilobytes being false above; the "5120" in the draft
  // is only the starting text for when the limit is switched on.
  EXPECT_EQ(o.phase2.keyLifeKilobytes, std::nullopt);
  EXPECT_TRUE(o.phase2.pfs);
  EXPECT_EQ(o.phase2.dhGroup, G::modp2048);

  // The IPsec checks add nothing although the pre-shared key is empty, because the default vendor
  // is not Fortinet.
  EXPECT_EQ(d.problems(), (Problems{"Enter a name.", "Enter the server address."}));
  EXPECT_FALSE(d.isIPsec());
  EXPECT_FALSE(d.usesSAML());
}

// One draft is changed step by step. The sign-in stays at SAML throughout, so the later results
// show that the IPsec connection and then the vendor override it.
TEST(ProfileEditorDraft, TellsIPsecAndSAMLApart) {
  Draft d = named(Vendor::fortinet);
  d.fortinetSignIn = FortinetOptions::SignIn::saml;
  EXPECT_TRUE(d.usesSAML());
  d.fortinetConnection = FortinetOptions::Connection::ipsec;
  EXPECT_TRUE(d.isIPsec());
  EXPECT_FALSE(d.usesSAML());
  // The Fortinet fields still say IPsec and SAML here; only the vendor changed.
  d.vendor = Vendor::globalProtect;
  EXPECT_FALSE(d.isIPsec());
  EXPECT_FALSE(d.usesSAML());
}

// The draft is built by a function, so each case makes its own inside the loop. The list is
// compared whole, which checks the order and the absence of further messages as well as the texts.
struct ProblemCase {
  const char* name;
  std::function<Draft()> make;
  Problems problems;
};

TEST(ProfileEditorDraft, ListsEveryProblemInTheFormsOrder) {
  // No translator is installed, so the messages come back as their English source texts and can be
  // compared directly.
  const std::string server = "For IPsec, enter only the server's name or address, without a port or path.";
  const std::string backup = "Enter backup servers by name or address, without a port or path.";
  const std::string mtu = "MTU must be between 576 and 9000.";
  // The bounds are written out rather than taken from IPsecOptions, so a changed range shows up as
  // a failure here.
  const std::string phase1 = "The phase 1 key life must be 120 to 172800 seconds.";
  const std::string phase2 = "The phase 2 key life must be 120 to 172800 seconds.";
  const std::string kilobytes = "The phase 2 key life must be 5120 to 4294967295 kilobytes.";
  const std::string limit = "Limit the phase 2 key life by seconds, kilobytes or both.";
  // Takes the draft by value and returns the changed copy, which lets a case be written as a
  // single expression.
  auto with = [](Draft d, const std::function<void(Draft&)>& change) {
    change(d);
    return d;
  };
  const ProblemCase cases[] = {
      {"a complete GlobalProtect draft", [] { return named(); }, {}},
      {"a name of blanks", [&] { return with(named(), [](Draft& d) { d.name = " \t\u00a0"; }); }, {"Enter a name."}},
      {"a server of blanks", [&] { return with(named(), [](Draft& d) { d.server = "  "; }); },
       {"Enter the server address."}},
      {"OpenVPN without a file", [&] { return with(named(Vendor::watchguard), [](Draft& d) { d.server = ""; }); },
       {"Choose the profile's .ovpn file."}},
      {"OpenVPN ignores server and MTU",
       [&] {
         return with(named(Vendor::sophos), [](Draft& d) {
           // An empty configuration is enough, because problems() asks only whether one is
           // present. The blank server and the MTU of 1 would give two messages for GlobalProtect.
           d.openvpnConfig = OpenVPNConfig{};
           d.server = "";
           d.mtu = "1";
         });
       },
       {}},
      {"nothing at all in an OpenVPN draft", [&] { return with(Draft(), [](Draft& d) { d.vendor = Vendor::openvpn; }); },
       {"Enter a name.", "Choose the profile's .ovpn file."}},
      {"a complete IPsec draft", [] { return ipsecDraft(); }, {}},
      {"IPsec's MTU is not checked", [&] { return with(ipsecDraft(), [](Draft& d) { d.mtu = "1"; }); }, {}},
      {"every IPsec problem at once",
       [&] {
         // Breaks each rule once, so the expected list also fixes the order: the name from
         // problems() first, then the nine remaining texts less the server prompt, which a
         // filled-in server does not trigger.
         return with(ipsecDraft(), [](Draft& d) {
           d.name = "";
           d.server = "vpn.example.com:500";
           // The two blank entries are ignored. The path in the third and the port in the fourth
           // are both wrong but give a single message.
           d.backupGateways = {"", "  ", "b.example.com/x", "c:1"};
           d.preSharedKey = "";
           d.localID = "me@example.com!";
           d.ipsec.phase1.dhGroups.clear();
           d.phase1KeyLife = "";
           d.phase2Seconds = "x";
           // The seconds limit is still on by default, so both phase 2 ranges are checked and each
           // adds its own message.
           d.limitsByKilobytes = true;
           d.phase2Kilobytes = "5119";
         });
       },
       {"Enter a name.", server, backup, "Enter the pre-shared key.",
        "The local ID may hold only letters, digits and . _ @ + -", "Choose at least one DH group for phase 1.", phase1,
        phase2, kilobytes}},
      {"an IPsec draft with no server",
       [&] { return with(ipsecDraft(), [](Draft& d) { d.server = ""; }); }, {"Enter the server address."}},
      {"a saved pre-shared key stands for an empty field",
       [&] {
         return with(ipsecDraft(), [](Draft& d) {
           // Clears the key that ipsecDraft() put in, leaving only the flag to satisfy the check.
           d.preSharedKey = "";
           d.hasPreSharedKey = true;
         });
       },
       {}},
      {"a pre-shared key of blanks is a key", [&] { return with(ipsecDraft(), [](Draft& d) { d.preSharedKey = " "; }); },
       {}},
      {"a local ID of the allowed characters",
       [&] { return with(ipsecDraft(), [](Draft& d) { d.localID = "  A.b_c@d+e-9\n"; }); }, {}},
      {"both phase 2 limits off: no range check",
       [&] {
         return with(ipsecDraft(), [](Draft& d) {
           // The kilobyte limit is off by default, so this leaves no limit at all. The unreadable
           // texts below would add messages if they were still looked at.
           d.limitsBySeconds = false;
           d.phase2Seconds = "x";
           d.phase2Kilobytes = "x";
         });
       },
       {limit}},
      {"MTU of letters", [&] { return with(named(), [](Draft& d) { d.mtu = "abc"; }); }, {mtu}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.make().problems(), c.problems);
  }
}

TEST(ProfileEditorDraft, ChecksTheMTUAndTheKeyLivesAtTheirBounds) {
  // The flag says whether the draft may be saved. A blank MTU is allowed and means none is set.
  // "1400\n" fails because the integer reader strips blanks but not line breaks, and "-1400" is
  // read as a number and then falls below 576.
  const std::pair<const char*, bool> mtus[] = {
      {"1400", true}, {" 1400\t", true}, {"+1400", true}, {"576", true},    {"9000", true},  {"", true},
      {"  ", true},   {"575", false},    {"9001", false}, {"1400\n", false}, {"14 00", false}, {"-1400", false},
      {"1400.0", false},
  };
  for (const auto& [mtu, ok] : mtus) {
    // named() has no other problem, so an empty list depends on the MTU alone.
    Draft d = named();
    d.mtu = mtu;
    EXPECT_EQ(d.problems().empty(), ok) << "MTU \"" << mtu << "\"";
  }

  // Member pointers let one loop serve all three key life fields. The limit is null for phase 1,
  // which has no switch and is always checked.
  struct Bound {
    std::string Draft::*field;
    bool Draft::*limit;
    const char* value;
    bool ok;
  };
  // Each range is tried at both ends and one step beyond. The largest kilobyte value is well
  // within the 64-bit reader, so 4294967296 is refused by the range and not by overflow.
  const Bound bounds[] = {
      {&Draft::phase1KeyLife, nullptr, "119", false},
      {&Draft::phase1KeyLife, nullptr, "120", true},
      {&Draft::phase1KeyLife, nullptr, "172800", true},
      {&Draft::phase1KeyLife, nullptr, "172801", false},
      {&Draft::phase2Seconds, &Draft::limitsBySeconds, "119", false},
      {&Draft::phase2Seconds, &Draft::limitsBySeconds, "120", true},
      {&Draft::phase2Seconds, &Draft::limitsBySeconds, "172800", true},
      {&Draft::phase2Seconds, &Draft::limitsBySeconds, "172801", false},
      {&Draft::phase2Kilobytes, &Draft::limitsByKilobytes, "5119", false},
      {&Draft::phase2Kilobytes, &Draft::limitsByKilobytes, "5120", true},
      {&Draft::phase2Kilobytes, &Draft::limitsByKilobytes, "4294967295", true},
      {&Draft::phase2Kilobytes, &Draft::limitsByKilobytes, "4294967296", false},
  };
  for (const auto& b : bounds) {
    Draft d = ipsecDraft();
    d.*b.field = b.value;
    if (b.limit) d.*b.limit = true;
    // In the kilobyte rows the seconds limit also stays on with its valid default, so a bad value
    // still gives exactly one problem.
    EXPECT_EQ(d.ipsecProblems().size(), b.ok ? 0u : 1u) << b.value;
  }
}

TEST(ProfileEditorDraft, ReadsIntegersAsTheFormTypesThem) {
  // The two largest magnitudes differ by sign: 9223372036854775808 fits only when negative. "+-1"
  // fails because one sign at most is taken off, leaving "-" where a digit is needed.
  const std::pair<const char*, std::optional<std::int64_t>> cases[] = {
      {"0", 0},
      {"42", 42},
      {"+42", 42},
      {"-42", -42},
      {"\t 42 \u3000", 42},
      {"\u00a042\u2009", 42},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", std::nullopt},
      {"-9223372036854775809", std::nullopt},
      {"", std::nullopt},
      {"  ", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"+-1", std::nullopt},
      {"4 2", std::nullopt},
      {"42\n", std::nullopt},
      {"0x10", std::nullopt},
      {"1e3", std::nullopt},
      {"\u0664\u0662", std::nullopt},  // Arabic-Indic digits
  };
  for (const auto& [text, value] : cases) EXPECT_EQ(parsedInteger(text), value) << "\"" << text << "\"";
  // The inner space stays, as trimming touches only the ends.
  EXPECT_EQ(trimmedOrNil(" \n a b \r\u0085"), "a b");
  EXPECT_EQ(trimmedOrNil(" \n\t\u2028"), "\u2028");  // not a line break of the two trimmings
  EXPECT_EQ(trimmedOrNil(" \n\t"), std::nullopt);
  // The line break is not a blank, so it stays and protects the space before it from being
  // trimmed.
  EXPECT_EQ(trimmedOfBlanks("\t x \n"), "x \n");
}

TEST(ProfileEditorDraft, TellsPlainHostsFromHostsWithPortsOrPaths) {
  const std::pair<const char*, bool> cases[] = {
      {"vpn.example.com", true},
      {"VPN-1.example.com", true},
      {"10.0.0.1", true},
      {"2001:db8::1", true},
      {"fe80:0:0:0:0:0:0:1", true},
      {"::1", true},
      {"::", true},
      {"::ffff:10.0.0.1", true},
      {"vpn.example.com:443", false},
      {"vpn.example.com/remote", false},
      {"[2001:db8::1]", false},
      {"[::1]:500", false},
      {"-vpn.example.com", false},
      {".example.com", false},
      {"vpn example.com", false},
      {"vpn_1.example.com", false},
      {"", false},
      {":", false},
  };
  for (const auto& [host, plain] : cases) EXPECT_EQ(isPlainHost(host), plain) << host;
  // The address reader stops at a NUL; the whole text must still be a host.
  EXPECT_FALSE(isPlainHost(std::string("::1\0:500", 8)));
  // The length counts the 15 characters of the name and the NUL after it, which the constructor
  // without a length would drop.
  EXPECT_FALSE(isPlainHost(std::string("vpn.example.com\0", 16)));
}

TEST(ProfileEditorDraft, TakesIPsecServersAsHostsOnly) {
  const std::pair<const char*, bool> servers[] = {
      {"https://vpn.example.com", true}, {"  vpn.example.com\n", true}, {"2001:db8::10", true},
      {"::1", true},                     {"ipsec://[::1]", false},      {"vpn.example.com:4500", false},
      {"vpn.example.com/path", false},   {"https://vpn.example.com/", false},
  };
  for (const auto& [server, ok] : servers) {
    Draft d = ipsecDraft();
    d.server = server;
    EXPECT_EQ(d.ipsecProblems().empty(), ok) << server;
  }
  // Backup servers lose no scheme: "://" makes one a path.
  Draft d = ipsecDraft();
  d.backupGateways = {"https://b.example.com"};
  EXPECT_EQ(d.ipsecProblems().size(), 1u);
  // Surrounding blanks and empty entries are accepted because ipsecOptions() trims the first and
  // drops the second.
  d.backupGateways = {" b.example.com ", "", "::1"};
  EXPECT_TRUE(d.ipsecProblems().empty());
}

TEST(ProfileEditorDraft, MakesIPsecOptionsFromTheTypedFields) {
  Draft d = ipsecDraft();
  d.localID = "  me@example.com ";
  d.backupGateways = {" b1.example.com", "", "\t", "b2.example.com\n"};
  // Deliberately out of order, to show the sorting by raw value: the result below is modp2048,
  // modp4096, ecp256.
  d.ipsec.phase1.dhGroups = {G::modp4096, G::ecp256, G::modp2048};
  d.phase1KeyLife = " 28800 ";
  d.phase2Seconds = "3600";
  d.limitsByKilobytes = true;
  d.phase2Kilobytes = "+10240";
  // This and xauth are edited in the record itself and have no typed field, so they must come
  // through in the copy that ipsecOptions() starts from.
  d.ipsec.exchangeMode = IPsecOptions::ExchangeMode::main;
  d.ipsec.xauth = false;

  IPsecOptions o = d.ipsecOptions();
  EXPECT_EQ(o.localID, "me@example.com");
  EXPECT_EQ(o.backupGateways, (std::vector<std::string>{"b1.example.com", "b2.example.com"}));
  EXPECT_EQ(o.phase1.dhGroups, (std::vector<G>{G::modp2048, G::modp4096, G::ecp256}));
  EXPECT_EQ(o.phase1.keyLife, 28800);
  EXPECT_EQ(o.phase2.keyLifeSeconds, 3600);
  EXPECT_EQ(o.phase2.keyLifeKilobytes, 10240);
  EXPECT_EQ(o.exchangeMode, IPsecOptions::ExchangeMode::main);
  EXPECT_FALSE(o.xauth);

  // The text still says "3600", but a limit that is off yields no value.
  d.limitsBySeconds = false;
  // ipsecOptions() does not refuse bad text. It gives 0, which lies below the allowed range;
  // problems() is what reports it.
  d.phase1KeyLife = "long";
  o = d.ipsecOptions();
  EXPECT_EQ(o.phase1.keyLife, 0);
  EXPECT_EQ(o.phase2.keyLifeSeconds, std::nullopt);
  d.limitsByKilobytes = true;
  // With the limit on, unreadable text gives the same result as a limit that is off, so the two
  // cannot be told apart after conversion.
  d.phase2Kilobytes = "many";
  EXPECT_EQ(d.ipsecOptions().phase2.keyLifeKilobytes, std::nullopt);
}

TEST(ProfileEditorDraft, MakesAProfileForEachKindAndLeavesOtherRecordsOut) {
  const UUID id = *UUID::fromString("E621E1F8-C36C-495A-93FC-0C247A3E6E5F");

  Draft gp = named();
  gp.name = "  Office \n";
  gp.description = " \t";
  gp.username = " alice@example.com ";
  // The port and path survive for this vendor. Only the blanks and the scheme are removed; the
  // plain host rule belongs to IPsec.
  gp.server = " https://vpn.example.com:8443/portal ";
  gp.connectTo = GlobalProtectOptions::ConnectTarget::gateway;
  gp.preferredGateway = " gw1 ";
  // The realm and the configuration below are left over from other vendors. Neither may reach the
  // profile, and the server must not be taken from the configuration.
  gp.realm = "ignored";
  gp.openvpnConfig = OpenVPNConfig::parse(testing::clientWith(""));
  Profile p = gp.makeProfile(id);
  EXPECT_EQ(p.id, id);
  EXPECT_EQ(p.name, "Office");
  EXPECT_EQ(p.description, std::nullopt);
  EXPECT_EQ(p.username, "alice@example.com");
  EXPECT_EQ(p.server, "vpn.example.com:8443/portal");
  EXPECT_TRUE(p.rememberPassword);
  EXPECT_EQ(p.globalProtect, (GlobalProtectOptions{GlobalProtectOptions::ConnectTarget::gateway, "gw1"}));
  // No advanced record appears because the MTU, the UDP switch and the trusted servers are all at
  // their defaults.
  EXPECT_FALSE(p.fortinet || p.ipsec || p.openvpn || p.advanced);
  gp.trustedServers = {{"vpn.example.com", 443, kPin}};
  EXPECT_EQ(gp.makeProfile(id).advanced, (AdvancedOptions{std::nullopt, false, {{"vpn.example.com", 443, kPin}}}));
  // Emptied so that the MTU alone has to bring the advanced record back.
  gp.trustedServers.clear();
  gp.mtu = " 1400 ";
  EXPECT_EQ(gp.makeProfile(id).advanced, (AdvancedOptions{1400, false, {}}));

  Draft ssl = named(Vendor::fortinet);
  ssl.realm = " sales ";
  ssl.fortinetSignIn = FortinetOptions::SignIn::saml;
  // A single setting away from its default is enough for an advanced record, even with no MTU.
  ssl.disableUDP = true;
  p = ssl.makeProfile(id);
  EXPECT_EQ(p.fortinet, (FortinetOptions{FortinetOptions::Connection::sslVPN, "sales", FortinetOptions::SignIn::saml}));
  EXPECT_FALSE(p.globalProtect || p.ipsec || p.openvpn);
  EXPECT_EQ(p.advanced, (AdvancedOptions{std::nullopt, true, {}}));
  EXPECT_EQ(p.engine(), EngineKind::openconnect);

  Draft ipsec = ipsecDraft();
  // Given in reverse, so the profile shows that makeProfile() goes through ipsecOptions() and its
  // sorting rather than copying the record.
  ipsec.ipsec.phase1.dhGroups = {G::modp4096, G::modp2048};
  p = ipsec.makeProfile(id);
  ASSERT_TRUE(p.ipsec);
  EXPECT_EQ(p.ipsec->phase1.dhGroups, (std::vector<G>{G::modp2048, G::modp4096}));
  EXPECT_EQ(p.engine(), EngineKind::strongswan);
  EXPECT_EQ(p.advanced, std::nullopt);

  Draft ovpn = named(Vendor::watchguard);
  // This server and the MTU below are both expected to disappear: the first remote replaces the
  // server, and OpenVPN profiles get no advanced record.
  ovpn.server = "typed.example.com";
  ovpn.mtu = "1400";
  ovpn.otp = OpenVPNOptions::OTP::comma;
  ovpn.reconnect = true;
  // The two remotes go ahead of the fixture's text, so "first.example.com" is the first one found;
  // its port and protocol are not part of the server.
  ovpn.openvpnConfig = OpenVPNConfig::parse("remote first.example.com 443 tcp\nremote second.example.com\n" +
                                            testing::clientWith(""));
  p = ovpn.makeProfile(id);
  EXPECT_EQ(p.server, "first.example.com");
  EXPECT_EQ(p.openvpn, (OpenVPNOptions{ovpn.openvpnConfig->text(), OpenVPNOptions::OTP::comma, true}));
  EXPECT_FALSE(p.globalProtect || p.fortinet || p.ipsec || p.advanced);
  // Without a configuration there is no remote to take, so the typed server comes back and no
  // OpenVPN record is written.
  ovpn.openvpnConfig.reset();
  p = ovpn.makeProfile(id);
  EXPECT_EQ(p.server, "typed.example.com");
  EXPECT_EQ(p.openvpn, std::nullopt);
}

TEST(ProfileEditorDraft, FillsFromAProfileAndMakesItAgain) {
  const UUID id = UUID::random();
  // The vendor and rememberPassword are left at the defaults of Profile, so this case also carries
  // a false rememberPassword through the round trip, where the other two carry true.
  Profile gp;
  gp.id = id;
  gp.name = "GP";
  gp.description = "Head office";
  gp.server = "vpn.example.com";
  gp.username = "alice";
  gp.globalProtect = GlobalProtectOptions{GlobalProtectOptions::ConnectTarget::gateway, "gw"};
  gp.advanced = AdvancedOptions{1300, true, {{"vpn.example.com", 443, kPin}}};

  Profile ipsec;
  ipsec.id = id;
  ipsec.name = "IPsec";
  ipsec.vendor = Vendor::fortinet;
  ipsec.server = "fw.example.com";
  ipsec.rememberPassword = true;
  ipsec.fortinet = FortinetOptions{FortinetOptions::Connection::ipsec, "r", FortinetOptions::SignIn::password};
  ipsec.ipsec = IPsecOptions{};
  ipsec.ipsec->exchangeMode = IPsecOptions::ExchangeMode::main;
  ipsec.ipsec->localID = "branch";
  // Already trimmed and not blank, as the entries must be to come back unchanged from
  // ipsecOptions().
  ipsec.ipsec->backupGateways = {"b.example.com"};
  ipsec.ipsec->phase1.keyLife = 3600;
  // Leaves kilobytes as the only limit, the opposite of the defaults, so both switches have to be
  // derived from the record.
  ipsec.ipsec->phase2.keyLifeSeconds.reset();
  ipsec.ipsec->phase2.keyLifeKilobytes = 10240;

  Profile ovpn;
  ovpn.id = id;
  ovpn.name = "OVPN";
  ovpn.vendor = Vendor::openvpn;
  // Has to equal the first remote of the fixture's configuration, because makeProfile() takes the
  // server from there.
  ovpn.server = "vpn.example";
  ovpn.rememberPassword = true;
  ovpn.openvpn =
      OpenVPNOptions{OpenVPNConfig::parse(testing::clientWith("")).text(), OpenVPNOptions::OTP::append, true};

  for (const Profile& p : {gp, ipsec, ovpn}) {
    SCOPED_TRACE(p.name);
    Draft d(p);
    EXPECT_EQ(d.preSharedKey, "");
    EXPECT_FALSE(d.hasPreSharedKey);
    EXPECT_FALSE(d.openvpnConfig);
    if (p.openvpn) d.openvpnConfig = OpenVPNConfig::parse(p.openvpn->config);  // the editor's part
    // Stands for a key saved elsewhere; without it problems() would ask for one, since a Profile
    // does not tell the draft about its key.
    if (p.ipsec) d.hasPreSharedKey = true;
    EXPECT_EQ(d.problems(), Problems{});
    // Compares the whole profile, so a field that the constructor or makeProfile() forgets makes
    // this fail.
    EXPECT_EQ(d.makeProfile(id), p);
  }

  Draft d(gp);
  EXPECT_EQ(d.mtu, "1300");
  EXPECT_EQ(d.description, "Head office");
  d = Draft(ipsec);
  EXPECT_EQ(d.localID, "branch");
  EXPECT_EQ(d.backupGateways, std::vector<std::string>{"b.example.com"});
  EXPECT_EQ(d.phase1KeyLife, "3600");
  EXPECT_FALSE(d.limitsBySeconds);
  // With no seconds limit in the record the text stays at the draft's default instead of becoming
  // empty.
  EXPECT_EQ(d.phase2Seconds, "43200");
  EXPECT_TRUE(d.limitsByKilobytes);
  EXPECT_EQ(d.phase2Kilobytes, "10240");
  EXPECT_EQ(d.realm, "r");

  // A profile without option records takes the defaults.
  Profile bare;
  bare.vendor = Vendor::fortinet;
  d = Draft(bare);
  EXPECT_EQ(d.ipsec, IPsecOptions{});
  EXPECT_EQ(d.fortinetConnection, FortinetOptions::Connection::sslVPN);
  EXPECT_EQ(d.mtu, "");
  // A new draft starts with true, but one filled from a profile takes over that profile's value,
  // which is false by default.
  EXPECT_FALSE(d.rememberPassword);
  EXPECT_EQ(d.otp, OpenVPNOptions::OTP::none);
}

}  // namespace
}  // namespace tovik
