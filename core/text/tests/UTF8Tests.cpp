// Replacing ill-formed UTF-8: one U+FFFD per maximal subpart, well-formed
// text untouched.
#include <gtest/gtest.h>

#include "core/text/UTF8.hpp"

namespace {

const std::string fffd = "\xEF\xBF\xBD";

TEST(UTF8DecodeReplacing, ReplacesEachMaximalSubpart) {
  struct Case {
    const char* name;
    std::string bytes;
    std::string decoded;
  };
  // After ED only 80 to 9F may follow, so in ED A0 80 no two bytes belong together and three
  // replacements result. E2 82 could still have become a three-byte sequence, so both bytes share
  // one. The StrayByte literal is split because "b" would otherwise be read as another hex digit
  // of the escape.
  const Case cases[] = {
      {"Ascii", "plain", "plain"},
      {"TwoAndFourByteForms", "\xC3\xA9t\xF0\x9F\x98\x80", "\xC3\xA9t\xF0\x9F\x98\x80"},
      {"StrayByte",
       "a\xFF"
       "b",
       "a" + fffd + "b"},
      {"LoneContinuation", "\x80", fffd},
      {"OverlongSlashIsTwoSubparts", "\xC0\xAF", fffd + fffd},
      {"SurrogateIsThreeSubparts", "\xED\xA0\x80", fffd + fffd + fffd},
      {"CutShortIsOneSubpart", "\xE2\x82", fffd},
      {"CutShortBeforeAscii", "\xF0\x9F\x98z", fffd + "z"},
      {"AboveU10FFFF", "\xF4\x90\x80\x80", fffd + fffd + fffd + fffd},
      {"EmbeddedZeroKept", std::string("a\0b", 3), std::string("a\0b", 3)},
  };
  for (const auto& c : cases) EXPECT_EQ(tovik::utf8::decodeReplacing(c.bytes), c.decoded) << c.name;
}

}  // namespace
