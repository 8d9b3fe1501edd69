// Reading charon's log lines: the prefix, the table of messages, and the lines
// charon 5.9.8 really printed in the lab's runs (fixtures/), each with what it
// must mean.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "TovikVPNHelper/ipsec/CharonLog.hpp"

using namespace tovik;
using Code = ConnectionError::Code;
using Kind = CharonSignal::Kind;

namespace {

// Checks the two steps that lead from a line charon wrote to a CharonSignal: stripCharonPrefix
// cuts off the thread, group and connection marker, and classifyCharonLog matches what remains.
// The first two tests feed each function alone from a table of inputs and expected results. The
// last one chains both over recorded lines, so it also shows whether the output of the first still
// suits the second.
TEST(CharonLog, StripsThePrefix) {
  struct Case {
    std::string line;
    std::string message;
  };
  // A line that lacks the thread number, the upper-case group or the space after it must come back
  // whole. The marker is dropped only when it is closed and text follows: "12[IKE] <tovik|1>"
  // loses just "12[IKE] ".
  const Case cases[] = {
      {"12[IKE] <tovik|1> received DELETE for IKE_SA tovik[1]", "received DELETE for IKE_SA tovik[1]"},
      {"06[CFG] added vici connection: tovik", "added vici connection: tovik"},
      {"00[DMN] Starting IKE charon daemon (strongSwan 5.9.8)", "Starting IKE charon daemon (strongSwan 5.9.8)"},
      {"05[IKE] <> odd", "odd"},
      {"no prefix at all", "no prefix at all"},
      {"12[ike] lower-case group", "12[ike] lower-case group"},
      {"[IKE] no thread", "[IKE] no thread"},
      {"12[] no group", "12[] no group"},
      {"12[IKE]no space", "12[IKE]no space"},
      {"12[IKE] <unclosed marker", "<unclosed marker"},
      {"12[IKE] <tovik|1>", "<tovik|1>"},
  };
  for (const auto& c : cases) EXPECT_EQ(stripCharonPrefix(c.line), c.message) << c.line;
}

TEST(CharonLog, ClassifiesMessages) {
  struct Case {
    std::string message;
    CharonSignal signal;
  };
  auto failure = CharonSignal::failure;
  auto of = CharonSignal::of;
  // Many rows sit next to a near miss that must give none: "retrying in 15s" is a failure but
  // "retrying soon" is not, and "giving up after" needs its number. The XAuth row with quotes
  // inside the user name keeps the match from ending at the first quote.
  const Case cases[] = {
      {"initiating Aggressive Mode IKE_SA tovik[1] to 198.51.100.2", of(Kind::initiating)},
      {"initiating Main Mode IKE_SA tovik[1] to 198.51.100.2", of(Kind::initiating)},
      {"initiating Main Mode IKE_SA", of(Kind::none)},
      {"XAuth authentication of 'alice' (myself) successful", of(Kind::xauthSucceeded)},
      {"XAuth authentication of 'a '' b' (myself) successful", of(Kind::xauthSucceeded)},
      {"XAuth authentication of 'alice' (myself) successful, or so", of(Kind::none)},
      {"XAuth authentication of 'alice' (myself) failed", failure(Code::authFailed)},
      {"peer did not initiate expected exchange, reestablishing", failure(Code::authTimeout)},
      {"calculated HASH does not match HASH payload", failure(Code::pskRejected)},
      {"received INVALID_ID_INFORMATION error notify", failure(Code::pskRejected)},
      {"received AUTHENTICATION_FAILED error notify", failure(Code::pskRejected)},
      {"received INVALID_HASH_INFORMATION error notify", failure(Code::pskRejected)},
      {"received NO_PROPOSAL_CHOSEN error notify", failure(Code::proposalMismatch)},
      {"no proposal found", failure(Code::proposalMismatch)},
      {"no matching proposal found, sending NO_PROPOSAL_CHOSEN", failure(Code::proposalMismatch)},
      {"unable to bind socket: Address already in use", failure(Code::ikePortBusy)},
      {"unable to resolve vpn.example.com, initiate aborted", failure(Code::resolveFailed)},
      {"unable to resolve vpn.example.com, retrying in 15s", failure(Code::resolveFailed)},
      {"unable to resolve vpn.example.com, retrying soon", of(Kind::none)},
      {"giving up after 5 retransmits", failure(Code::connectFailed)},
      {"giving up after retransmits", of(Kind::none)},
      {"received DELETE for IKE_SA tovik[1]", of(Kind::ikeSADeleted)},
      {"DPD check timed out, enforcing DPD action", of(Kind::dpdTimeout)},
      {"DPD check timed out", of(Kind::none)},
      {"reauthenticating IKE_SA tovik[1]", of(Kind::reauthenticating)},
      {"reinitiating IKE_SA tovik[1]", of(Kind::reauthenticating)},
      {"establishing CHILD_SA tovik{1}", of(Kind::none)},
      {"", of(Kind::none)},
  };
  for (const auto& c : cases) EXPECT_EQ(classifyCharonLog(c.message), c.signal) << c.message;
}

// fixtures/charon-5.9.8.txt: "<expectation>\t<line as charon printed it>",
// the expectation a code ("psk_rejected"), a signal name or "none".
TEST(CharonLog, LinesOfRealRuns) {
  std::ifstream fixture(TOVIK_SOURCE_DIR "/TovikVPNHelper/ipsec/tests/fixtures/charon-5.9.8.txt");
  // Without this stop the loop would read nothing and only the counts at the end would fail,
  // hiding the cause.
  ASSERT_TRUE(fixture) << "the fixture is missing";
  // Failures are absent here because they are named by the raw value of their code. A kind missing
  // from this table leaves got empty, so its row fails.
  const std::pair<const char*, Kind> names[] = {
      {"initiating", Kind::initiating},       {"xauthSucceeded", Kind::xauthSucceeded},
      {"ikeSADeleted", Kind::ikeSADeleted},   {"dpdTimeout", Kind::dpdTimeout},
      {"reauthenticating", Kind::reauthenticating}, {"none", Kind::none},
  };
  std::string row;
  int lines = 0, failures = 0;
  while (std::getline(fixture, row)) {
    // Blank rows and # comments do not count towards the minimum below.
    if (row.empty() || row[0] == '#') continue;
    auto tab = row.find('\t');
    // Must stop here: with npos, tab + 1 wraps to 0 and the whole row would serve as both
    // expectation and line.
    ASSERT_NE(tab, std::string::npos) << row;
    std::string expected = row.substr(0, tab), line = row.substr(tab + 1);
    CharonSignal signal = classifyCharonLog(stripCharonPrefix(line));
    // The code is dereferenced only for a failure; other kinds get their name from the table.
    std::string got = signal.kind == Kind::failure ? std::string(rawValue(*signal.code)) : "";
    for (const auto& [name, kind] : names)
      if (signal.kind == kind) got = name;
    EXPECT_EQ(got, expected) << line;
    ++lines;
    failures += signal.kind == Kind::failure;
  }
  // An emptied or cut-off fixture would otherwise pass, since the loop checks only the rows it
  // finds.
  EXPECT_GT(lines, 50);
  EXPECT_GE(failures, 4);
}

}  // namespace
