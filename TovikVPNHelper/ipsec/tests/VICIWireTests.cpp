// The VICI wire format: exact bytes of messages and packets, the limits, and
// every way a peer's bytes can be malformed.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "TovikVPNHelper/ipsec/VICIFramer.hpp"

using namespace tovik;
using Bytes = std::vector<std::uint8_t>;
using Kind = VICIMessage::CodingError::Kind;

namespace {

// Takes ints so that numbers, characters and computed values can stand in one list. A braced list
// of uint8_t would reject the computed ones in frame() as narrowing.
Bytes bytes(std::initializer_list<int> values) {
  Bytes out;
  for (int v : values) out.push_back(static_cast<std::uint8_t>(v));
  return out;
}

// The left side comes by value, so it can be appended to in place and chains such as bytes(...) +
// text(...) + bytes(...) leave their operands unchanged.
Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Puts the length in front as four bytes, highest first. It counts the body alone, not itself: the
// ten-byte body of the KeyValue case gets 0, 0, 0, 10.
Bytes frame(const Bytes& body) {
  auto n = body.size();
  return bytes({int(n >> 24 & 0xff), int(n >> 16 & 0xff), int(n >> 8 & 0xff), int(n & 0xff)}) + body;
}

// Sections nested `depth` deep, each named "s", innermost empty.
Bytes nested(int depth) {
  // Depth 2 gives 1 1 's' 1 1 's' 2 2: all the openings, then one closing byte for each. Written
  // without the encoder, so the decoder can be tested against independent bytes.
  Bytes out;
  for (int i = 0; i < depth; ++i) out = out + bytes({1, 1, 's'});
  for (int i = 0; i < depth; ++i) out.push_back(2);
  return out;
}

// Wraps from the inside out. Depth 0 is an empty message and each round puts the result so far
// under a new "s", which must match what nested() spells out for the same depth.
VICIMessage nestedMessage(int depth) {
  VICIMessage message;
  for (int i = 0; i < depth; ++i) message = VICIMessage{{"s", std::move(message)}};
  return message;
}

// Hands the error back so that a test can check both its kind and its text. Exceptions of another
// type pass through and fail the test in googletest itself.
template <class F>
VICIMessage::CodingError codingErrorOf(F&& f) {
  try {
    f();
  } catch (const VICIMessage::CodingError& error) {
    return error;
  }
  // FAIL() and the ASSERT macros need a function returning void. This one records the failure and
  // goes on, so a value must still be returned.
  ADD_FAILURE() << "no CodingError";
  return VICIMessage::CodingError::malformed("<none>");
}

struct PacketCase {
  const char* name;
  VICIPacket packet;
  // The whole frame with its four length bytes, unlike MalformedCase::body, which has none.
  Bytes frame;
};

// Every case encodes to exactly these bytes and decodes back to the packet.
const std::vector<PacketCase>& packetCases() {
  // The first case writes its prefix by hand: 0x0A is the type byte, the name's length byte and
  // eight letters. In a message, 3 starts a key and value, 1 opens and 2 closes a section, 4 opens
  // a list, 5 starts an item and 6 closes the list. Names have a one-byte length, values and items
  // a two-byte one. The leading 1 of a response is its packet type, not a section.
  static const std::vector<PacketCase> cases = {
      {"EmptyInitiateRequest", VICIPacket::Request{"initiate", {}}, bytes({0, 0, 0, 0x0A, 0, 8}) + text("initiate")},
      {"KeyValue", VICIPacket::Response{{{"up", "yes"}}}, frame(bytes({1, 3, 2, 'u', 'p', 0, 3, 'y', 'e', 's'}))},
      {"EmptyValue", VICIPacket::Response{{{"k", ""}}}, frame(bytes({1, 3, 1, 'k', 0, 0}))},
      {"List", VICIPacket::Request{"x", {{"l", VICIMessage::Value::List{"a", "bc"}}}},
       frame(bytes({0, 1, 'x', 4, 1, 'l', 5, 0, 1, 'a', 5, 0, 2, 'b', 'c', 6}))},
      {"EmptyList", VICIPacket::Response{{{"l", VICIMessage::Value::List{}}}}, frame(bytes({1, 4, 1, 'l', 6}))},
      {"SectionsInOrderWithRepeatedKeys",
       VICIPacket::Event{"child-updown", {{"up", "yes"}, {"sa", VICIMessage{{"k", "v"}, {"k", "w"}}}, {"up", "no"}}},
       frame(bytes({7, 12}) + text("child-updown") +
             bytes({3, 2,   'u', 'p', 0,   3, 'y', 'e', 's', 1, 2, 's', 'a', 3, 1, 'k', 0,
                    1, 'v', 3,   1,   'k', 0, 1,   'w', 2,   3, 2, 'u', 'p', 0, 2, 'n', 'o'}))},
      {"Register", VICIPacket::Register{"child-updown"}, frame(bytes({3, 12}) + text("child-updown"))},
      {"Unregister", VICIPacket::Unregister{"log"}, frame(bytes({4, 3, 'l', 'o', 'g'}))},
      {"EmptyResponse", VICIPacket::Response{{}}, frame(bytes({1}))},
      {"UnknownCommand", VICIPacket::UnknownCommand{}, frame(bytes({2}))},
      {"Confirm", VICIPacket::Confirm{}, frame(bytes({5}))},
      {"UnknownEvent", VICIPacket::UnknownEvent{}, frame(bytes({6}))},
      {"NestedSixteenDeep", VICIPacket::Response{nestedMessage(16)}, frame(bytes({1}) + nested(16))},
  };
  return cases;
}

// googletest finds this by argument-dependent lookup, so it has to stay in the namespace of
// PacketCase. Without it a failure would print the struct's raw bytes.
void PrintTo(const PacketCase& c, std::ostream* os) { *os << c.name; }

class VICIPacketCases : public testing::TestWithParam<PacketCase> {};

TEST_P(VICIPacketCases, EncodesToTheseBytesAndDecodesBack) {
  const auto& c = GetParam();
  EXPECT_EQ(c.packet.encode(), c.frame);
  // decode takes a packet body, so the four length bytes are skipped here.
  EXPECT_EQ(VICIPacket::decode(std::span(c.frame).subspan(4)), c.packet);
}

// The case's name becomes part of the test's name, so it must be unique within its table and hold
// only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Wire, VICIPacketCases, testing::ValuesIn(packetCases()),
                         [](const auto& info) { return std::string(info.param.name); });

