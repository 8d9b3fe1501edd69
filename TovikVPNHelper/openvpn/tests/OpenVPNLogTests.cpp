// openvpn's log: levels and failure codes, checked against lines Debian's
// openvpn 2.6.14 printed in real runs (tests/fixtures), and the weights.
#include "TovikVPNHelper/openvpn/OpenVPNLog.hpp"

#include <gtest/gtest.h>

#include <fstream>

namespace tovik::OpenVPN {
namespace {

using Code = ConnectionError::Code;

// One row of the fixture, three fields parted by tabs. A code of "-" stands for a line that names
// no failure, and a row that has a code gives its level as "error".
struct FixtureLine {
  std::string code;
  std::string level;
  std::string line;
};

std::vector<FixtureLine> fixture() {
  std::ifstream in(std::string(TOVIK_SOURCE_DIR) + "/TovikVPNHelper/openvpn/tests/fixtures/openvpn-2.6.14-log.txt");
  std::vector<FixtureLine> lines;
  std::string text;
  while (std::getline(in, text)) {
    if (text.empty() || text[0] == '#') continue;
    // Only the first two tabs split the row, so a tab inside the log line itself survives. For
    // "-\tinfo\tabc" the tabs are at 1 and 6, which gives "-", then four characters from 2,
    // "info", and the rest from 7, "abc".
    auto first = text.find('\t'), second = text.find('\t', first + 1);
    lines.push_back({text.substr(0, first), text.substr(first + 1, second - first - 1), text.substr(second + 1)});
  }
  return lines;
}

TEST(OpenVPNLogTest, RealLinesOfOpenVPN26GetTheirLevelAndCode) {
  auto lines = fixture();
  // A fixture that cannot be opened gives an empty list, and the loop below would then pass
  // without checking a line.
  ASSERT_GE(lines.size(), 30u);
  for (const auto& expected : lines) {
    auto [level, message] = parseLogLine(expected.line);
    auto code = errorCode(message);
    EXPECT_EQ(code ? std::string(rawValue(*code)) : "-", expected.code) << expected.line;
    // A failure code overrides the level read from the flags: whatever parseLogLine says, a line
    // with a code counts as an error.
    EXPECT_EQ(code ? "error" : std::string(rawValue(level)), expected.level) << expected.line;
    // The message is what follows the second space. In "1798343899.714235 1 VERIFY OK" the spaces
    // are at 17 and 19, so it starts at 20.
    EXPECT_EQ(message, expected.line.substr(expected.line.find(' ', expected.line.find(' ') + 1) + 1));
  }
}

TEST(OpenVPNLogTest, LevelFollowsTheFlags) {
  EXPECT_EQ(parseLogLine("1798343899.714235 30 VERIFY ERROR: depth=0"),
            (std::pair{LogLevel::error, std::string("VERIFY ERROR: depth=0")}));
  EXPECT_EQ(parseLogLine("1798343899.714235 1 VERIFY OK").first, LogLevel::info);
  EXPECT_EQ(parseLogLine("1798343899.714235 4 detail").first, LogLevel::debug);
  // 44 holds the low digit 4, which alone means debug as above, and a higher digit that makes it a
  // warning: the higher one wins.
  EXPECT_EQ(parseLogLine("1798343899.714235 44 both").first, LogLevel::warning);
  // High digits may also leave the level alone. Here the low digit 3 decides, and it is still
  // info, where 4 is debug.
  EXPECT_EQ(parseLogLine("1798343899.714235 28000003 MANAGEMENT: >STATE:1,WAIT").first, LogLevel::info);
}

// openvpn 2.6.14 logs every management command at verbosity 3 and masks
// only "password"; this line came from a real run.
TEST(OpenVPNLogTest, TheAnswerToATextChallengeIsNeverLogged) {
  // The mask takes everything after the command word, the inner quotes included, and leaves just
  // the closing apostrophe.
  EXPECT_EQ(parseLogLine("1798347298.162442 46000083 MANAGEMENT: CMD 'cr-response \"dG9r\"'").second,
            "MANAGEMENT: CMD 'cr-response [...]'");
  EXPECT_EQ(parseLogLine("1798347298.116265 46000083 MANAGEMENT: CMD 'password [...]'").second,
            "MANAGEMENT: CMD 'password [...]'");
  // The control message that carries the answer to the server, from a real run.
  EXPECT_EQ(parseLogLine("1798351184.238838 22000003 SENT CONTROL [server]: 'CR_RESPONSE,dG9rLTQ3MTE=' (status=1)")
                .second,
            "SENT CONTROL [server]: 'CR_RESPONSE,[...]'");
  // The name in brackets holds the very text that ends a control message. A search for the first
  // such ending would stop inside the name and leave the real answer readable.
  EXPECT_EQ(parseLogLine("1798351184.238838 22000003 SENT CONTROL [x' (status=1)]: 'CR_RESPONSE,dG9r' (status=1)")
                .second,
            "SENT CONTROL [x' (status=1)]: 'CR_RESPONSE,[...]'")
      << "the server names its certificate";
  // Other control messages keep their text and their status.
  EXPECT_EQ(parseLogLine("1798351185.303185 22000003 SENT CONTROL [server]: 'PUSH_REQUEST' (status=1)").second,
            "SENT CONTROL [server]: 'PUSH_REQUEST' (status=1)");
}

TEST(OpenVPNLogTest, ALineOfAnotherFormIsInfoAndWhole) {
  // Each of the last four misses the prefix by one detail: the fraction needs six digits, the
  // flags are at most eight lower-case hex digits, and a message has to follow them.
  for (const char* line : {"Options error: --keepalive conflicts", "tovik-ovpn-dns: leaving out foreign_option_6",
                           "1798343899.71423 1 five digits", "1798343899.714235 1A upper case", "1798343899.714235 1",
                           "1798343899.714235 123456789 nine hex digits"})
    EXPECT_EQ(parseLogLine(line), (std::pair{LogLevel::info, std::string(line)})) << line;
  // The code comes from the text alone, so a line without a prefix, whose level is info, can still
  // name the failure.
  EXPECT_EQ(errorCode(parseLogLine("Options error: --keepalive conflicts").second), Code::invalidInput);
}

TEST(OpenVPNLogTest, TheFirstRowThatAppliesGivesTheCode) {
  // Begins like a TLS error, but is a connection that never came about.
  EXPECT_EQ(errorCode("TLS Error: TLS key negotiation failed to occur within 60 seconds"), Code::connectFailed);
  EXPECT_EQ(errorCode("TLS Error: incoming packet authentication failed from [AF_INET]10.0.0.1:1194"),
            Code::tlsFailed);
  EXPECT_EQ(errorCode("TLS Error: tls-crypt unwrapping failed from [AF_INET]10.0.0.1:1194"), Code::tlsFailed);
  EXPECT_EQ(errorCode("TLS error: Unsupported protocol."), Code::tlsFailed);
  // Case matters: "Options error:" gives invalidInput, but this spelling is another row.
  EXPECT_EQ(errorCode("OPTIONS ERROR: failed to negotiate cipher with server."), Code::proposalMismatch);
  EXPECT_EQ(errorCode("No reply from server to push requests in 60s"), Code::protocolError);
  EXPECT_EQ(errorCode("Linux can't add IP to interface tun0"), Code::tunnelSetupFailed);
  EXPECT_EQ(errorCode("ERROR: Cannot ioctl TUNSETIFF tun0: Operation not permitted (errno=1)"),
            Code::tunnelSetupFailed);
  EXPECT_EQ(errorCode("verify error"), std::nullopt);
}

// Windows' block-outside-dns, pushed by many servers, is refused by Linux
// openvpn with an "Options error" and left out; a later real failure must
// stay the reason the tunnel ends.
TEST(OpenVPNLogTest, APushedOptionOpenVPNRefusesIsNoFailure) {
  // The opening words alone would give invalidInput, as for the --keepalive line above; the
  // [PUSH-OPTIONS] mark is what exempts the line.
  EXPECT_EQ(errorCode("Options error: Unrecognized option or missing or extra parameter(s) in [PUSH-OPTIONS]:4: "
                      "block-outside-dns (2.6.14)"),
            std::nullopt);
  EXPECT_EQ(errorCode("Options error: option 'user' cannot be used in this context ([PUSH-OPTIONS])"), std::nullopt);
}

TEST(OpenVPNLogTest, PrioritiesRankTheFailures) {
  // A higher number is the stronger reason. Two codes share 4, so the numbers alone do not order
  // them. The table is written by hand: a new code is checked once it has a row here.
  const std::pair<Code, int> table[] = {
      {Code::serverTerminated, 8}, {Code::invalidInput, 7},     {Code::tunnelSetupFailed, 6},
      {Code::protocolError, 5},    {Code::certRejected, 4},     {Code::proposalMismatch, 4},
      {Code::tlsFailed, 3},        {Code::connectFailed, 2},    {Code::resolveFailed, 1},
      {Code::authFailed, 0},       {Code::engineCrashed, 0},    {Code::internal, 0},
  };
  for (auto [code, priority] : table) EXPECT_EQ(failurePriority(code), priority) << rawValue(code);
}

}  // namespace
}  // namespace tovik::OpenVPN
