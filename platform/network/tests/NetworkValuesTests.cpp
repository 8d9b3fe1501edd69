// The checks on every outside value before it reaches resolv.conf, the bus or
// the kernel: tables of values that pass and values that are refused.
#include "platform/network/NetworkValues.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/text/UTF8.hpp"
#include "platform/network/NetworkError.hpp"

namespace tovik {
namespace {

using namespace std::string_literals;

// The value is a std::string, not a C string, so that a case written with the s suffix keeps its
// NUL and what follows it. The name is printed when a check fails.
struct Case {
  const char* name;
  std::string value;
  bool accepted;
};

// Runs each value through both isAddress() and requireServer(), so the test and the throwing form
// cannot drift apart. The cases with line feeds matter most: written to resolv.conf as they are,
// they would add a nameserver line.
TEST(NetworkValues, ServersAreWholeAddresses) {
  const std::vector<Case> cases{
      {"ipv4", "10.0.0.53", true},
      {"ipv6", "fd00::53", true},
      {"ipv4 mapped", "::ffff:10.0.0.1", true},
      {"empty", "", false},
      {"line feed after", "10.0.0.53\n", false},
      {"line feed before", "\n10.0.0.53", false},
      {"second line", "10.0.0.53\nnameserver 6.6.6.6", false},
      {"nul and more", "10.0.0.53\0junk"s, false},
      {"trailing space", "10.0.0.53 ", false},
      {"leading zero", "010.0.0.53", false},
      {"short", "10.0.53", false},
      {"scope", "fe80::1%eth0", false},
      {"prefix", "10.0.0.0/8", false},
      {"name", "dns.example.com", false},
      {"path", "../etc/passwd", false},
      {"over long", std::string(64, '1'), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(netvalues::isAddress(c.value), c.accepted) << c.name;
    if (c.accepted) {
      EXPECT_NO_THROW(netvalues::requireServer(c.value)) << c.name;
    } else {
      EXPECT_THROW(netvalues::requireServer(c.value), NetworkError) << c.name;
    }
  }
  EXPECT_FALSE(netvalues::isIPv4Address("fd00::53"));
  // Equal addresses can be spelt in several ways; the canonical form is in lower case with the
  // zeros compressed.
  EXPECT_EQ(netvalues::canonicalAddress("FD00:0::53"), "fd00::53");
}

// The length cases sit on both sides of the limits. Labels of 63, 63, 63 and 61 bytes with three
// dots make 253 and pass; a last label of 62 makes 254 and is refused. A label of 63 bytes passes,
// one of 64 does not.
TEST(NetworkValues, DomainsAreHostNames) {
  const std::vector<Case> cases{
      {"simple", "example.com", true},
      {"single label", "corp", true},
      {"digits and hyphens", "a-1.b2.example", true},
      {"punycode", "xn--bcher-kva.example", true},
      {"longest label", std::string(63, 'a') + ".example", true},
      {"longest name", std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') + "." +
                           std::string(61, 'd'),
       true},
      {"too long a name", std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') + "." +
                              std::string(62, 'd'),
       false},
      {"too long a label", std::string(64, 'a') + ".example", false},
      {"empty", "", false},
      {"routing form", "~example.com", false},
      {"root", ".", false},
      {"final dot", "example.com.", false},
      {"empty label", "a..example", false},
      {"leading hyphen", "-a.example", false},
      {"trailing hyphen", "a-.example", false},
      {"space", "a example", false},
      {"line feed", "example.com\nnameserver 6.6.6.6", false},
      {"tab", "example.com\tother", false},
      {"nul", "example.com\0x"s, false},
      {"underscore", "_sip.example", false},
      {"shell", "$(id).example", false},
      {"quote", "a\"b.example", false},
      {"path", "../../etc", false},
      {"non ascii", "b\xc3\xbc" "cher.example", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(netvalues::isDomainName(c.value), c.accepted) << c.name;
  }
  // One bad entry refuses the whole list, even after a good one.
  EXPECT_THROW(netvalues::requireDomains({"example.com", "bad domain"}), NetworkError);
}

// Linux keeps a link name in 16 bytes with its closing NUL, so 15 is the longest that passes. Dots
// are allowed inside a name, but a name that is only "." or ".." would be a directory when used in
// a path.
TEST(NetworkValues, InterfaceNamesAreLinkNames) {
  const std::vector<Case> cases{
      {"tun", "tun0", true},
      {"dots and dashes", "veth-a.10_x", true},
      {"fifteen bytes", std::string(15, 'a'), true},
      {"sixteen bytes", std::string(16, 'a'), false},
      {"empty", "", false},
      {"dot", ".", false},
      {"dot dot", "..", false},
      {"parent path", "../tun0", false},
      {"slash", "a/b", false},
      {"colon alias", "eth0:1", false},
      {"space", "tun 0", false},
      {"line feed", "tun0\n", false},
      {"nul", "tun0\0x"s, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(netvalues::isInterfaceName(c.value), c.accepted) << c.name;
  }
}

TEST(NetworkValues, DisplayEscapesWhatCouldForgeALine) {
  EXPECT_EQ(netvalues::display("tun0"), "\"tun0\"");
  // The backslash is escaped along with the line feed, NUL and quote, so a value that spells out
  // \x0a cannot be mistaken for one with a real line feed.
  EXPECT_EQ(netvalues::display("a\nb\0c\"\\"s), "\"a\\x0ab\\x00c\\x22\\x5c\"");
  // Of 70 bytes 64 are shown, and the dots tell that the rest was cut.
  EXPECT_EQ(netvalues::display(std::string(70, 'x')), "\"" + std::string(64, 'x') + "...\"");
}

// What display() makes goes into log events, the helper log and the socket,
// which take only UTF-8: a character cut by the limit, a stray byte or a
// Unicode line separator from a gateway must not come through as it is.
TEST(NetworkValues, DisplayIsPlainASCIIWhateverTheValue) {
  // The limit counts bytes of the value, not characters of the output. In the first case 63
  // letters and the first byte of a two-byte character fill the 64, so the second byte is cut and
  // the first appears as \xc3.
  const std::vector<std::pair<std::string, std::string>> cases{
      {std::string(63, 'a') + "\xc3\xbc" + "x.example", "\"" + std::string(63, 'a') + "\\xc3...\""},
      {"b\xc3\xbc" "cher.example", "\"b\\xc3\\xbccher.example\""},
      {"a\xe2\x80\xa8nameserver 6.6.6.6", "\"a\\xe2\\x80\\xa8nameserver 6.6.6.6\""},
      {"\xff\xfe", "\"\\xff\\xfe\""},
  };
  for (const auto& [value, shown] : cases) {
    const std::string display = netvalues::display(value);
    EXPECT_EQ(display, shown);
    EXPECT_TRUE(utf8::isValid(display)) << display;
  }
}

TEST(NetworkValues, RefusalsSayWhatWasRefused) {
  try {
    netvalues::requireServer("10.0.0.1\nnameserver 6.6.6.6");
    // Reached only when nothing was thrown; without it a value let through would pass the test.
    FAIL() << "not refused";
  } catch (const NetworkError& e) {
    EXPECT_TRUE(std::holds_alternative<NetworkError::Refused>(e.error()));
    // The refused value is quoted in its escaped form, so the message stays on one line.
    EXPECT_STREQ(e.what(), "the DNS server \"10.0.0.1\\x0anameserver 6.6.6.6\" is not an IP address");
  }
}

}  // namespace
}  // namespace tovik
