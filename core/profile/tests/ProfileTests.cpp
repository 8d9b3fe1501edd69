// Profiles and their option records: the profile file round trip, defaults
// for everything an earlier version may not have written, the typed errors of
// every kind of wrong value, the engine choice and equality.
#include <fstream>
#include <sstream>
#include <unordered_set>

#include <gtest/gtest.h>

#include "core/profile/Profile.hpp"

namespace tovik {
namespace {

// Returns a whole fixture file as text. The path starts at TOVIK_SOURCE_DIR, which the build has
// to define as a string literal for the tests.
std::string readFixture(const std::string& name) {
  std::ifstream in(std::string(TOVIK_SOURCE_DIR) + "/core/profile/tests/fixtures/" + name);
  // An ASSERT would not compile here, since it returns without a value from a function that must
  // give a string. A missing file is therefore recorded as a failure with its name, and the caller
  // goes on with an empty text.
  EXPECT_TRUE(in) << name;
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Makes a pin whose 32 digest bytes all equal the given letter. The same letter gives equal pins
// and different letters give different ones, which is all the equality and hash tests need.
CertificatePin pin(char fill) {
  std::uint8_t digest[32];
  std::fill(std::begin(digest), std::end(digest), static_cast<std::uint8_t>(fill));
  return CertificatePin::fromSHA256(digest, sizeof digest);
}

// Sets only the four required fields, so a test adds just what it is about. The identifier is
// fixed: two profiles made here for the same vendor are equal until one of them is changed.
Profile minimalProfile(Vendor vendor) {
  Profile p;
  // fromString gives no value for a malformed text, so the dereference relies on this literal
  // being well formed.
  p.id = *UUID::fromString("E621E1F8-C36C-495A-93FC-0C247A3E6E5F");
  p.name = "Office";
  p.vendor = vendor;
  p.server = "vpn.example.com";
  return p;
}

TEST(ProfileFile, EveryFieldReadsAndWritesBack) {
  auto profiles = TovikJSON::decode<std::vector<Profile>>(readFixture("profile-every-field.json"));
  // Has to stop the test on failure, because the next line takes the first element of the list.
  ASSERT_EQ(profiles.size(), 1u);
  const Profile& p = profiles[0];
  using IP = IPsecOptions;
  // Written out by hand and kept away from the default values, so that a key which the reader
  // skips or puts into the wrong member shows up as a difference. The named members must stay in
  // the order in which the struct declares them, or this does not compile.
  const Profile expected{
      .id = *UUID::fromString("E621E1F8-C36C-495A-93FC-0C247A3E6E5F"),
      .name = "Office",
      .description = "Head office, all records present",
      .vendor = Vendor::fortinet,
      .server = "vpn.example.com:10443/remote",
      .username = "alice",
      .rememberPassword = true,
      .globalProtect = GlobalProtectOptions{GlobalProtectOptions::ConnectTarget::gateway, "gw-eu.example.com"},
      .fortinet = FortinetOptions{FortinetOptions::Connection::ipsec, "staff", FortinetOptions::SignIn::saml},
      .ipsec =
          IP{.exchangeMode = IP::ExchangeMode::main,
             .localID = "alice@example.com",
             .xauth = false,
             .backupGateways = {"vpn2.example.com", "192.0.2.7"},
             .phase1 = {.proposals = {{IP::Encryption::tripleDES, IP::Authentication::md5}},
                        .dhGroups = {IP::DHGroup::modp1024, IP::DHGroup::ecp256},
                        .keyLife = 28800,
                        .deadPeerDetection = false},
             .phase2 = {.proposals = {{IP::Encryption::aes256GCM, IP::Authentication::sha512},
                                      {IP::Encryption::aes192, IP::Authentication::sha384}},
                        .keyLifeSeconds = 3600,
                        .keyLifeKilobytes = 10240,
                        .pfs = false,
                        .dhGroup = IP::DHGroup::ecp521}},
      .openvpn = OpenVPNOptions{"client\ndev tun\nremote vpn.example.com 1194 udp\n", OpenVPNOptions::OTP::comma, true},
      .advanced = AdvancedOptions{
          .mtu = 1400,
          .disableUDP = true,
          .trustedServers = {
              {"vpn.example.com", 10443,
               *CertificatePin::fromRaw("pin-sha256:VIvehxhDt2KjN5O2MU6TnoXZFEsHIwCppUURj1ynWsE=")},
              {"vpn2.example.com", 443,
               *CertificatePin::fromRaw("pin-sha256:6y8eM3dTy66ZvrzV/n7mgrsBRLF3Llx4QFy9nd6aRyI=")}}}};
  EXPECT_EQ(p, expected);
  // The profile also carries GlobalProtect and OpenVPN records; neither draws the choice away from
  // the Fortinet connection.
  EXPECT_EQ(p.engine(), EngineKind::strongswan);

  // Written back: the same document, except that the identifier is written in
  // upper case (the file has it in lower case).
  Json file = TovikJSON::parse(readFixture("profile-every-field.json"));
  file[0]["id"] = "E621E1F8-C36C-495A-93FC-0C247A3E6E5F";
  // Both sides pass through the same encoder, so the layout of the fixture file plays no part and
  // only keys and values are compared.
  EXPECT_EQ(TovikJSON::encode(profiles), TovikJSON::encode(file));
  // Reading the written text once more must give equal records, not just text that looks alike.
  EXPECT_EQ(TovikJSON::decode<std::vector<Profile>>(TovikJSON::encode(profiles)), profiles);
}

// The option records must stay absent here instead of appearing with their defaults. A consumer
// can therefore tell a profile without a record from one whose record was left at its defaults.
TEST(ProfileFile, OnlyRequiredFieldsGetEveryDefault) {
  auto profiles = TovikJSON::decode<std::vector<Profile>>(readFixture("profile-required-only.json"));
  ASSERT_EQ(profiles.size(), 1u);
  const Profile& p = profiles[0];
  EXPECT_EQ(p.id.uuidString(), "0F3C2B1A-9E8D-4C7B-A6F5-E4D3C2B1A098");
  EXPECT_EQ(p.name, "Old profile");
  // This equals the member's default but comes from the file, since the reader requires the key.
  EXPECT_EQ(p.vendor, Vendor::globalProtect);
  EXPECT_EQ(p.server, "gp.example.com");
  EXPECT_EQ(p.description, std::nullopt);
  EXPECT_EQ(p.username, std::nullopt);
  EXPECT_FALSE(p.rememberPassword);
  EXPECT_EQ(p.globalProtect, std::nullopt);
  EXPECT_EQ(p.fortinet, std::nullopt);
  EXPECT_EQ(p.ipsec, std::nullopt);
  EXPECT_EQ(p.openvpn, std::nullopt);
  EXPECT_EQ(p.advanced, std::nullopt);
  // Absent optionals leave no key behind. remember_password is a plain flag, so it is written even
  // when false.
  EXPECT_EQ(TovikJSON::encode(p),
            R"({"id":"0F3C2B1A-9E8D-4C7B-A6F5-E4D3C2B1A098","name":"Old profile","remember_password":false,)"
            R"("server":"gp.example.com","vendor":"globalprotect"})");
}

// Each empty or partial option record read back with its defaults filled in,
// then written with every key its record always writes.
TEST(ProfileFile, PartialOptionRecordsAreWrittenBackWithTheirDefaults) {
  // Both fragments are members without the enclosing braces. An empty third text means that the
  // member must leave no trace in the output.
  struct Case {
    const char* name;
    const char* member;  // added to a minimal profile
    const char* written;
  };
  // The rows show which members have a default and which do not: disable_udp and trusted_servers
  // are written for any "advanced" record, but mtu only when it was given. Likewise the empty
  // "ipsec" record comes back with key_life_seconds and without key_life_kilobytes. A null record
  // is dropped as a whole, while {} is kept and filled in.
  const Case cases[] = {
      {"fortinet empty", R"("fortinet":{})", R"("fortinet":{"connection":"ssl_vpn","sign_in":"password"})"},
      {"globalprotect gateway only", R"("globalprotect":{"connect_to":"gateway"})",
       R"("globalprotect":{"connect_to":"gateway"})"},
      {"globalprotect empty", R"("globalprotect":{})", R"("globalprotect":{"connect_to":"portal"})"},
      {"advanced mtu only", R"("advanced":{"mtu":1300})",
       R"("advanced":{"disable_udp":false,"mtu":1300,"trusted_servers":[]})"},
      {"advanced empty", R"("advanced":{})", R"("advanced":{"disable_udp":false,"trusted_servers":[]})"},
      {"openvpn config only", R"("openvpn":{"config":"client\n"})",
       R"("openvpn":{"config":"client\n","otp":"none","reconnect":false})"},
      {"openvpn null otp and reconnect", R"("openvpn":{"config":"","otp":null,"reconnect":null})",
       R"("openvpn":{"config":"","otp":"none","reconnect":false})"},
      {"ipsec empty", R"("ipsec":{})",
       R"("ipsec":{"backup_gateways":[],"exchange_mode":"aggressive",)"
       R"("phase1":{"dead_peer_detection":true,"dh_groups":[14],"key_life":86400,)"
       R"("proposals":[{"authentication":"sha256","encryption":"aes128"},)"
       R"({"authentication":"sha256","encryption":"aes256"}]},)"
       R"("phase2":{"dh_group":14,"key_life_seconds":43200,"pfs":true,)"
       R"("proposals":[{"authentication":"sha1","encryption":"aes128"},)"
       R"({"authentication":"sha256","encryption":"aes256"}]},"xauth":true})"},
      {"null records are absent", R"("ipsec":null,"advanced":null)", ""},
      {"unknown keys are dropped", R"("colour":"red","advanced":{"mtu":1300,"extra":[1]})",
       R"("advanced":{"disable_udp":false,"mtu":1300,"trusted_servers":[]})"},
      {"null optional texts are absent", R"("username":null,"description":null,"remember_password":null)", ""},
  };
  // Left without its closing brace so that each row can add its members. The vendor is the same in
  // all rows, because the reader accepts an option record whatever the vendor is.
  const std::string head = R"({"id":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F","name":"n","server":"s","vendor":"sophos")";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Profile p = TovikJSON::decode<Profile>(head + "," + c.member + "}");
    // The comma is added only when something follows it, since JSON does not allow one before the
    // closing brace.
    Json expected = TovikJSON::parse(head + (*c.written ? std::string(",") + c.written : "") + "}");
    // Added once here instead of in each row. The key is missing from the shared head and null in
    // the last row, and both must read as false and be written.
    expected["remember_password"] = false;
    EXPECT_EQ(TovikJSON::encode(p), TovikJSON::encode(expected));
  }
}

