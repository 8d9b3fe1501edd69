// The ASCII, split, DNS-name and code-point helpers that every check of
// outside text is built on: their answers at the edges, the same in every
// locale.
#include <gtest/gtest.h>

#include <clocale>

#include "core/text/ASCII.hpp"
#include "core/text/DomainName.hpp"
#include "core/text/Split.hpp"
#include "core/text/UTF8.hpp"

namespace tovik {
namespace {

using Pieces = std::vector<std::string_view>;

TEST(TextHelpers, SplitKeepsEveryPiece) {
  EXPECT_EQ(text::split("", ':'), Pieces{""});
  EXPECT_EQ(text::split("abc", ':'), Pieces{"abc"});
  EXPECT_EQ(text::split("a::b:", ':'), (Pieces{"a", "", "b", ""}));
  Pieces seen;
  text::forEachPiece("a/../b", '/', [&](std::string_view piece) {
    seen.push_back(piece);
    return piece != "..";
  });
  EXPECT_EQ(seen, (Pieces{"a", ".."}));  // stops where the visitor says so
}

TEST(TextHelpers, ASCIIClassesIgnoreTheLocale) {
  // A locale whose <cctype> would call more bytes letters or blanks; the
  // helpers answer the same under it (set only when the system has one).
  const char* previous = std::setlocale(LC_ALL, nullptr);
  const std::string saved = previous ? previous : "C";
  for (const char* locale : {"C", "C.UTF-8", "de_DE.ISO-8859-1", "tr_TR.UTF-8"}) {
    if (!std::setlocale(LC_ALL, locale)) continue;
    SCOPED_TRACE(locale);
    for (int b = 0x80; b <= 0xFF; ++b) {
      const char c = static_cast<char>(b);
      EXPECT_FALSE(ascii::isAlnum(c) || ascii::isSpace(c) || ascii::isHexDigit(c)) << b;
      EXPECT_EQ(ascii::toLower(c), c);
      EXPECT_EQ(ascii::toUpper(c), c);
    }
    EXPECT_EQ(ascii::uppered("istanbul"), "ISTANBUL");  // no dotted capital I
    EXPECT_EQ(ascii::lowered("I\xC3\x89"), "i\xC3\x89");
  }
  std::setlocale(LC_ALL, saved.c_str());
  for (char c : std::string(" \t\n\v\f\r")) EXPECT_TRUE(ascii::isSpace(c));
  EXPECT_FALSE(ascii::isSpace('\0'));
  EXPECT_TRUE(ascii::isDigits("0123"));
  EXPECT_FALSE(ascii::isDigits(""));
  EXPECT_FALSE(ascii::isDigits("12a"));
}

TEST(TextHelpers, DomainNames) {
  EXPECT_EQ(text::domainName("corp.example."), "corp.example");
  EXPECT_EQ(text::domainName("a_b-c.d"), "a_b-c.d");
  EXPECT_EQ(text::domainName(std::string(63, 'a') + ".b"), std::string(63, 'a') + ".b");
  for (const std::string& bad : {std::string(), std::string("."), std::string("a..b"), std::string("-a.b"),
                                 std::string("a-.b"), std::string(64, 'a'), std::string("a b"),
                                 std::string("caf\xC3\xA9.example"), std::string(254, 'a')})
    EXPECT_FALSE(text::domainName(bad)) << bad;
}

TEST(TextHelpers, EveryCodePointHandsOnIllFormedBytesAlone) {
  std::vector<char32_t> seen;
  std::vector<std::size_t> lengths;
  EXPECT_TRUE(utf8::everyCodePoint("a\xC3\xA9\xFF\xE2\x82", [&](char32_t c, std::string_view bytes) {
    seen.push_back(c);
    lengths.push_back(bytes.size());
    return true;
  }));
  EXPECT_EQ(seen, (std::vector<char32_t>{'a', 0xE9, utf8::illFormed, utf8::illFormed, utf8::illFormed}));
  EXPECT_EQ(lengths, (std::vector<std::size_t>{1, 2, 1, 1, 1}));
  EXPECT_FALSE(utf8::everyCodePoint("ab", [](char32_t c, std::string_view) { return c != 'b'; }));
}

}  // namespace
}  // namespace tovik
