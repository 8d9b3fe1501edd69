// The directive table: its make-up, and how every kind of rule treats a
// directive at the top level.
#include <gtest/gtest.h>

#include <map>
#include <thread>

#include "core/openvpn/OpenVPNDirectiveRules.hpp"
#include "core/openvpn/OpenVPNTokenizer.hpp"
#include "core/openvpn/tests/OpenVPNFixtures.hpp"

namespace tovik {
namespace {

using Problem = OpenVPNConfig::Problem;
using Reason = OpenVPNConfig::Reason;
using Rule = OpenVPNConfig::Rule;
using testing::clientWith;
using testing::problemOf;

// Pins the size of each part of the table, so adding, removing or reclassifying a directive means
// changing the numbers here as well.
TEST(OpenVPNDirectiveRules, TableHoldsEveryNameOnce) {
  const auto& table = openvpn::rules();
  std::size_t keep = 0, file = 0, connection = 0;
  std::map<Reason, std::size_t> reasons;
  for (const auto& [name, rule] : table) {
    if (const auto* k = std::get_if<Rule::Keep>(&rule.value)) {
      ++keep;
      // Adds 1 for a true flag, so connection counts a subset of the 90 keep rules and is not part
      // of the total.
      connection += k->inConnection;
    } else if (std::holds_alternative<Rule::File>(rule.value)) {
      ++file;
    } else {
      // std::get throws if the rule is not a LeaveOut, so a further kind of rule could not slip
      // into these counts unnoticed. A reason seen for the first time starts at 0.
      ++reasons[std::get<Rule::LeaveOut>(rule.value).reason];
    }
  }
  EXPECT_EQ(keep, 90u);
  EXPECT_EQ(file, 9u);
  EXPECT_EQ(connection, 14u);
  // The counts add up to 212, the last term of the table size below. Reason::unknown is absent
  // because it marks names the table does not hold.
  const std::map<Reason, std::size_t> expected{
      {Reason::setByTovikVPN, 46}, {Reason::runsProgram, 18}, {Reason::loadsCode, 4},     {Reason::serverOnly, 53},
      {Reason::otherPlatform, 27}, {Reason::passwordFile, 2}, {Reason::notSupported, 50}, {Reason::removed, 12},
  };
  EXPECT_EQ(reasons, expected);
  EXPECT_EQ(table.size(), 90u + 9u + 212u);
  // These names have no rule because the parser handles them itself. "Remote" has none either, as
  // the lookup respects case.
  for (const char* special : {"dev", "dev-type", "secret", "auth-user-pass", "setenv", "dhcp-option", "dns"})
    EXPECT_EQ(openvpn::ruleFor(special), nullptr) << special;
  EXPECT_EQ(openvpn::ruleFor("Remote"), nullptr);
}

// CTest runs each case in a process of its own, so these threads make the
// table's first use.
TEST(OpenVPNDirectiveRules, ConcurrentFirstUseSeesOneTable) {
  std::vector<std::thread> threads;
  // Both vectors get their full size before any thread starts. Each thread writes only to its own
  // index, so no lock is needed and no element moves.
  std::vector<const openvpn::RuleTable*> seen(8);
  std::vector<OpenVPNConfig> parsed(8);
  for (std::size_t i = 0; i < seen.size(); ++i)
    threads.emplace_back([&, i] {
      seen[i] = &openvpn::rules();
      parsed[i] = OpenVPNConfig::parse(clientWith("cipher AES-256-CBC\nverb 3"));
    });
  // The results may be read only after every thread has been joined.
  for (auto& t : threads) t.join();
  for (std::size_t i = 1; i < seen.size(); ++i) {
    // Compares addresses: all threads must see the same table object, not merely equal ones.
    EXPECT_EQ(seen[i], seen[0]);
    EXPECT_EQ(parsed[i], parsed[0]);
  }
  EXPECT_EQ(seen[0]->size(), 311u);
}

enum class Outcome { kept, invalid, leftOut };

// The reason is looked at only for leftOut cases, so the other lines leave it at its default.
struct RuleCase {
  const char* line;
  Outcome outcome;
  Reason reason = Reason::unknown;
};

TEST(OpenVPNDirectiveRules, DirectivesAreKeptCheckedOrLeftOut) {
  const std::string fp = testing::serverFingerprint;
  // Limits come in pairs that pin both sides: ports 1 and 65535 are kept while 0 and 65536 are
  // invalid, and or-highest is taken by tls-version-min but not by tls-version-max. The quoted
  // cases check the content of a word: a blank is fine in the text of a static-challenge, but not
  // in a host or cipher name.
  const RuleCase cases[] = {
      {"remote vpn.example", Outcome::kept},
      {"remote vpn.example 443 tcp", Outcome::kept},
      {"remote vpn.example 443 tcp extra", Outcome::invalid},
      {"remote vpn.example 443 sctp", Outcome::invalid},
      {"remote \"vpn.example up\"", Outcome::invalid},
      {"port 0", Outcome::invalid},
      {"port 65536", Outcome::invalid},
      {"port 1", Outcome::kept},
      {"port 65535", Outcome::kept},
      {"keepalive 10", Outcome::invalid},
      {"keepalive 10 60", Outcome::kept},
      {"keepalive 10 2592001", Outcome::invalid},
      {"redirect-gateway", Outcome::kept},
      {"redirect-gateway def1 bypass-dhcp", Outcome::kept},
      {"redirect-gateway def1 everything", Outcome::invalid},
      {"tls-version-min 1.2 or-highest", Outcome::kept},
      {"tls-version-max 1.2 or-highest", Outcome::invalid},
      {"ns-cert-type client", Outcome::invalid},
      {"ns-cert-type server", Outcome::kept},
      {"static-challenge Code", Outcome::invalid},
      {"static-challenge Code 1", Outcome::kept},
      {"static-challenge \"Enter code\" 0 concat", Outcome::kept},
      {"static-challenge Code 2", Outcome::invalid},
      {"client extra", Outcome::invalid},
      {"persist-tun", Outcome::kept},
      {"mssfix", Outcome::kept},
      {"mssfix 1400 mtu", Outcome::kept},
      {"fragment 1300 fixed", Outcome::invalid},
      {"cipher AES-256-GCM", Outcome::kept},
      {"cipher \"AES 256\"", Outcome::invalid},
      {"data-ciphers AES-256-GCM:AES-128-GCM", Outcome::kept},
      {"remote-cert-ku a0 88 ff", Outcome::kept},
      {"remote-cert-ku a0 0x88", Outcome::invalid},
      {"verify-hash 01:02:03 SHA1", Outcome::invalid},
      {"route 10.0.0.0 255.0.0.0 vpn_gateway 10", Outcome::kept},
      {"route net_gateway default default default", Outcome::kept},
      {"route 10.0.0.0 255.0.0.0 10.0.0.1 10 extra", Outcome::invalid},
      {"route-ipv6 fd01::/64 default 5", Outcome::kept},
      {"ifconfig 10.8.0.2", Outcome::invalid},
      {"pull-filter ignore \"route 10.\"", Outcome::kept},
      {"pull-filter drop route", Outcome::invalid},
      {"topology subnet", Outcome::kept},
      {"compress lz4-v2", Outcome::kept},
      {"compress zstd", Outcome::invalid},
      {"verb 3", Outcome::leftOut, Reason::setByTovikVPN},
      {"management 127.0.0.1 7505", Outcome::leftOut, Reason::setByTovikVPN},
      {"config /etc/passwd", Outcome::leftOut, Reason::setByTovikVPN},
      {"up /bin/sh", Outcome::leftOut, Reason::runsProgram},
      {"plugin /usr/lib/x.so", Outcome::leftOut, Reason::loadsCode},
      {"server 10.8.0.0 255.255.255.0", Outcome::leftOut, Reason::serverOnly},
      {"block-outside-dns", Outcome::leftOut, Reason::otherPlatform},
      {"askpass pass.txt", Outcome::leftOut, Reason::passwordFile},
      {"http-proxy proxy.example 8080", Outcome::leftOut, Reason::notSupported},
      {"ncp-disable", Outcome::leftOut, Reason::removed},
      {"Remote vpn.example", Outcome::leftOut, Reason::unknown},
      {"no-such-directive 1 2 3", Outcome::leftOut, Reason::unknown},
  };
  for (const auto& c : cases) {
    const std::string text = clientWith(c.line);
    // The expected words come from the importer's own tokenizer, so quotes are already resolved:
    // static-challenge "Enter code" 0 concat gives the name and the arguments Enter code, 0 and
    // concat. The number 1 fits because clientWith puts the line first in its text.
    auto words = openvpn::tokenizeLine(c.line, 1);
    const std::string name = words[0];
    words.erase(words.begin());
    switch (c.outcome) {
      case Outcome::kept: {
        auto config = OpenVPNConfig::parse(text);
        // An ASSERT, because items[0] is read next and must exist.
        ASSERT_FALSE(config.items.empty()) << c.line;
        EXPECT_EQ(config.items[0], OpenVPNConfig::Item(OpenVPNConfig::Directive{name, words})) << c.line;
        EXPECT_TRUE(config.leftOut.empty()) << c.line;
        break;
      }
      case Outcome::invalid:
        EXPECT_EQ(problemOf(text), Problem::invalidArguments(1, name)) << c.line;
        break;
      case Outcome::leftOut: {
        auto config = OpenVPNConfig::parse(text);
        // The whole list is compared, so the line must be reported exactly once and nothing else
        // may be left out with it.
        EXPECT_EQ(config.leftOut, (std::vector{OpenVPNConfig::LeftOut{1, name, c.reason}})) << c.line;
        // Being reported is not enough: the directive must also be gone from the items, or it
        // would still be written out for openvpn.
        EXPECT_FALSE(OpenVPNConfig::hasDirective(name, config.items)) << c.line;
        break;
      }
    }
  }
}

}  // namespace
}  // namespace tovik