// One wrong value at a time in an otherwise complete profile file.
TEST(ProfileFile, EveryKindOfWrongValueGivesTheTypedErrorAtItsPath) {
  using K = JSONError::Kind;
  // The patch addresses its target as a JSON Pointer, and the expected path names the same place
  // in the form used by the error: "/0/advanced/trusted_servers/1/pin" becomes
  // "[0].advanced.trusted_servers[1].pin".
  struct Case {
    const char* name;
    const char* patch;  // one JSON Patch operation against the every-field file
    K kind;
    const char* path;
  };
  // The kinds divide as follows: a required key that is missing gives keyNotFound, a required one
  // that is null gives valueNotFound, another JSON type gives typeMismatch, and the right type
  // with unusable content gives dataCorrupted. So an mtu of "1400" is a mismatch, but 1400.5 is
  // corrupt data. Optional keys have no rows for missing or null, as those read as absent. The
  // last two rows append a second element, so their paths must start with [1].
  const Case cases[] = {
      {"id missing", R"({"op":"remove","path":"/0/id"})", K::keyNotFound, "[0].id"},
      {"id null", R"({"op":"replace","path":"/0/id","value":null})", K::valueNotFound, "[0].id"},
      {"id without hyphens", R"({"op":"replace","path":"/0/id","value":"E621E1F8C36C495A93FC0C247A3E6E5F"})",
       K::dataCorrupted, "[0].id"},
      {"id in braces", R"({"op":"replace","path":"/0/id","value":"{E621E1F8-C36C-495A-93FC-0C247A3E6E5F}"})",
       K::dataCorrupted, "[0].id"},
      {"id not hexadecimal", R"({"op":"replace","path":"/0/id","value":"G621E1F8-C36C-495A-93FC-0C247A3E6E5F"})",
       K::dataCorrupted, "[0].id"},
      {"id a number", R"({"op":"replace","path":"/0/id","value":42})", K::typeMismatch, "[0].id"},
      {"name missing", R"({"op":"remove","path":"/0/name"})", K::keyNotFound, "[0].name"},
      {"name a number", R"({"op":"replace","path":"/0/name","value":1})", K::typeMismatch, "[0].name"},
      {"vendor missing", R"({"op":"remove","path":"/0/vendor"})", K::keyNotFound, "[0].vendor"},
      {"vendor display name", R"({"op":"replace","path":"/0/vendor","value":"Fortinet"})", K::dataCorrupted,
       "[0].vendor"},
      {"vendor unknown", R"({"op":"replace","path":"/0/vendor","value":"cisco"})", K::dataCorrupted, "[0].vendor"},
      {"server missing", R"({"op":"remove","path":"/0/server"})", K::keyNotFound, "[0].server"},
      {"server null", R"({"op":"replace","path":"/0/server","value":null})", K::valueNotFound, "[0].server"},
      {"description a list", R"({"op":"replace","path":"/0/description","value":[]})", K::typeMismatch,
       "[0].description"},
      {"username a number", R"({"op":"replace","path":"/0/username","value":5})", K::typeMismatch, "[0].username"},
      {"remember_password a text", R"({"op":"replace","path":"/0/remember_password","value":"true"})",
       K::typeMismatch, "[0].remember_password"},
      {"remember_password a number", R"({"op":"replace","path":"/0/remember_password","value":1})", K::typeMismatch,
       "[0].remember_password"},
      {"globalprotect a list", R"({"op":"replace","path":"/0/globalprotect","value":[]})", K::typeMismatch,
       "[0].globalprotect"},
      {"connect_to capitalised", R"({"op":"replace","path":"/0/globalprotect/connect_to","value":"Portal"})",
       K::dataCorrupted, "[0].globalprotect.connect_to"},
      {"preferred_gateway a number", R"({"op":"replace","path":"/0/globalprotect/preferred_gateway","value":1})",
       K::typeMismatch, "[0].globalprotect.preferred_gateway"},
      {"connection case name", R"({"op":"replace","path":"/0/fortinet/connection","value":"sslVPN"})",
       K::dataCorrupted, "[0].fortinet.connection"},
      {"sign_in in capitals", R"({"op":"replace","path":"/0/fortinet/sign_in","value":"SAML"})", K::dataCorrupted,
       "[0].fortinet.sign_in"},
      {"realm a boolean", R"({"op":"replace","path":"/0/fortinet/realm","value":true})", K::typeMismatch,
       "[0].fortinet.realm"},
      {"mtu a text", R"({"op":"replace","path":"/0/advanced/mtu","value":"1400"})", K::typeMismatch,
       "[0].advanced.mtu"},
      {"mtu with a fraction", R"({"op":"replace","path":"/0/advanced/mtu","value":1400.5})", K::dataCorrupted,
       "[0].advanced.mtu"},
      {"disable_udp a text", R"({"op":"replace","path":"/0/advanced/disable_udp","value":"no"})", K::typeMismatch,
       "[0].advanced.disable_udp"},
      {"trusted_servers an object", R"({"op":"replace","path":"/0/advanced/trusted_servers","value":{}})",
       K::typeMismatch, "[0].advanced.trusted_servers"},
      {"trusted server without pin", R"({"op":"remove","path":"/0/advanced/trusted_servers/1/pin"})",
       K::keyNotFound, "[0].advanced.trusted_servers[1].pin"},
      {"trusted server without host", R"({"op":"remove","path":"/0/advanced/trusted_servers/0/host"})",
       K::keyNotFound, "[0].advanced.trusted_servers[0].host"},
      {"trusted server port a text", R"({"op":"replace","path":"/0/advanced/trusted_servers/0/port","value":"443"})",
       K::typeMismatch, "[0].advanced.trusted_servers[0].port"},
      {"trusted server pin not a pin",
       R"({"op":"replace","path":"/0/advanced/trusted_servers/0/pin","value":"sha256:AAAA"})", K::dataCorrupted,
       "[0].advanced.trusted_servers[0].pin"},
      {"exchange_mode capitalised", R"({"op":"replace","path":"/0/ipsec/exchange_mode","value":"Main"})",
       K::dataCorrupted, "[0].ipsec.exchange_mode"},
      {"xauth a text", R"({"op":"replace","path":"/0/ipsec/xauth","value":"yes"})", K::typeMismatch,
       "[0].ipsec.xauth"},
      {"backup gateway a number", R"({"op":"replace","path":"/0/ipsec/backup_gateways/1","value":7})",
       K::typeMismatch, "[0].ipsec.backup_gateways[1]"},
      {"dh group not an IKE group", R"({"op":"replace","path":"/0/ipsec/phase1/dh_groups/1","value":3})",
       K::dataCorrupted, "[0].ipsec.phase1.dh_groups[1]"},
      {"dh group as a text", R"({"op":"replace","path":"/0/ipsec/phase2/dh_group","value":"14"})", K::typeMismatch,
       "[0].ipsec.phase2.dh_group"},
      {"encryption case name", R"({"op":"replace","path":"/0/ipsec/phase1/proposals/0/encryption","value":"tripleDES"})",
       K::dataCorrupted, "[0].ipsec.phase1.proposals[0].encryption"},
      {"proposal without authentication", R"({"op":"remove","path":"/0/ipsec/phase2/proposals/1/authentication"})",
       K::keyNotFound, "[0].ipsec.phase2.proposals[1].authentication"},
      {"authentication unknown", R"({"op":"replace","path":"/0/ipsec/phase2/proposals/0/authentication","value":"sha3"})",
       K::dataCorrupted, "[0].ipsec.phase2.proposals[0].authentication"},
      {"key_life a text", R"({"op":"replace","path":"/0/ipsec/phase1/key_life","value":"8h"})", K::typeMismatch,
       "[0].ipsec.phase1.key_life"},
      {"key_life_kilobytes a boolean", R"({"op":"replace","path":"/0/ipsec/phase2/key_life_kilobytes","value":false})",
       K::typeMismatch, "[0].ipsec.phase2.key_life_kilobytes"},
      {"phase2 a list", R"({"op":"replace","path":"/0/ipsec/phase2","value":[]})", K::typeMismatch,
       "[0].ipsec.phase2"},
      {"openvpn config missing", R"({"op":"remove","path":"/0/openvpn/config"})", K::keyNotFound,
       "[0].openvpn.config"},
      {"openvpn config null", R"({"op":"replace","path":"/0/openvpn/config","value":null})", K::valueNotFound,
       "[0].openvpn.config"},
      {"openvpn config a list", R"({"op":"replace","path":"/0/openvpn/config","value":["client"]})", K::typeMismatch,
       "[0].openvpn.config"},
      {"otp capitalised", R"({"op":"replace","path":"/0/openvpn/otp","value":"Comma"})", K::dataCorrupted,
       "[0].openvpn.otp"},
      {"reconnect a text", R"({"op":"replace","path":"/0/openvpn/reconnect","value":"true"})", K::typeMismatch,
       "[0].openvpn.reconnect"},
      {"second profile without server",
       R"({"op":"add","path":"/1","value":{"id":"0F3C2B1A-9E8D-4C7B-A6F5-E4D3C2B1A098","name":"b","vendor":"sophos"}})",
       K::keyNotFound, "[1].server"},
      {"element not an object", R"({"op":"add","path":"/1","value":"profile"})", K::typeMismatch, "[1]"},
  };
  const Json file = TovikJSON::parse(readFixture("profile-every-field.json"));
  // Proves that the unchanged file reads without error, so that a failure in a row comes from its
  // patch. If this fails the rows would tell nothing, hence the ASSERT.
  ASSERT_NO_THROW(js::decode<std::vector<Profile>>(file));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A JSON Patch is an array of operations, so the single one is wrapped. The patched document
    // is a copy and the file itself is const, so no row sees the change of another. The detour
    // through text makes each row take the whole way from parsing to the typed error.
    const std::string text = TovikJSON::encode(file.patch(Json::array({TovikJSON::parse(c.patch)})));
    try {
      TovikJSON::decode<std::vector<Profile>>(text);
      // Names the rows whose wrong value was accepted; the checks below run only when something
      // was thrown.
      ADD_FAILURE() << "read without error";
    } catch (const JSONError& e) {
      // Only JSONError is caught. An exception of another type fails the test and ends it before
      // the remaining rows are tried.
      EXPECT_EQ(e.kind(), c.kind) << e.what();
      // The path is checked as well as the kind, because an error of the right kind raised at
      // another member would otherwise pass.
      EXPECT_EQ(e.codingPath(), c.path) << e.what();
    }
  }
}