struct EncodeFailure {
  const char* name;
  VICIPacket packet;
  // For a bad name this is the name itself, so it is empty for an empty name. Values and list
  // items give "a value", the whole body "a packet".
  std::string detail;  // of tooLong
};

void PrintTo(const EncodeFailure& c, std::ostream* os) { *os << c.name; }

class VICIEncodeFailures : public testing::TestWithParam<EncodeFailure> {};

TEST_P(VICIEncodeFailures, FailWithTooLongNamingWhat) {
  const auto& c = GetParam();
  // The packets are built in the parameter table, outside this catch, so the error has to come
  // from encode and not from constructing them.
  auto error = codingErrorOf([&] { c.packet.encode(); });
  EXPECT_EQ(error.kind(), Kind::tooLong);
  EXPECT_EQ(error.detail(), c.detail);
}

// A name must have 1 to 255 bytes, and an empty one is reported as tooLong too. A value may have
// up to 65,535, the most its two length bytes can express. In the last case each value is within
// its own limit, but each entry takes 1 + 1 + 1 + 2 + 65,535 = 65,540 bytes, so nine of them and
// the type byte come to 589,861.
INSTANTIATE_TEST_SUITE_P(
    Wire, VICIEncodeFailures,
    testing::Values(
        EncodeFailure{"KeyOf256Bytes", VICIPacket::Response{{{std::string(256, 'k'), "v"}}}, std::string(256, 'k')},
        EncodeFailure{"EmptyKey", VICIPacket::Response{{{"", "v"}}}, ""},
        EncodeFailure{"EmptyListName", VICIPacket::Response{{{"", VICIMessage::Value::List{}}}}, ""},
        EncodeFailure{"LongKeyInsideSection", VICIPacket::Response{{{"s", VICIMessage{{std::string(300, 'x'), "v"}}}}},
                      std::string(300, 'x')},
        EncodeFailure{"ValueOf65536Bytes", VICIPacket::Response{{{"k", std::string(65'536, 'v')}}}, "a value"},
        EncodeFailure{"ListItemOf65536Bytes",
                      VICIPacket::Response{{{"l", VICIMessage::Value::List{"a", std::string(65'536, 'v')}}}},
                      "a value"},
        EncodeFailure{"EmptyCommand", VICIPacket::Request{"", {}}, ""},
        EncodeFailure{"EventNameOf256Bytes", VICIPacket::Register{std::string(256, 'e')}, std::string(256, 'e')},
        // Nine values of 65,535 bytes make a body just over 524,288.
        EncodeFailure{"BodyOverTheLimit",
                      VICIPacket::Response{{{"a", std::string(65'535, 'v')},
                                            {"b", std::string(65'535, 'v')},
                                            {"c", std::string(65'535, 'v')},
                                            {"d", std::string(65'535, 'v')},
                                            {"e", std::string(65'535, 'v')},
                                            {"f", std::string(65'535, 'v')},
                                            {"g", std::string(65'535, 'v')},
                                            {"h", std::string(65'535, 'v')},
                                            {"i", std::string(65'535, 'v')}}},
                      "a packet"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(VICIMessage, TheLargestValueAndNameEncode) {
  VICIMessage message{{std::string(255, 'k'), std::string(65'535, 'v')}};
  Bytes out;
  message.encode(out);
  // Element type, key length, key, value length and value: 65,794 bytes. There is no packet type
  // or frame length, because the message is encoded by itself.
  EXPECT_EQ(out.size(), 1 + 1 + 255 + 2 + 65'535u);
  EXPECT_EQ(VICIMessage::decode(out), message);
}

TEST(VICIMessage, ValueForKeyFindsTheFirstEntryOfThatKey) {
  VICIMessage message{{"a", "1"}, {"b", VICIMessage::Value::List{"x"}}, {"a", "2"}};
  // Stops the test here if the key is not found, since the next line dereferences the pointer.
  ASSERT_NE(message.value("a"), nullptr);
  EXPECT_EQ(*message.value("a")->string(), "1");
  // Asking a list for its string gives null, as does looking up an absent key below, so callers
  // must check both pointers.
  EXPECT_EQ(message.value("b")->string(), nullptr);
  EXPECT_NE(message.value("b")->list(), nullptr);
  EXPECT_EQ(message.value("c"), nullptr);
  // Order is part of equality.
  EXPECT_NE(message, (VICIMessage{{"a", "2"}, {"b", VICIMessage::Value::List{"x"}}, {"a", "1"}}));
}

struct MalformedCase {
  const char* name;
  // Starts with the packet type and has no frame length, so it goes to decode as it is.
  Bytes body;  // a packet body
  std::string detail;
};

void PrintTo(const MalformedCase& c, std::ostream* os) { *os << c.name; }

class VICIMalformed : public testing::TestWithParam<MalformedCase> {};

// Whatever is wrong with incoming bytes is malformed, even nesting beyond the depth limit; tooLong
// does not occur among these cases.
TEST_P(VICIMalformed, FailsWithThisText) {
  const auto& c = GetParam();
  auto error = codingErrorOf([&] { VICIPacket::decode(c.body); });
  EXPECT_EQ(error.kind(), Kind::malformed);
  EXPECT_EQ(error.detail(), c.detail);
}

// Response bodies: type 1, then the message's bytes.
Bytes response(const Bytes& message) { return bytes({1}) + message; }

// "The packet" in a text means the packet's own name was cut, "the message" that an element inside
// was. A zero name length gets the same text as a name that runs out. In ListMeetsKeyValue, 4 2
// 'l' 'x' opens list lx and 5 0 0 is an empty item; then 3 comes where only 5 or 6 may, so the
// list counts as not closed. In ValuePastTheEnd, 0 4 promises four bytes and two remain.
// SeventeenDeep is one level more than NestedSixteenDeep, which decodes.
INSTANTIATE_TEST_SUITE_P(
    Wire, VICIMalformed,
    testing::Values(
        MalformedCase{"EmptyPacket", {}, "an empty packet"}, MalformedCase{"PacketType8", bytes({8}), "packet type 8"},
        MalformedCase{"PacketType255", bytes({255, 1}), "packet type 255"},
        MalformedCase{"RequestWithoutName", bytes({0}), "a packet without its name"},
        MalformedCase{"EventWithEmptyName", bytes({7, 0}), "a name runs past the packet"},
        MalformedCase{"RegisterNamePastTheEnd", bytes({3, 5, 'a', 'b'}), "a name runs past the packet"},
        MalformedCase{"ElementType0", response(bytes({0})), "element type 0"},
        MalformedCase{"ElementType7", response(bytes({3, 1, 'k', 0, 0, 7})), "element type 7"},
        MalformedCase{"BeginsWithSectionEnd", response(bytes({2})), "a section ends outside any section"},
        MalformedCase{"SectionEndAfterEntries", response(bytes({3, 1, 'k', 0, 0, 2, 3, 1, 'k', 0, 0})),
                      "a section ends outside any section"},
        MalformedCase{"SectionNotClosed", response(bytes({1, 1, 's', 3, 1, 'k', 0, 0})), "a section is not closed"},
        MalformedCase{"ListMeetsKeyValue", response(bytes({4, 2, 'l', 'x', 5, 0, 0, 3, 1, 'k', 0, 0})),
                      "list lx is not closed"},
        MalformedCase{"ListAtTheEnd", response(bytes({4, 1, 'l', 5, 0, 1, 'a'})), "list l is not closed"},
        MalformedCase{"ListItemOutsideList", response(bytes({5, 0, 0})), "a list element outside a list"},
        MalformedCase{"ListEndOutsideList", response(bytes({6})), "a list element outside a list"},
        MalformedCase{"NameLengthMissing", response(bytes({3})), "a name runs past the message"},
        MalformedCase{"NameLengthZero", response(bytes({1, 0, 2})), "a name runs past the message"},
        MalformedCase{"NamePastTheEnd", response(bytes({4, 3, 'a'})), "a name runs past the message"},
        MalformedCase{"ValueLengthCut", response(bytes({3, 1, 'k', 0})), "a value runs past the message"},
        MalformedCase{"ValuePastTheEnd", response(bytes({3, 1, 'k', 0, 4, 'a', 'b'})), "a value runs past the message"},
        MalformedCase{"SeventeenDeep", response(nested(17)), "sections nest too deep"},
        MalformedCase{"EventWithMalformedMessage", bytes({7, 1, 'e', 9}), "element type 9"}),
    [](const auto& info) { return std::string(info.param.name); });

// The trailing bytes would fail if read as a message: a lone 2 is a section end outside any
// section. Success shows that they are not parsed at all.
TEST(VICIPacket, RegisterIgnoresBytesAfterTheName) {
  EXPECT_EQ(VICIPacket::decode(bytes({3, 1, 'e', 0xff, 0xff})), VICIPacket(VICIPacket::Register{"e"}));
  EXPECT_EQ(VICIPacket::decode(bytes({4, 1, 'e', 2})), VICIPacket(VICIPacket::Unregister{"e"}));
}

// The replacement itself is the core's; here: names, values, list items and
// packet names all go through it.
TEST(VICIMessage, InvalidUTF8IsReplacedInNamesAndValues) {
  // U+FFFD, the replacement character, in UTF-8.
  const std::string fffd = "\xef\xbf\xbd";
  // The bad bytes are 0xff, which UTF-8 never uses; 0xc3, a lead byte without its follower; 0xe2
  // 0x82, a three-byte sequence cut short that becomes one replacement, not two; and 0x80, a stray
  // continuation byte. The lengths count these raw bytes, not the longer text after replacement.
  auto body = bytes({7, 2, 'e', 0xff, 3, 2, 'k', 0xc3, 0, 2, 0xe2, 0x82, 4, 1, 'l', 5, 0, 1, 0x80, 6});
  EXPECT_EQ(VICIPacket::decode(body),
            VICIPacket(VICIPacket::Event{"e" + fffd, {{"k" + fffd, fffd}, {"l", VICIMessage::Value::List{fffd}}}}));
}

TEST(VICIMessage, ErrorsPrintAsTheCaseWithItsQuotedText) {
  EXPECT_STREQ(VICIMessage::CodingError::tooLong("a packet").what(), "tooLong(\"a packet\")");
  EXPECT_STREQ(VICIMessage::CodingError::malformed("say \"hi\"\\\n\x01").what(),
               "malformed(\"say \\\"hi\\\"\\\\\\n\\u{1}\")");
}

TEST(VICIFramer, YieldsAPacketOnlyOnceItsLastByteArrived) {
  auto first = VICIPacket(VICIPacket::Event{"log", {{"msg", "one"}}}).encode();
  auto second = VICIPacket(VICIPacket::Confirm{}).encode();
  VICIFramer framer;
  // Stops one byte short of the frame's end. Feeding single bytes also splits the length prefix,
  // so the framer has to keep a partial prefix between calls.
  for (std::size_t i = 0; i + 1 < first.size(); ++i)
    EXPECT_TRUE(framer.feed(std::span(first).subspan(i, 1)).empty()) << "byte " << i;
  // The last byte of the first frame with the whole second frame.
  auto packets = framer.feed(Bytes{first.back()} + second);
  // The indexing below needs both packets, so a wrong count ends the test here.
  ASSERT_EQ(packets.size(), 2u);
  EXPECT_EQ(packets[0], VICIPacket(VICIPacket::Event{"log", {{"msg", "one"}}}));
  EXPECT_EQ(packets[1], VICIPacket(VICIPacket::Confirm{}));
  // Both frames were used up, so nothing may stay behind to be taken for the start of the next
  // one.
  EXPECT_TRUE(framer.buffer.empty());
}

// 0x00080000 is 524,288, the largest body allowed, and 0x00080001 is one more.
TEST(VICIFramer, ALengthAtTheLimitWaitsAndOneAboveFails) {
  VICIFramer waiting;
  EXPECT_TRUE(waiting.feed(bytes({0x00, 0x08, 0x00, 0x00, 1})).empty());
  // Four length bytes and one body byte are kept until the rest arrives.
  EXPECT_EQ(waiting.buffer.size(), 5u);

  VICIFramer framer;
  // Only the length is fed, so the refusal must come before any of the body is there to buffer.
  auto error = codingErrorOf([&] { framer.feed(bytes({0x00, 0x08, 0x00, 0x01})); });
  EXPECT_EQ(error.kind(), Kind::tooLong);
  EXPECT_EQ(error.detail(), "a packet");
}

// feed decodes each completed frame itself, so its callers must expect decoding errors from it as
// well as length errors.
TEST(VICIFramer, AMalformedBodyFailsTheFeed) {
  VICIFramer framer;
  auto error = codingErrorOf([&] { framer.feed(frame(bytes({9}))); });
  EXPECT_EQ(error.kind(), Kind::malformed);
  EXPECT_EQ(error.detail(), "packet type 9");
}

// A length of zero is complete at once. It must reach the decoder and fail there rather than wait
// for more bytes or be skipped.
TEST(VICIFramer, AnEmptyFrameIsAnEmptyPacket) {
  VICIFramer framer;
  auto error = codingErrorOf([&] { framer.feed(bytes({0, 0, 0, 0})); });
  EXPECT_EQ(error.detail(), "an empty packet");
}

}  // namespace
