// Encoding and decoding of VICI messages, bounded by the protocol's limits.
#include "TovikVPNHelper/ipsec/VICIMessage.hpp"

#include <fmt/format.h>

#include "core/text/UTF8.hpp"

namespace tovik {

namespace {

// Turns a tree of named texts, lists and nested messages into a flat run of tagged elements, and
// back. Writing walks the entries in order and recurses at a nested message, appending to the
// caller's byte vector. Reading moves one shared cursor through a recursive parser, so a nested
// call leaves off where its caller resumes. Lengths are checked against the format's limits or the
// bytes left before any text is copied. Failures in either direction surface as CodingError, whose
// description uses the quoting function at the end.
enum ElementType : std::uint8_t {
  sectionStart = 1,
  sectionEnd = 2,
  keyValue = 3,
  listStart = 4,
  listItem = 5,
  listEnd = 6,
};

// The length goes out high byte first: 300 bytes of text start with 0x01 0x2c. An empty value is
// legal and becomes two zero bytes.
void encodeValue(std::string_view value, VICIBytes& into) {
  if (value.size() > VICIMessage::maxValueLength) throw VICIMessage::CodingError::tooLong("a value");
  into.push_back(static_cast<std::uint8_t>(value.size() >> 8));
  into.push_back(static_cast<std::uint8_t>(value.size() & 0xff));
  into.insert(into.end(), value.begin(), value.end());
}

// A cursor over the bytes being decoded.
struct Reader {
  std::span<const std::uint8_t> bytes;
  std::size_t position = 0;

  bool atEnd() const { return position >= bytes.size(); }
  // Neither peek() nor next() checks bounds; callers must test atEnd() or left() first.
  std::uint8_t peek() const { return bytes[position]; }
  std::uint8_t next() { return bytes[position++]; }
  std::size_t left() const { return bytes.size() - position; }

  std::string readName() {
    if (atEnd()) throw VICIMessage::CodingError::malformed("a name runs past the message");
    std::size_t length = next();
    // Unlike a value, a name may not be empty, so a zero length byte is rejected here too.
    if (length == 0 || length > left()) throw VICIMessage::CodingError::malformed("a name runs past the message");
    return take(length);
  }

  std::string readValue() {
    if (left() < 2) throw VICIMessage::CodingError::malformed("a value runs past the message");
    // Two statements fix the order of the reads; within one expression the two next() calls could
    // run in either order. Bytes 0x01 0x02 give 258.
    std::size_t length = std::size_t(next()) << 8;
    length |= next();
    if (length > left()) throw VICIMessage::CodingError::malformed("a value runs past the message");
    return take(length);
  }

