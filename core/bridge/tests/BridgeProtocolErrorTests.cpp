// The textual form of protocol errors, which goes into log lines and the
// helper's reports, and must stay one line whatever a peer sent.
#include <gtest/gtest.h>

#include "core/bridge/BridgeProtocolError.hpp"

namespace tovik {
namespace {

using E = BridgeProtocolError;

// Each row checks one error three ways: the kind its factory sets, the text of description(), and
// what(), which must give the same text. Kinds without a payload print a bare name, numbers print
// unquoted and keep their sign, and payload strings print inside quotes.
TEST(BridgeProtocolError, TextualFormOfEveryCase) {
  struct Case {
    E error;
    E::Kind kind;
    const char* text;
  };
  const Case cases[] = {
      {E::lineTooLong(300000), E::Kind::lineTooLong, "lineTooLong(byteCount: 300000)"},
      {E::unsupportedVersion(2), E::Kind::unsupportedVersion, "unsupportedVersion(2)"},
      {E::unsupportedVersion(-7), E::Kind::unsupportedVersion, "unsupportedVersion(-7)"},
      {E::unknownType("Hello"), E::Kind::unknownType, R"(unknownType("Hello"))"},
      {E::invalidMessage("unknown start mode version"), E::Kind::invalidMessage,
       R"(invalidMessage("unknown start mode version"))"},
      {E::truncatedLine(), E::Kind::truncatedLine, "truncatedLine"},
      {E::invalidUTF8(), E::Kind::invalidUTF8, "invalidUTF8"},
      {E::malformedJSON(), E::Kind::malformedJSON, "malformedJSON"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.kind(), c.kind) << c.text;
    EXPECT_EQ(c.error.description(), c.text);
    // what() gives a C string, so EXPECT_STREQ compares characters where EXPECT_EQ would compare
    // two pointers.
    EXPECT_STREQ(c.error.what(), c.text);
  }
  EXPECT_EQ(E::lineTooLong(5).byteCount(), 5);
  EXPECT_EQ(E::unsupportedVersion(2).version(), 2);
  EXPECT_EQ(E::unknownType("x\ny").text(), "x\ny");  // the payload keeps what was read
}

TEST(BridgeProtocolError, EmbeddedTextCannotForgeALogLine) {
  using namespace std::string_literals;
  struct Case {
    std::string in;
    const char* out;
  };
  // The s suffix on the row with the NUL matters: without it the literal would be read as a C
  // string and arrive empty. U+0085 and U+2028 are valid UTF-8 but count as line breaks in
  // Unicode, so they are escaped too.
  const Case cases[] = {
      {"a\"b\\c", R"(unknownType("a\"b\\c"))"},
      {"x\n2025-01-01 [error] forged", R"(unknownType("x\n2025-01-01 [error] forged"))"},
      {"\r\t", R"(unknownType("\r\t"))"},
      {"\0\x1b[31m\x7f"s, R"(unknownType("\u{00}\u{1B}[31m\u{7F}"))"},
      {"\xc2\x85next\xe2\x80\xa8sep", R"(unknownType("\u{85}next\u{2028}sep"))"},
      {"caf\xc3\xa9 \xe2\x9c\x93", "unknownType(\"caf\xc3\xa9 \xe2\x9c\x93\")"},
      {"\xff\xc3", R"(unknownType("\xFF\xC3"))"},
  };
  for (const auto& c : cases) EXPECT_EQ(E::unknownType(c.in).description(), c.out);
}

TEST(BridgeProtocolError, EqualityIsCaseAndPayload) {
  EXPECT_EQ(E::lineTooLong(5), E::lineTooLong(5));
  EXPECT_NE(E::lineTooLong(5), E::lineTooLong(6));
  // The number is 2 on both sides, so only the kind can tell these apart.
  EXPECT_NE(E::lineTooLong(2), E::unsupportedVersion(2));
  EXPECT_NE(E::unknownType("a"), E::invalidMessage("a"));
  EXPECT_NE(E::unknownType("a"), E::unknownType("b"));
  EXPECT_EQ(E::malformedJSON(), E::malformedJSON());
}

}  // namespace
}  // namespace tovik
