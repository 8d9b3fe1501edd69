// Splitting configuration lines into words: quoting, escapes, comments,
// limits and the exact failure texts.
#include <gtest/gtest.h>

#include "core/openvpn/OpenVPNConfig.hpp"
#include "core/openvpn/OpenVPNTokenizer.hpp"

namespace tovik {
namespace {

using Problem = OpenVPNConfig::Problem;
using Words = std::vector<std::string>;

const std::string escapeMessage = "a backslash escapes only \\, \" and spaces";

struct WordsCase {
  const char* name;
  std::string line;
  Words words;
};

TEST(OpenVPNTokenizer, SplitsLinesIntoWords) {
  const WordsCase cases[] = {
      {"blank", "", {}},
      {"spaces and tabs", " \t  \t", {}},
      {"hash comment", "  # remote a", {}},
      {"semicolon comment", "\t; remote a", {}},
      {"hash inside a word", "remote a#b", {"remote", "a#b"}},
      {"comment after a word", "remote a #b", {"remote", "a"}},
      {"escaped hash starts a comment", "client \\#x", {"client"}},
      {"escaped hash at line start", "\\# client", {}},
      {"empty double quotes", "auth-user-pass \"\"", {"auth-user-pass", ""}},
      {"single quotes keep backslashes", "setenv UV_X 'a b\\c'", {"setenv", "UV_X", "a b\\c"}},
      {"escaped quote in double quotes", "ca \"my file\\\".crt\"", {"ca", "my file\".crt"}},
      {"quote ends the word at once", "\"a\"b", {"a", "b"}},
      {"quote inside a bare word", "a\"b c", {"a\"b", "c"}},
      {"escaped space in a bare word", "a\\ b", {"a b"}},
      {"escaped backslash starts a word", "\\\\x", {"\\x"}},
      {"escaped quote starts a word", "\\\"x", {"\"x"}},
      {"trailing backslash after a space", "client \\", {"client"}},
      {"windows line end", "client\r", {"client"}},
      {"escaped tab in quotes", "\"a\\\tb\"", {"a\tb"}},
      {"semicolon inside quotes", "x \"a;b\"", {"x", "a;b"}},
      {"zero byte between words", std::string("a\0b", 3), {"a", "b"}},
      {"zero byte in quotes is dropped", std::string("\"a\0b\"", 5), {"ab"}},
      {"utf-8 word", "text \"gr\xC3\xBC\xC3\x9F\"", {"text", "gr\xC3\xBC\xC3\x9F"}},
  };
  for (const auto& c : cases) EXPECT_EQ(openvpn::tokenizeLine(c.line, 1), c.words) << c.name;
}

struct FailureCase {
  const char* name;
  std::string line;
  Problem problem;
};

TEST(OpenVPNTokenizer, RefusesWithItsOwnTexts) {
  const FailureCase cases[] = {
      {"backslash as the last byte of a word", "client\\", Problem::syntax(3, "the line ends with a backslash")},
      {"unclosed double quote", "remote \"host", Problem::syntax(3, "a quotation is never closed")},
      {"unclosed single quote", "remote 'host", Problem::syntax(3, "a single quotation is never closed")},
      {"backslash at the end inside quotes", "remote \"host\\", Problem::syntax(3, "a quotation is never closed")},
      {"escaped letter in a word", "a\\nb", Problem::syntax(3, escapeMessage)},
      {"escaped letter between words", "a \\n", Problem::syntax(3, escapeMessage)},
      {"escaped single quote between words", "a \\'", Problem::syntax(3, escapeMessage)},
      {"escaped letter in quotes", "\"a\\n\"", Problem::syntax(3, escapeMessage)},
      {"invalid utf-8", "remote \xC3(", Problem::notUTF8(3)},
      {"overlong utf-8", "remote \xC0\xAF", Problem::notUTF8(3)},
      {"surrogate", "remote \xED\xA0\x80", Problem::notUTF8(3)},
  };
  for (const auto& c : cases) {
    try {
      openvpn::tokenizeLine(c.line, 3);
      ADD_FAILURE() << c.name << ": accepted";
    } catch (const Problem& p) {
      EXPECT_EQ(p, c.problem) << c.name << ": " << p.description();
    }
  }
  EXPECT_EQ(escapeMessage.size(), 40u);
}

TEST(OpenVPNTokenizer, LimitsWordsAndWordLength) {
  const std::string longest(256, 'a');
  EXPECT_EQ(openvpn::tokenizeLine("x " + longest, 1), (Words{"x", longest}));
  EXPECT_EQ(openvpn::tokenizeLine("x \"" + longest + "\"", 1), (Words{"x", longest}));
  EXPECT_THROW(
      try { openvpn::tokenizeLine("x " + longest + "a", 2); } catch (const Problem& p) {
        EXPECT_EQ(p, Problem::syntax(2, "an argument is too long"));
        throw;
      },
      Problem);

  std::string sixteen = "w";
  for (int i = 1; i < 16; ++i) sixteen += " w";
  EXPECT_EQ(openvpn::tokenizeLine(sixteen, 1).size(), 16u);
  for (const std::string& line : {sixteen + " w", sixteen + " w # comment"}) {
    try {
      openvpn::tokenizeLine(line, 5);
      ADD_FAILURE() << "17 words accepted";
    } catch (const Problem& p) {
      EXPECT_EQ(p.description(), "line 5: more than 16 words");
    }
  }
}

}  // namespace
}  // namespace tovik