// Covers both sides of the rule: what changes the engine, and which records must leave it as it
// is.
TEST(ProfileEngine, FollowsVendorAndOnlyTheFortinetConnection) {
  using C = FortinetOptions::Connection;
  // An empty connection means that the profile gets no Fortinet record at all, not one with the
  // default connection.
  struct Case {
    const char* name;
    Vendor vendor;
    std::optional<C> fortinetConnection;
    bool hasIPsecOptions;
    EngineKind engine;
  };
  // strongSwan may appear only where the vendor is Fortinet and the connection is ipsec. Those two
  // rows differ in whether IPsec options are present and must agree. The GlobalProtect and
  // WatchGuard rows with an ipsec connection show that a Fortinet record kept on another vendor's
  // profile is ignored.
  const Case cases[] = {
      {"globalprotect", Vendor::globalProtect, std::nullopt, false, EngineKind::openconnect},
      {"globalprotect with fortinet ipsec options", Vendor::globalProtect, C::ipsec, true, EngineKind::openconnect},
      {"fortinet without options", Vendor::fortinet, std::nullopt, false, EngineKind::openconnect},
      {"fortinet without options but ipsec options", Vendor::fortinet, std::nullopt, true, EngineKind::openconnect},
      {"fortinet ssl vpn", Vendor::fortinet, C::sslVPN, true, EngineKind::openconnect},
      {"fortinet ipsec without ipsec options", Vendor::fortinet, C::ipsec, false, EngineKind::strongswan},
      {"fortinet ipsec", Vendor::fortinet, C::ipsec, true, EngineKind::strongswan},
      {"watchguard", Vendor::watchguard, C::ipsec, false, EngineKind::openvpn},
      {"sophos", Vendor::sophos, std::nullopt, false, EngineKind::openvpn},
      {"openvpn", Vendor::openvpn, std::nullopt, true, EngineKind::openvpn},
  };
  for (const auto& c : cases) {
    Profile p = minimalProfile(c.vendor);
    // Only the connection matters for the choice; the realm stays empty and the sign-in kind is
    // value-initialised.
    if (c.fortinetConnection) p.fortinet = FortinetOptions{*c.fortinetConnection, std::nullopt, {}};
    if (c.hasIPsecOptions) p.ipsec = IPsecOptions{};
    EXPECT_EQ(p.engine(), c.engine) << c.name;
  }
}

