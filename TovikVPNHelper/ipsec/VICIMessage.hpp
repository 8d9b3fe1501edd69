// The message model of strongSwan's VICI control protocol and its binary
// encoding: ordered entries of texts, lists of texts and nested sections.
// Plain code with no asio, so the fuzz build can link it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace tovik {

using VICIBytes = std::vector<std::uint8_t>;

class VICIMessage {
 public:
  // Sizes of the wire format, shared by the packet and the framer.
  static constexpr std::size_t maxNameLength = 255;
  static constexpr std::size_t maxValueLength = 65'535;
  static constexpr std::size_t maxDepth = 16;

  class CodingError : public std::exception {
   public:
    enum class Kind { tooLong, malformed };

    static CodingError tooLong(std::string what) { return {Kind::tooLong, std::move(what)}; }
    static CodingError malformed(std::string what) { return {Kind::malformed, std::move(what)}; }

    Kind kind() const { return kind_; }
    // What is too long, or what is wrong.
    const std::string& detail() const { return detail_; }
    // The case name with its text in parentheses: tooLong("a packet").
    const char* what() const noexcept override { return description_.c_str(); }

    bool operator==(const CodingError& other) const { return kind_ == other.kind_ && detail_ == other.detail_; }

   private:
    CodingError(Kind kind, std::string detail);
    Kind kind_;
    std::string detail_;
    std::string description_;
  };

  struct Entry;

  // The value of an entry: a text, a list of texts or a nested message.
  // The nested message sits behind a pointer so the type can contain
  // itself; copies are deep.
  class Value {
   public:
    using List = std::vector<std::string>;

    Value(std::string text) : storage_(std::move(text)) {}
    Value(const char* text) : storage_(std::string(text)) {}
    Value(List items) : storage_(std::move(items)) {}
    Value(VICIMessage section);
    Value(const Value& other);
    Value(Value&&) noexcept = default;
    Value& operator=(const Value& other);
    Value& operator=(Value&&) noexcept = default;
    ~Value();

    const std::string* string() const { return std::get_if<std::string>(&storage_); }
    const List* list() const { return std::get_if<List>(&storage_); }
    const VICIMessage* section() const;

    bool operator==(const Value& other) const;

   private:
    std::variant<std::string, List, std::unique_ptr<VICIMessage>> storage_;
  };

  struct Entry {
    std::string key;
    Value value;
    bool operator==(const Entry&) const = default;
  };

  VICIMessage() = default;
  VICIMessage(std::vector<Entry> entries) : entries(std::move(entries)) {}
  VICIMessage(std::initializer_list<Entry> entries) : entries(entries) {}

  // The value of the first entry with this key.
  const Value* value(std::string_view key) const;

  // Appends the message's elements; throws CodingError tooLong for a name
  // of 0 or more than 255 bytes or a value of 65,536 bytes or more.
  void encode(VICIBytes& into) const;

  // A name as the wire holds it (length byte, bytes); throws CodingError
  // tooLong carrying the name for 0 or more than 255 bytes. Packets write
  // their command and event names the same way.
  static void encodeName(std::string_view name, VICIBytes& into);

  // Throws CodingError malformed; names and values are read as UTF-8 with
  // every invalid sequence replaced by U+FFFD.
  static VICIMessage decode(std::span<const std::uint8_t> bytes);

  bool operator==(const VICIMessage&) const = default;

  std::vector<Entry> entries;
};

// Bytes viewed as text, for the UTF-8 functions of the core.
inline std::string_view asText(std::span<const std::uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// A text as the error descriptions quote it: in double quotation marks, with
// quotation marks, backslashes and control characters escaped.
std::string quotedForDescription(std::string_view text);

}  // namespace tovik
