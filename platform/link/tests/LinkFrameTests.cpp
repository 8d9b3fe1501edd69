/*
 * Checks that link frames survive encoding and decoding and that bad ones are refused. A frame is
 * a four-byte big-endian length and that many bytes of JSON text: encodeLinkFrame writes it, and
 * LinkFrameDecoder takes bytes through feed and hands out frames from next, which gives nothing
 * while none is complete and throws LinkFrameError on a bad one. Expected bytes come from prefixed
 * and nested, so a mistake shared by encoder and decoder still shows.
 */
#include <gtest/gtest.h>

#include <string>

#include "platform/link/LinkFrame.hpp"

namespace tovik {
namespace {

// Each shift brings one byte of the length to the bottom and the cast keeps that byte alone, so a
// text of 300 bytes gets the prefix 00 00 01 2c.
std::string prefixed(const std::string& text) {
  auto n = static_cast<std::uint32_t>(text.size());
  std::string out{static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                  static_cast<char>(n)};
  return out + text;
}

// An event frame whose arrays and objects nest `depth` levels, its own object counted.
std::string nested(int depth) {
  // The frame and event objects are two levels, so nested(4) gives {"event":{"a":[[]]}}. Depth
  // must be at least 3: 2 leaves "a" without a value, and less wraps to a huge size.
  return R"({"event":{"a":)" + std::string(static_cast<std::size_t>(depth - 2), '[') +
         std::string(static_cast<std::size_t>(depth - 2), ']') + "}}";
}

TEST(LinkFrame, WritesEachShapeAsOneJSONObjectAfterABigEndianLength) {
  struct Case {
    const char* name;
    LinkFrame frame;
    std::string text;
  } cases[] = {
      {"request", LinkRequest{7, "hello", ""}, R"({"id":7,"op":"hello","payload":null})"},
      {"request with payload", LinkRequest{1, "stopTunnel", R"({"body":{"session_id":"A"},"v":1})"},
       R"({"id":1,"op":"stopTunnel","payload":{"body":{"session_id":"A"},"v":1}})"},
      {"reply", LinkReply{18446744073709551615ull, R"({"v":1})"}, R"({"id":18446744073709551615,"payload":{"v":1}})"},
      {"empty reply", LinkReply{2, ""}, R"({"id":2,"payload":null})"},
      {"event", LinkEvent{R"({"body":{},"v":1})"}, R"({"event":{"body":{},"v":1}})"},
  };
  // The reply id 18446744073709551615 is the largest 64-bit value; a pass through a double would
  // not bring it back exactly.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string bytes = encodeLinkFrame(c.frame);
    EXPECT_EQ(bytes, prefixed(c.text));
    LinkFrameDecoder decoder;
    decoder.feed(bytes);
    auto back = decoder.next();
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, c.frame);
    EXPECT_FALSE(decoder.next().has_value());
  }
}

TEST(LinkFrame, ReadsFramesInAnyPiecesAndSeveralAtOnce) {
  std::string stream = encodeLinkFrame(LinkRequest{1, "a", ""}) + encodeLinkFrame(LinkEvent{R"({"x":"y"})"}) +
                       encodeLinkFrame(LinkReply{3, ""});
  LinkFrameDecoder byteWise;
  std::vector<LinkFrame> frames;
  // One byte per feed puts a cut at every position, inside the prefix as well as the text; the
  // inner loop takes a frame once its last byte is in.
  for (char c : stream) {
    byteWise.feed(std::string_view(&c, 1));
    while (auto f = byteWise.next()) frames.push_back(*f);
  }
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(frames[1], LinkFrame(LinkEvent{R"({"x":"y"})"}));
  EXPECT_EQ(byteWise.buffered(), 0u);

  LinkFrameDecoder whole;
  whole.feed(stream);
  int n = 0;
  while (whole.next()) ++n;
  EXPECT_EQ(n, 3);
}