// The comparisons are the defaulted ones, so they go member by member through the optional records
// and lists. Each step on the Fortinet profile starts from a new copy, so it tests one difference
// at a time.
TEST(ProfileEquality, CoversNestedRecordsAndListOrder) {
  const TrustedServer a{"vpn.example.com", 443, pin('a')};
  const TrustedServer b{"vpn2.example.com", 443, pin('b')};
  Profile one = minimalProfile(Vendor::fortinet);
  // Two servers are needed, because the check of the list order further down swaps them.
  one.advanced = AdvancedOptions{std::nullopt, false, {a, b}};
  // The copy owns its optional record and its list, so changing a server in it leaves the first
  // profile as it was.
  Profile other = one;
  EXPECT_EQ(one, other);

  // Host and port stay equal, so only the innermost member can make the two profiles differ.
  other.advanced->trustedServers[1].pin = pin('c');
  EXPECT_NE(one, other) << "pin of one trusted server";

  other = one;
  // Lists are compared position by position: the same two servers swapped are not equal.
  other.advanced->trustedServers = {b, a};
  EXPECT_NE(one, other) << "trusted servers in another order";

  other = one;
  // Hosts are compared as exact text, without folding upper and lower case.
  other.advanced->trustedServers[0].host = "VPN.example.com";
  EXPECT_NE(one, other) << "letter case of a host";

  Profile withConfig = minimalProfile(Vendor::openvpn);
  withConfig.openvpn = OpenVPNOptions{"client\n", OpenVPNOptions::OTP::none, false};
  Profile withoutNewline = withConfig;
  // The configuration is compared byte for byte, so a lost line feed at the end already counts as
  // a change.
  withoutNewline.openvpn->config = "client";
  EXPECT_NE(withConfig, withoutNewline) << "final line feed of the configuration";

  other = one;
  // The first profile has no user name. An optional without a value differs from one that holds an
  // empty text.
  other.username = "";
  EXPECT_NE(one, other) << "absent and empty user name";
}

