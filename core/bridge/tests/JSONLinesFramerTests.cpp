// Line framing under a length bound: the cases at the bound, over-long lines
// over several chunks, the end of the stream, and chunk boundaries anywhere.
#include <gtest/gtest.h>

#include <random>

#include "core/bridge/JSONLinesFramer.hpp"

namespace tovik {
namespace {

using Result = JSONLinesFramer::Result;
using Results = std::vector<Result>;

// These two helpers wrap a finished line or an over-long error as the one Result type, so a row
// can list both in the order append must return them.
Result line(std::string text) { return Result(std::move(text)); }
Result tooLong(std::int64_t count) { return Result(BridgeProtocolError::lineTooLong(count)); }

// One stream and its expected outcome. perChunk holds one entry per chunk, empty where the chunk
// completes no line, and an empty atFinish means that the stream ended cleanly.
struct FramerCase {
  const char* name;
  std::int64_t max;
  std::vector<std::string> chunks;
  std::vector<Results> perChunk;
  std::optional<BridgeProtocolError> atFinish;
};

TEST(JSONLinesFramer, ChunksGiveTheLinesTheyComplete) {
  using namespace std::string_literals;
  // A line's length is counted before its carriage return is removed, so "abcd\r" is 5 against a
  // bound of 4. An over-long line is reported once, at its line feed and with its full length: 3,
  // 5 and 2 bytes over three chunks give 10. Without a line feed the report waits for finish, as
  // with 3 + 3 = 6.
  const FramerCase cases[] = {
      {"line split over chunks", 100, {"a\nb", "c\n"}, {{line("a")}, {line("bc")}}, {}},
      {"carriage return before line feed removed", 100, {"ab\r\n"}, {{line("ab")}}, {}},
      {"only one carriage return removed", 100, {"ab\r\r\n"}, {{line("ab\r")}}, {}},
      {"empty lines give nothing", 100, {"\n\n\r\n"}, {{}}, {}},
      {"carriage return in the middle kept", 100, {"a\rb\n"}, {{line("a\rb")}}, {}},
      {"carriage return and line feed split", 100, {"ab\r", "\n"}, {{}, {line("ab")}}, {}},
      {"NUL bytes are plain bytes", 100, {"a\0b\n"s}, {{line("a\0b"s)}}, {}},
      {"exactly the bound", 4, {"abcd\n"}, {{line("abcd")}}, {}},
      {"one over the bound", 4, {"abcde\n"}, {{tooLong(5)}}, {}},
      {"carriage return counts toward the bound", 4, {"abcd\r\n"}, {{tooLong(5)}}, {}},
      {"lines after an over-long one", 4, {"abcde\nxy\n"}, {{tooLong(5), line("xy")}}, {}},
      {"over-long line over three chunks", 4, {"abc", "defgh", "ij\nk\n"}, {{}, {}, {tooLong(10), line("k")}}, {}},
      {"bound zero refuses every non-empty line", 0, {"\na\n"}, {{tooLong(1)}}, {}},
      {"empty chunk", 4, {"ab", "", "\n"}, {{}, {}, {line("ab")}}, {}},
      {"unterminated last line", 100, {"x\nabc"}, {{line("x")}}, BridgeProtocolError::truncatedLine()},
      {"trailing carriage return is content at the end", 100, {"\r"}, {{}}, BridgeProtocolError::truncatedLine()},
      {"stream ended inside an over-long line", 4, {"abc", "def"}, {{}, {}}, BridgeProtocolError::lineTooLong(6)},
      {"stream ended with a line feed", 4, {"ab\n"}, {{line("ab")}}, {}},
  };
  for (const auto& c : cases) {
    JSONLinesFramer framer(c.max);
    // The loop below indexes perChunk by chunk number, so a row with too few entries would read
    // past the end; ASSERT stops the test before that.
    ASSERT_EQ(c.chunks.size(), c.perChunk.size()) << c.name;
    for (std::size_t i = 0; i < c.chunks.size(); ++i) EXPECT_EQ(framer.append(c.chunks[i]), c.perChunk[i]) << c.name;
    EXPECT_EQ(framer.finish(), c.atFinish) << c.name;
    // A second finish with nothing appended in between must find no leftover from the first one.
    EXPECT_EQ(framer.finish(), std::nullopt) << c.name << ": second finish";
    // finish resets: the framer starts over with the same bound.
    EXPECT_EQ(framer.append("abcd\n"), (c.max >= 4 ? Results{line("abcd")} : Results{tooLong(4)})) << c.name;
  }
}

// Builds one long stream along with its expected results, then cuts it at random places 50 times.
// The results must depend on the bytes alone and not on where the cuts fall.
TEST(JSONLinesFramer, AnyChunkingOfAStreamGivesTheSameResults) {
  constexpr std::int64_t kMax = 64;
  // The fixed seed makes the stream and the cuts the same on each run, so a failing round can be
  // repeated.
  std::mt19937 random(20240611);
  std::string stream;
  Results expected;
  for (int n = 0; n < 400; ++n) {
    const int shape = static_cast<int>(random() % 10);
    // Shape 0 draws lengths from 0 to 299 and so gives most of its lines over the bound; the other
    // shapes stay within 0 to 64.
    std::size_t length = random() % (shape == 0 ? 300 : kMax + 1);
    std::string text(length, '\0');
    // The characters run from '!' to 'z' (33 + 89 = 122), so the text never holds a carriage
    // return or line feed that would change the expected framing.
    for (auto& ch : text) ch = static_cast<char>('!' + random() % 90);
    // The carriage return counts toward the bound, so 63 characters plus "\r" just fit in 64. A
    // text of 64 characters takes the plain line feed branch below instead.
    if (shape == 1 && length < kMax) {
      stream += text + "\r\n";
      if (!text.empty()) expected.push_back(line(text));
    } else if (shape == 2) {
      stream += "\n";
    } else {
      stream += text + "\n";
      if (static_cast<std::int64_t>(length) > kMax)
        expected.push_back(tooLong(static_cast<std::int64_t>(length)));
      else if (!text.empty())
        expected.push_back(line(text));
    }
  }
  // Twelve bytes without a line feed, well under the bound, so finish must report truncatedLine
  // and not lineTooLong.
  stream += "unterminated";

  for (int round = 0; round < 50; ++round) {
    JSONLinesFramer framer(kMax);
    Results got;
    std::size_t at = 0;
    while (at < stream.size()) {
      // Mostly small cuts, sometimes empty or large ones.
      std::size_t size = random() % 4 == 0 ? random() % 500 : random() % 8;
      // The clamp makes the last cut end exactly at the end of the stream. A size of zero passes
      // an empty chunk and leaves the position where it was.
      size = std::min(size, stream.size() - at);
      for (auto& r : framer.append(std::string_view(stream).substr(at, size))) got.push_back(std::move(r));
      at += size;
    }
    EXPECT_EQ(got, expected) << "round " << round;
    EXPECT_EQ(framer.finish(), BridgeProtocolError::truncatedLine()) << "round " << round;
  }
}

// Zero is a usable bound, as the table above shows, so -1 is the first value that the constructor
// must refuse.
TEST(JSONLinesFramer, NegativeBoundIsAProgrammingError) {
  EXPECT_THROW(JSONLinesFramer(-1), std::invalid_argument);
}

}  // namespace
}  // namespace tovik