TEST(LinkFrame, RefusesBadFrames) {
  using K = LinkFrameError::Kind;
  struct Case {
    const char* name;
    // Prefixes with zero bytes need an explicit size, as a C string ends at the first zero. 00 10
    // 00 01 is 1048577, one over 1 MiB; "GET " read as a length is over a billion, so plain text
    // fails on length before JSON matters.
    std::string bytes;
    K kind;
  } cases[] = {
      {"length over 1 MiB, refused from the prefix alone", std::string("\x00\x10\x00\x01", 4), K::frameTooLong},
      {"2 MiB", std::string("\x00\x20\x00\x00", 4) + std::string(100, 'x'), K::frameTooLong},
      {"text as a prefix", "GET / HTTP/1.1\r\n", K::frameTooLong},
      {"not JSON", prefixed("{nope"), K::malformedFrame},
      {"invalid UTF-8", prefixed("{\"op\":\"\xff\"}"), K::malformedFrame},
      {"an array", prefixed("[1,2]"), K::malformedFrame},
      {"no id", prefixed(R"({"op":"hello","payload":null})"), K::malformedFrame},
      {"negative id", prefixed(R"({"id":-1,"op":"hello","payload":null})"), K::malformedFrame},
      {"fractional id", prefixed(R"({"id":1.5,"payload":null})"), K::malformedFrame},
      {"text id", prefixed(R"({"id":"1","payload":null})"), K::malformedFrame},
      {"op not text", prefixed(R"({"id":1,"op":3,"payload":null})"), K::malformedFrame},
      {"no payload", prefixed(R"({"id":1,"op":"hello"})"), K::malformedFrame},
      {"payload not an object", prefixed(R"({"id":1,"payload":"{}"})"), K::malformedFrame},
      {"event payload an array", prefixed(R"({"event":[]})"), K::malformedFrame},
      {"event with an id", prefixed(R"({"event":{},"id":1})"), K::malformedFrame},
      {"a number that cannot be written again", prefixed(R"({"event":{"n":1e999}})"), K::malformedFrame},
      {"a payload nested one level too deep", prefixed(nested(kMaxLinkFrameNesting + 1)), K::malformedFrame},
      {"a payload of brackets within the length cap",
       prefixed(R"({"event":{"a":)" + std::string(400000, '[') + std::string(400000, ']') + "}}"), K::malformedFrame},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LinkFrameDecoder decoder;
    decoder.feed(c.bytes);
    try {
      decoder.next();
      ADD_FAILURE() << "accepted";
    } catch (const LinkFrameError& e) {
      EXPECT_EQ(e.kind(), c.kind) << e.what();
    }
  }
}

TEST(LinkFrame, AcceptsExactlyTheCap) {
  // {"event":{"k":"xxx…"}} padded to exactly 1 MiB of JSON text.
  std::string head = R"({"event":{"k":")", tail = R"("}})";
  // The cap counts the JSON text without the four prefix bytes. Head is 15 bytes and tail 3, which
  // leaves 1048558 of padding.
  std::string text = head + std::string(kMaxLinkFrameLength - head.size() - tail.size(), 'x') + tail;
  ASSERT_EQ(text.size(), kMaxLinkFrameLength);
  LinkFrameDecoder decoder;
  decoder.feed(prefixed(text));
  EXPECT_TRUE(decoder.next().has_value());

  // The encoder adds the {"event":...} wrapper itself, so this payload becomes head, n characters
  // and tail, and the same padding just fits.
  auto payload = [&](std::size_t n) { return R"({"k":")" + std::string(n, 'x') + "\"}"; };
  std::size_t fits = kMaxLinkFrameLength - head.size() - tail.size();
  EXPECT_NO_THROW(encodeLinkFrame(LinkEvent{payload(fits)}));
  try {
    encodeLinkFrame(LinkEvent{payload(fits + 1)});
    ADD_FAILURE() << "one byte over the cap was written";
  } catch (const LinkFrameError& e) {
    EXPECT_EQ(e.kind(), LinkFrameError::Kind::frameTooLong);
  }
}

TEST(LinkFrame, AcceptsNestingUpToTheLimitAndBracketsInText) {
  // The second text has two real levels. Its escaped quote does not end the string, so the
  // brackets after it are text too.
  for (const std::string& text : {nested(kMaxLinkFrameNesting), std::string(R"({"event":{"t":"[[[{{{\"[[[["}})")}) {
    SCOPED_TRACE(text.substr(0, 40));
    LinkFrameDecoder decoder;
    decoder.feed(prefixed(text));
    EXPECT_TRUE(decoder.next().has_value());
  }
}

TEST(LinkFrame, RefusesToWriteAPayloadThatIsNotAnObject) {
  for (const char* payload : {"[]", "1", "{", "\"x\""}) {
    SCOPED_TRACE(payload);
    EXPECT_THROW(encodeLinkFrame(LinkReply{1, payload}), LinkFrameError);
  }
}

}  // namespace
}  // namespace tovik