TEST(TrustedServerHash, KeysOnHostPortAndPin) {
  // The second entry repeats the first and is dropped. Each of the others differs from the first
  // in one member only: the pin, the port, or the letter case of the host.
  std::unordered_set<TrustedServer> servers{{"vpn.example.com", 443, pin('a')},
                                            {"vpn.example.com", 443, pin('a')},
                                            {"vpn.example.com", 443, pin('b')},
                                            {"vpn.example.com", 8443, pin('a')},
                                            {"VPN.example.com", 443, pin('a')}};
  // Five entries less the repeated one. Servers whose hashes happened to coincide would still be
  // kept apart by the equality comparison, so the count does not depend on how well the hash
  // spreads.
  EXPECT_EQ(servers.size(), 4u);
  // The key is built anew, so the lookup succeeds only if equal servers also have equal hashes.
  EXPECT_TRUE(servers.contains({"vpn.example.com", 8443, pin('a')}));
}

TEST(OptionEnumerations, WireValuesAndCaseOrder) {
  // The text in JSON differs from the case name, so renaming a case must not change what is
  // written to a profile.
  EXPECT_EQ(rawValue(FortinetOptions::Connection::sslVPN), "ssl_vpn");
  EXPECT_EQ(enumFromRaw<FortinetOptions::SignIn>("saml"), FortinetOptions::SignIn::saml);
  // This lookup reports an unknown text by giving no value; it is the JSON reader that turns such
  // a text into an error.
  EXPECT_EQ(enumFromRaw<FortinetOptions::SignIn>("Saml"), std::nullopt);
  // The first and last cases are pinned because allCases keeps a fixed order, and moving a table
  // entry would change it.
  EXPECT_EQ(allCases<GlobalProtectOptions::ConnectTarget>().front(), GlobalProtectOptions::ConnectTarget::portal);
  EXPECT_EQ(allCases<FortinetOptions::Connection>().back(), FortinetOptions::Connection::ipsec);
  const auto otp = allCases<OpenVPNOptions::OTP>();
  // Checked before the elements are taken by index below.
  ASSERT_EQ(otp.size(), 3u);
  EXPECT_EQ(rawValue(otp[0]), "none");
  EXPECT_EQ(rawValue(otp[1]), "append");
  EXPECT_EQ(rawValue(otp[2]), "comma");
}

