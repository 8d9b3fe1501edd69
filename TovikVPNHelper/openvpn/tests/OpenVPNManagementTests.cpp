// Management lines as openvpn 2.6 writes them, and the commands written back.
#include "TovikVPNHelper/openvpn/OpenVPNManagement.hpp"

#include <gtest/gtest.h>

namespace tovik::OpenVPN {
namespace {

using L = Line;
using SC = OpenVPNConfig::StaticChallenge;

// One row of the table below. The name becomes part of the test's name, so it has to be unique and
// made of letters, digits and underscores, or GoogleTest rejects the suite.
struct LineCase {
  const char* name;
  std::string text;
  Line expected;
};

// GoogleTest finds this by argument lookup and prints the name for a failed case, in place of the
// struct's raw bytes.
void PrintTo(const LineCase& c, std::ostream* out) { *out << c.name; }

// A line that fits no form comes back as Other with its whole text, so nothing is lost for the
// log; that includes known prefixes with a broken rest, such as a state with no third field or a
// challenge flag that is no number. The number after SC: is a set of bits: 1 is echo and 2 is
// concatenate, so SC:1 gives true, false and SC:3 gives true, true. A missing hold number is the
// exception and reads as 0.
const LineCase kLines[] = {
    {"ConnectedState", ">STATE:1798343899,CONNECTED,SUCCESS,10.8.0.2,10.77.0.1,1194,,",
     {L::State{"CONNECTED", "SUCCESS"}}},
    {"ReconnectingState", ">STATE:1798343999,RECONNECTING,connection-reset,,,,,",
     {L::State{"RECONNECTING", "connection-reset"}}},
    {"StateWithoutDescription", ">STATE:1798343899,CONNECTED", {L::Other{">STATE:1798343899,CONNECTED"}}},
    {"FirstHold", ">HOLD:Waiting for hold release:0", {L::Hold{0}}},
    {"HoldAfterARestart", ">HOLD:Waiting for hold release:10", {L::Hold{10}}},
    {"HoldWithoutANumber", ">HOLD:Waiting for hold release", {L::Hold{0}}},
    {"AccountPrompt", ">PASSWORD:Need 'Auth' username/password", {Prompt{"Auth", Prompt::Need::account, {}}}},
    {"KeyPrompt", ">PASSWORD:Need 'Private Key' password", {Prompt{"Private Key", Prompt::Need::password, {}}}},
    {"UsernamePrompt", ">PASSWORD:Need 'Auth' username", {Prompt{"Auth", Prompt::Need::username, {}}}},
    {"StaticChallengeEcho", ">PASSWORD:Need 'Auth' username/password SC:1,Enter PIN",
     {Prompt{"Auth", Prompt::Need::account, SC{"Enter PIN", true, false}}}},
    {"StaticChallengeEchoConcatenate", ">PASSWORD:Need 'Auth' username/password SC:3,Code: now",
     {Prompt{"Auth", Prompt::Need::account, SC{"Code: now", true, true}}}},
    {"StaticChallengeFlagNotANumber", ">PASSWORD:Need 'Auth' username/password SC:x,PIN",
     {L::Other{">PASSWORD:Need 'Auth' username/password SC:x,PIN"}}},
    {"Refused", ">PASSWORD:Verification Failed: 'Auth'", {L::VerificationFailed{"Auth", std::nullopt}}},
    {"RefusedWithCRV1", ">PASSWORD:Verification Failed: 'Auth' ['CRV1:R,E:st123:Y3J2dXNlcg==:Enter the code: now']",
     {L::VerificationFailed{"Auth", "CRV1:R,E:st123:Y3J2dXNlcg==:Enter the code: now"}}},
    {"RefusedWithAnEmptyReason", ">PASSWORD:Verification Failed: 'Auth' ['']", {L::VerificationFailed{"Auth", ""}}},
    {"KeyRefused", ">PASSWORD:Verification Failed: 'Private Key'", {L::VerificationFailed{"Private Key", {}}}},
    {"AuthToken", ">PASSWORD:Auth-Token:c2VjcmV0", {L::AuthToken{}}},
    {"UnknownPasswordLine", ">PASSWORD:something else", {L::Other{">PASSWORD:something else"}}},
    {"InfoMessage", ">INFOMSG:CR_TEXT:R,E:Your code?", {L::InfoMessage{"CR_TEXT:R,E:Your code?"}}},
    {"Up", ">UPDOWN:UP", {L::UpDown{"UP"}}},
    {"Down", ">UPDOWN:DOWN", {L::UpDown{"DOWN"}}},
    {"EnvironmentEntry", ">UPDOWN:ENV,dev=tun0", {L::Environment{"dev", "tun0"}}},
    {"EnvironmentValueWithEquals", ">UPDOWN:ENV,foreign_option_1=dhcp-option X=1",
     {L::Environment{"foreign_option_1", "dhcp-option X=1"}}},
    {"EnvironmentEnd", ">UPDOWN:ENV,END", {L::EnvironmentEnd{}}},
    {"EnvironmentWithoutEquals", ">UPDOWN:ENV,novalue", {L::Other{">UPDOWN:ENV,novalue"}}},
    {"Notify", ">NOTIFY:info,server-pushed-halt,bye", {L::Notify{"info,server-pushed-halt,bye"}}},
    {"Fatal", ">FATAL:All connections have been connect-retry-max (2) times unsuccessful, exiting",
     {L::Fatal{"All connections have been connect-retry-max (2) times unsuccessful, exiting"}}},
    {"SuccessTrimmed", "SUCCESS:  hold release succeeded \t", {L::Success{"hold release succeeded"}}},
    {"SuccessTrimmedOfOtherSpaces", "SUCCESS:\u2003done\u00a0", {L::Success{"done"}}},
    {"Error", "ERROR: Options error: No closing quotation (\") in TCP:0",
     {L::Error{"Options error: No closing quotation (\") in TCP:0"}}},
    {"InfoIsOther", ">INFO:OpenVPN Management Interface Version 5 -- type 'help' for more info",
     {L::Other{">INFO:OpenVPN Management Interface Version 5 -- type 'help' for more info"}}},
    {"NoColon", ">HOLD", {L::Other{">HOLD"}}},
    {"VersionReply", "OpenVPN Version: OpenVPN 2.6.14", {L::Other{"OpenVPN Version: OpenVPN 2.6.14"}}},
};

class LineTest : public ::testing::TestWithParam<LineCase> {};

// The comparison covers the kind of line as well as its fields, so an empty reason and no reason
// at all after a refusal stay two different results.
TEST_P(LineTest, ParsesAsOpenVPNMeansIt) { EXPECT_EQ(parseLine(GetParam().text), GetParam().expected); }

INSTANTIATE_TEST_SUITE_P(Management, LineTest, ::testing::ValuesIn(kLines),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(DynamicChallengeTest, ReadsFlagsStateUserNameAndAQuestionThatKeepsColons) {
  // The first four colons split the text and the rest is the question, which is why "Enter the
  // code: now" stays whole. The flag E turns echo on, and the fourth field is base64: Y3J2dXNlcg==
  // is "crvuser".
  EXPECT_EQ(parseDynamicChallenge("CRV1:R,E:st123:Y3J2dXNlcg==:Enter the code: now"),
            (DynamicChallenge{true, "st123", "crvuser", "Enter the code: now"}));
  EXPECT_EQ(parseDynamicChallenge("CRV1:R:st:dQ==:Code"), (DynamicChallenge{false, "st", "u", "Code"}));
  // Flags and question may be empty, as long as their colons are there.
  EXPECT_EQ(parseDynamicChallenge("CRV1::st:dQ==:"), (DynamicChallenge{false, "st", "u", ""}));
}

TEST(DynamicChallengeTest, RefusesWhatIsNotAWholeChallenge) {
  // In order: an empty state, a user name that is no base64, no colon before the question, a user
  // name that decodes to the single byte 0xff, another version and no version at all. One bad
  // field refuses the whole challenge, so a caller gets no half-filled one.
  for (const char* text : {"CRV1:R,E::dQ==:Code", "CRV1:R,E:st:not base64:Code", "CRV1:R,E:st:dQ==",
                           "CRV1:R,E:st:/w==:Code" /* not UTF-8 */, "CRV2:R,E:st:dQ==:Code", "R,E:st:dQ==:Code"})
    EXPECT_EQ(parseDynamicChallenge(text), std::nullopt) << text;
}

TEST(CRTextTest, ReadsEchoAndText) {
  EXPECT_EQ(parseCRText("CR_TEXT:R,E:Your code: please"), (std::pair<bool, std::string>{true, "Your code: please"}));
  EXPECT_EQ(parseCRText("CR_TEXT:R:PIN"), (std::pair<bool, std::string>{false, "PIN"}));
  // Without the second colon there is no text to show, and the message is refused instead of
  // giving an empty question.
  EXPECT_EQ(parseCRText("CR_TEXT:R,E"), std::nullopt);
  EXPECT_EQ(parseCRText("OPEN_URL:https://example.com"), std::nullopt);
}

TEST(ManagementCommandTest, QuotesEveryArgumentAndEscapesBackslashAndQuote) {
  // The command word goes bare, each argument in quotes, and the line feed that makes openvpn run
  // the line is part of the result.
  EXPECT_EQ(managementCommand("hold", {"release"}), "hold \"release\"\n");
  EXPECT_EQ(managementCommand("signal", {"SIGUSR1"}), "signal \"SIGUSR1\"\n");
  EXPECT_EQ(managementCommand("username", {"Auth", "a\"b"}), "username \"Auth\" \"a\\\"b\"\n");
  EXPECT_EQ(managementCommand("password", {"Auth", "a\\b"}), "password \"Auth\" \"a\\\\b\"\n");
  // Two characters become four. Without the doubled backslash, the one typed by the user would
  // escape the quote's own escape and the argument would end early.
  EXPECT_EQ(managementCommand("password", {"Auth", "\\\""}), "password \"Auth\" \"\\\\\\\"\"\n");
  // An empty argument still sends its pair of quotes; otherwise openvpn would see one argument too
  // few.
  EXPECT_EQ(managementCommand("password", {"Auth", ""}), "password \"Auth\" \"\"\n");
}

// A user name the server picked for a CRV1 challenge goes back to a root
// openvpn as an argument: a line break in it would start a command of the
// server's choosing.
TEST(ManagementCommandTest, RefusesLineBreaksAndNulInAnyArgument) {
  // The length 3 is needed for the NUL case: built from the bare literal, the string would stop at
  // "x", which is a fine argument.
  const std::string hostile[] = {"x\"\nsignal SIGUSR2\n", "x\rsignal SIGTERM", std::string("x\0y", 3), "\n"};
  for (const auto& value : hostile) {
    EXPECT_EQ(managementCommand("username", {"Auth", value}), std::nullopt);
    // The first argument is checked like the last: it can be a name that openvpn sent in its
    // prompt.
    EXPECT_EQ(managementCommand("password", {value, "fine"}), std::nullopt);
    EXPECT_FALSE(isManagementArgument(value));
  }
  // Tabs and bytes above ASCII cannot end a line, so passwords may hold them.
  EXPECT_TRUE(isManagementArgument("tabs\tand ünïcode are fine"));
}

// openvpn empties its 1024-byte command buffer when a 256-byte read overflows
// it: the end of a longer line (or of a line after a long one in the same
// read) runs as a command. Seen with openvpn 2.6.14: 'password "Private Key"
// "' + 1001 x 'A' + 'signal SIGTERM #"' made it exit.
TEST(ManagementCommandTest, RefusesALineOpenVPNWouldCutIntoCommands) {
  const std::string prefix = "password \"Private Key\" \"";
  // The prefix is 24 bytes, and the 2 stand for the closing quote and the line feed: the limit
  // counts the whole line as it is sent, not the argument.
  const std::string fits(managementLineLimit - prefix.size() - 2, 'A');
  auto longest = managementCommand("password", {"Private Key", fits});
  ASSERT_TRUE(longest);
  EXPECT_EQ(longest->size(), managementLineLimit);
  // One byte more gives no command at all; a shortened password would just be a wrong one.
  EXPECT_EQ(managementCommand("password", {"Private Key", fits + "A"}), std::nullopt);
  EXPECT_EQ(managementCommand("password", {"Private Key", std::string(1001, 'A') + "signal SIGTERM #"}),
            std::nullopt);
  // Escapes count: each quote goes as two bytes.
  EXPECT_EQ(managementCommand("password", {"Private Key", std::string(fits.size() / 2 + 1, '"')}), std::nullopt);
}

TEST(DecimalNumberTest, TakesAnOptionalSignAndNothingElse) {
  EXPECT_EQ(decimalNumber("64"), 64);
  EXPECT_EQ(decimalNumber("+7"), 7);
  EXPECT_EQ(decimalNumber("-3"), -3);
  // The smallest value has no positive counterpart in 64 bits, so reading the digits first and
  // negating them afterwards would overflow here.
  EXPECT_EQ(decimalNumber("-9223372036854775808"), std::numeric_limits<std::int64_t>::min());
  // The whole text has to be the number, spaces included, and one past the largest value is
  // refused, not wrapped or clamped. "+-1" catches a parser that drops the plus and then takes
  // "-1".
  for (const char* text : {"", "+", "-", "+-1", "1.5", " 1", "1 ", "9223372036854775808", "0x10"})
    EXPECT_EQ(decimalNumber(text), std::nullopt) << text;
}

}  // namespace
}  // namespace tovik::OpenVPN