  std::string take(std::size_t length) {
    auto text = utf8::decodeReplacing(asText(bytes.subspan(position, length)));
    // Advances by the wire length, not text.size(): replacing invalid bytes can make the text
    // longer than its source.
    position += length;
    return text;
  }
};

std::vector<VICIMessage::Entry> parse(Reader& reader, std::size_t depth) {
  // The top level is depth 0, so 16 nested sections pass and a seventeenth throws.
  if (depth > VICIMessage::maxDepth) throw VICIMessage::CodingError::malformed("sections nest too deep");
  std::vector<VICIMessage::Entry> entries;
  while (!reader.atEnd()) {
    std::uint8_t type = reader.peek();
    switch (type) {
      case sectionEnd:
        // The end byte stays unread: the enclosing call consumes it, and at depth 0 decode()
        // recognises a stray one by it.
        return entries;
      case sectionStart: {
        reader.next();
        auto name = reader.readName();
        auto nested = parse(reader, depth + 1);
        // parse() returns only on a section end or at the very end of
        // the bytes, and at depth > 0 the end of the bytes throws.
        reader.next();
        entries.push_back({std::move(name), VICIMessage(std::move(nested))});
        break;
      }
      case keyValue: {
        reader.next();
        auto name = reader.readName();
        auto value = reader.readValue();
        entries.push_back({std::move(name), std::move(value)});
        break;
      }
      case listStart: {
        reader.next();
        auto name = reader.readName();
        VICIMessage::Value::List items;
        while (!reader.atEnd() && reader.peek() == listItem) {
          reader.next();
          items.push_back(reader.readValue());
        }
        // Only items may stand between list start and list end, so any other element type fails
        // here, as does running out of bytes.
        if (reader.atEnd() || reader.peek() != listEnd)
          throw VICIMessage::CodingError::malformed("list " + name + " is not closed");
        reader.next();
        entries.push_back({std::move(name), std::move(items)});
        break;
      }
      case listItem:
      case listEnd:
        throw VICIMessage::CodingError::malformed("a list element outside a list");
      default:
        throw VICIMessage::CodingError::malformed(fmt::format("element type {}", type));
    }
  }
  if (depth > 0) throw VICIMessage::CodingError::malformed("a section is not closed");
  return entries;
}

}  // namespace

void VICIMessage::encodeName(std::string_view name, VICIBytes& into) {
  // An empty name also reports tooLong, with empty detail.
  if (name.empty() || name.size() > maxNameLength) throw CodingError::tooLong(std::string(name));
  into.push_back(static_cast<std::uint8_t>(name.size()));
  into.insert(into.end(), name.begin(), name.end());
}

// detail_ is declared before description_ and so is initialized first, which lets the description
// read it after the move. Building the text here leaves what() nothing to allocate.
VICIMessage::CodingError::CodingError(Kind kind, std::string detail)
    : kind_(kind),
      detail_(std::move(detail)),
      description_(
          fmt::format("{}({})", kind == Kind::tooLong ? "tooLong" : "malformed", quotedForDescription(detail_))) {}

VICIMessage::Value::Value(VICIMessage section) : storage_(std::make_unique<VICIMessage>(std::move(section))) {}

// The unique_ptr alternative makes the variant uncopyable, so each case is copied by hand and a
// section gets its own new message.
VICIMessage::Value::Value(const Value& other) {
  if (auto s = other.section())
    storage_ = std::make_unique<VICIMessage>(*s);
  else if (auto l = other.list())
    storage_ = *l;
  else
    storage_ = *other.string();
}

VICIMessage::Value& VICIMessage::Value::operator=(const Value& other) {
  // The full copy exists before the old storage is released, so assigning a value from inside this
  // one's own section works. The temporary selects the move assignment, which avoids recursion.
  if (this != &other) *this = Value(other);
  return *this;
}

VICIMessage::Value::~Value() = default;

const VICIMessage* VICIMessage::Value::section() const {
  auto p = std::get_if<std::unique_ptr<VICIMessage>>(&storage_);
  return p ? p->get() : nullptr;
}

bool VICIMessage::Value::operator==(const Value& other) const {
  // Equal indexes guarantee that the other side holds the same alternative, so the dereferences
  // below need no check.
  if (storage_.index() != other.storage_.index()) return false;
  if (auto s = section()) return *s == *other.section();
  if (auto l = list()) return *l == *other.list();
  return *string() == *other.string();
}

const VICIMessage::Value* VICIMessage::value(std::string_view key) const {
  // With duplicate keys the first entry wins. The pointer refers into entries and is invalid once
  // that vector reallocates.
  for (const auto& entry : entries)
    if (entry.key == key) return &entry.value;
  return nullptr;
}

// A text "b" under key "a" becomes 3, 1, 'a', 0, 1, 'b'. If a name or value throws, the bytes
// appended so far remain in the vector.
void VICIMessage::encode(VICIBytes& into) const {
  for (const auto& entry : entries) {
    if (auto text = entry.value.string()) {
      into.push_back(keyValue);
      encodeName(entry.key, into);
      encodeValue(*text, into);
    } else if (auto items = entry.value.list()) {
      into.push_back(listStart);
      encodeName(entry.key, into);
      for (const auto& item : *items) {
        into.push_back(listItem);
        encodeValue(item, into);
      }
      into.push_back(listEnd);
    } else {
      into.push_back(sectionStart);
      encodeName(entry.key, into);
      entry.value.section()->encode(into);
      into.push_back(sectionEnd);
    }
  }
}

VICIMessage VICIMessage::decode(std::span<const std::uint8_t> bytes) {
  Reader reader{bytes};
  auto entries = parse(reader, 0);
  // Bytes can be left over only when the top-level parse stopped at a section end. Empty input
  // decodes to an empty message.
  if (!reader.atEnd()) throw CodingError::malformed("a section ends outside any section");
  return VICIMessage(std::move(entries));
}

std::string quotedForDescription(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    // Where char is signed, bytes from 0x80 up would be negative and pass the control character
    // test; unsigned, they go through unchanged and UTF-8 text stays intact.
    auto u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(c);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (u < 0x20 || u == 0x7f) {
      out += fmt::format("\\u{{{:x}}}", u);
    } else {
      out.push_back(c);
    }
  }
  out.push_back('"');
  return out;
}

}  // namespace tovik
