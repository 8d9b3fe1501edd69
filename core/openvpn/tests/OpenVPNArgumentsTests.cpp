// What each argument kind accepts, how shapes match word lists, and the
// checks of the "dns" directive.
#include <gtest/gtest.h>

#include "core/openvpn/OpenVPNArguments.hpp"

namespace tovik {
namespace {

using Argument = OpenVPNConfig::Argument;
using Words = std::vector<std::string>;

std::string pairs(int n, const char* pair = "AB") {
  std::string out;
  for (int i = 0; i < n; ++i) out += (i ? ":" : "") + std::string(pair);
  return out;
}

// Three 63-byte labels and one of `last` bytes: 192 + `last` bytes.
std::string longName(std::size_t last) {
  return std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') + "." + std::string(last, 'd');
}

struct ArgumentCase {
  const char* name;
  Argument kind;
  std::string word;
  bool accepted;
};

TEST(OpenVPNArguments, KindsAcceptWhatTheyName) {
  const Argument port = Argument::number(1, 65535);
  const Argument int32 = Argument::number(0, 2147483647);
  const ArgumentCase cases[] = {
      {"port 1194", port, "1194", true},
      {"port 0", port, "0", false},
      {"port 65536", port, "65536", false},
      {"port with plus", port, "+1194", false},
      {"port empty", port, "", false},
      {"port leading zeros", port, "0080", true},
      {"port eleven bytes", port, "00000001194", false},
      {"port full-width digits", port, "\xEF\xBC\x91\xEF\xBC\x92", false},
      {"int32 max", int32, "2147483647", true},
      {"int32 max plus one", int32, "2147483648", false},
      {"ten nines", int32, "9999999999", false},
      {"words exact", Argument::words({"udp", "tcp"}), "tcp", true},
      {"words case", Argument::words({"udp", "tcp"}), "TCP", false},
      {"hex a0", Argument::hex(4), "a0", true},
      {"hex 80E8", Argument::hex(4), "80E8", true},
      {"hex five digits", Argument::hex(4), "12345", false},
      {"hex 0x", Argument::hex(4), "0x80", false},
      {"hex empty", Argument::hex(4), "", false},
      {"fingerprint 32", Argument::fingerprint({32}), pairs(32), true},
      {"fingerprint lower case", Argument::fingerprint({32}), pairs(32, "ab"), true},
      {"fingerprint 31", Argument::fingerprint({32}), pairs(31), false},
      {"fingerprint 33", Argument::fingerprint({32}), pairs(33), false},
      {"fingerprint one digit pair", Argument::fingerprint({32}), pairs(31) + ":A", false},
      {"fingerprint three digit pair", Argument::fingerprint({32}), pairs(31) + ":ABC", false},
      {"fingerprint double colon", Argument::fingerprint({32}), pairs(16) + "::" + pairs(15), false},
      {"fingerprint trailing colon", Argument::fingerprint({32}), pairs(32) + ":", false},
      {"fingerprint 20 of 20 or 32", Argument::fingerprint({20, 32}), pairs(20), true},
      {"either first", Argument::either(Argument::ipv4(), Argument::words({"default"})), "10.0.0.1", true},
      {"either second", Argument::either(Argument::ipv4(), Argument::words({"default"})), "default", true},
      {"either neither", Argument::either(Argument::ipv4(), Argument::words({"default"})), "x", false},
      {"ipv4", Argument::ipv4(), "10.0.0.1", true},
      {"ipv4 three parts", Argument::ipv4(), "10.0.0", false},
      {"ipv4 256", Argument::ipv4(), "10.0.0.256", false},
      {"ipv4 leading blank", Argument::ipv4(), " 10.0.0.1", false},
      {"ipv6", Argument::ipv6(), "fd00::1", true},
      {"ipv6 any", Argument::ipv6(), "::", true},
      {"ipv6 zone", Argument::ipv6(), "fd00::1%en0", false},
      {"ipv6 no colon", Argument::ipv6(), "1234", false},
      {"ipv6 mapped", Argument::ipv6(), "::ffff:10.0.0.1", true},
      {"ipv6 network", Argument::ipv6Network(), "fd00::/64", true},
      {"ipv6 network 129", Argument::ipv6Network(), "fd00::/129", false},
      {"ipv6 network no prefix", Argument::ipv6Network(), "fd00::", false},
      {"ipv6 network two slashes", Argument::ipv6Network(), "fd00::/64/1", false},
      {"domain", Argument::domain(), "vpn.example", true},
      {"domain trailing dot", Argument::domain(), "vpn.example.", true},
      {"domain empty label", Argument::domain(), "vpn..example", false},
      {"domain leading hyphen", Argument::domain(), "-vpn.example", false},
      {"domain trailing hyphen label", Argument::domain(), "vpn-.example", false},
      {"domain underscore", Argument::domain(), "vpn_1.example", true},
      {"domain 64-byte label", Argument::domain(), std::string(64, 'a') + ".example", false},
      {"domain 63-byte label", Argument::domain(), std::string(63, 'a') + ".example", true},
      {"domain lone dot", Argument::domain(), ".", false},
      {"domain shell", Argument::domain(), "$(id)", false},
      {"domain 253 bytes", Argument::domain(), longName(61), true},
      {"domain 253 bytes and a dot", Argument::domain(), longName(61) + ".", true},
      {"domain 254 bytes", Argument::domain(), longName(62), false},
      {"host ipv4", Argument::host(), "10.0.0.1", true},
      {"host ipv6", Argument::host(), "fd00::1", true},
      {"host domain", Argument::host(), "vpn.example", true},
      {"host blank", Argument::host(), "vpn example", false},
      {"cipher list", Argument::cipherList(), "AES-256-GCM:CHACHA20-POLY1305", true},
      {"cipher list blank", Argument::cipherList(), "AES-256-GCM AES-128-GCM", false},
      {"cipher list 250", Argument::cipherList(), std::string(250, 'A'), true},
      {"cipher list 251", Argument::cipherList(), std::string(251, 'A'), false},
      {"cipher list non-ascii letter", Argument::cipherList(), "A\xC3\xA9", false},
      {"text sentence", Argument::text(), "Enter your one-time code", true},
      {"text 200 bytes", Argument::text(), std::string(200, 'x'), true},
      {"text 201 bytes", Argument::text(), std::string(201, 'x'), false},
      {"text tab", Argument::text(), "a\tb", false},
      {"text line feed", Argument::text(), "a\nb", false},
      {"text delete", Argument::text(), "a\x7F", false},
      {"text C1 control", Argument::text(), "a\xC2\x85", false},
      {"text empty", Argument::text(), "", false},
      {"text non-ascii", Argument::text(),
       "C\xC3\xB3"
       "digo",
       true},
  };
  for (const auto& c : cases) EXPECT_EQ(c.kind.accepts(c.word), c.accepted) << c.name;
}

TEST(OpenVPNArguments, ShapesCountAndCheckEveryPosition) {
  const OpenVPNConfig::Shape redirect{0, {}, Argument::words({"def1", "bypass-dns"})};
  EXPECT_TRUE(redirect.accepts({}));
  EXPECT_TRUE(redirect.accepts({"def1"}));
  EXPECT_TRUE(redirect.accepts({"def1", "bypass-dns"}));
  EXPECT_FALSE(redirect.accepts({"def1", "local"}));

  const OpenVPNConfig::Shape remote{1, {Argument::host(), Argument::number(1, 65535)}, std::nullopt};
  EXPECT_FALSE(remote.accepts({}));
  EXPECT_TRUE(remote.accepts({"vpn.example"}));
  EXPECT_TRUE(remote.accepts({"vpn.example", "443"}));
  EXPECT_FALSE(remote.accepts({"vpn.example", "443", "x"}));
  EXPECT_FALSE(remote.accepts({"vpn.example", "0"}));

  const OpenVPNConfig::Shape none{};
  EXPECT_TRUE(none.accepts({}));
  EXPECT_FALSE(none.accepts({""}));
}

struct DNSCase {
  const char* name;
  Words words;
  bool valid;
};

TEST(OpenVPNArguments, DNSDirectiveChecks) {
  const DNSCase cases[] = {
      {"addresses with bracketed port", {"server", "1", "address", "10.0.0.1", "[fd00::53]:53"}, true},
      {"address with port", {"server", "1", "address", "10.0.0.1:5353"}, true},
      {"priority 127", {"server", "127", "address", "10.0.0.1"}, true},
      {"priority -128", {"server", "-128", "address", "10.0.0.1"}, true},
      {"priority +5", {"server", "+5", "address", "10.0.0.1"}, true},
      {"priority 128", {"server", "128", "address", "10.0.0.1"}, false},
      {"priority -129", {"server", "-129", "address", "10.0.0.1"}, false},
      {"priority word", {"server", "one", "address", "10.0.0.1"}, false},
      {"no address", {"server", "1", "address"}, false},
      {"eight addresses",
       {"server", "1", "address", "10.0.0.1", "10.0.0.2", "10.0.0.3", "10.0.0.4", "10.0.0.5", "10.0.0.6", "10.0.0.7",
        "10.0.0.8"},
       true},
      {"nine addresses",
       {"server", "1", "address", "10.0.0.1", "10.0.0.2", "10.0.0.3", "10.0.0.4", "10.0.0.5", "10.0.0.6", "10.0.0.7",
        "10.0.0.8", "10.0.0.9"},
       false},
      {"port zero", {"server", "1", "address", "10.0.0.1:0"}, false},
      {"bad bracketed address", {"server", "1", "address", "[10.0.0.1]:53"}, false},
      {"hostname", {"server", "1", "address", "dns.example"}, false},
      {"search domains alone", {"search-domains"}, false},
      {"search domains", {"search-domains", "corp.example", "vpn.example"}, true},
      {"search domain shell", {"search-domains", "$(id)"}, false},
      {"transport DoH", {"server", "1", "transport", "DoH"}, true},
      {"transport doh", {"server", "1", "transport", "doh"}, false},
      {"dnssec optional", {"server", "1", "dnssec", "optional"}, true},
      {"dnssec two words", {"server", "1", "dnssec", "yes", "no"}, false},
      {"resolve domains", {"server", "1", "resolve-domains", "corp.example"}, true},
      {"sni", {"server", "1", "sni", "dns.example"}, true},
      {"unknown setting", {"server", "1", "exclude-domains", "x.example"}, false},
      {"unknown first word", {"nameserver", "10.0.0.1"}, false},
      {"nothing", {}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(OpenVPNConfig::dnsArgumentsAreValid(c.words), c.valid) << c.name;
  EXPECT_TRUE(OpenVPNConfig::dnsServerAddressIsValid("[::1]:65535"));
  EXPECT_FALSE(OpenVPNConfig::dnsServerAddressIsValid("[::1]:65536"));
  EXPECT_FALSE(OpenVPNConfig::dnsServerAddressIsValid("10.0.0.1:"));
}

}  // namespace
}  // namespace tovik