// Profiles may hold identifiers in either letter case. The case is lost on reading, so both forms
// name the same profile, and writing always gives upper case.
TEST(UUIDText, ReadsEitherCaseWritesUpperCase) {
  auto lower = UUID::fromString("e621e1f8-c36c-495a-93fc-0c247a3e6e5f");
  auto upper = UUID::fromString("E621E1F8-C36C-495A-93FC-0C247A3E6E5F");
  // Stops the test here if either text was refused, since both results are dereferenced next.
  ASSERT_TRUE(lower && upper);
  EXPECT_EQ(*lower, *upper);
  EXPECT_EQ(lower->uuidString(), "E621E1F8-C36C-495A-93FC-0C247A3E6E5F");
  // Four of these have the right length of 36 characters and still must fail: a hyphen one place
  // too far on, a leading blank that makes up for a lost digit, the letter G, and a plus sign in
  // place of a hyphen. A check of the length alone would let them through.
  for (const char* bad : {"", "E621E1F8-C36C-495A-93FC-0C247A3E6E5", "E621E1F8-C36C-495A-93FC-0C247A3E6E5F0",
                          "E621E1F8C-36C-495A-93FC-0C247A3E6E5F", " E621E1F8-C36C-495A-93FC-0C247A3E6E5",
                          "E621E1F8-C36C-495A-93FC-0C247A3E6E5G", "E621E1F8+C36C-495A-93FC-0C247A3E6E5F"})
    EXPECT_EQ(UUID::fromString(bad), std::nullopt) << bad;

  UUID a = UUID::random(), b = UUID::random();
  // Two random identifiers could in theory be equal, but with so many random bits that is not to
  // be expected in practice.
  EXPECT_NE(a, b);
  // Eight digits, a hyphen, four digits and another hyphen take up positions 0 to 13, so 14 is the
  // first digit of the third group, where a UUID states its version.
  EXPECT_EQ(a.uuidString()[14], '4');  // version 4
  EXPECT_EQ(UUID::fromString(a.uuidString()), a);
}

}  // namespace
}  // namespace tovik
