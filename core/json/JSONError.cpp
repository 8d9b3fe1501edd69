/*
 * Builds the single message that a JSON error carries and keeps its parts for callers that need
 * them. The path grows from the inside out: code that catches an error from a nested value calls
 * nested with its own key or index and throws the result. Each such step makes a new error, so the
 * message always matches the path.
 */
#include "core/json/JSONError.hpp"

namespace tovik {

// The base class is initialised first, so describe reads both strings before they are moved into
// the members.
JSONError::JSONError(Kind kind, std::string debugDescription, std::string codingPath)
    : std::runtime_error(describe(kind, debugDescription, codingPath)),
      kind_(kind),
      debugDescription_(std::move(debugDescription)),
      codingPath_(std::move(codingPath)) {}

JSONError JSONError::nested(const std::string& key) const {
  std::string path = key;
  // An index joins without a dot and a key with one: "dns" and "[1]" give "dns[1]", "ipv4" and
  // "address" give "ipv4.address".
  if (!codingPath_.empty()) path += codingPath_.front() == '[' ? codingPath_ : "." + codingPath_;
  return JSONError(kind_, debugDescription_, path);
}

std::string JSONError::describe(Kind kind, const std::string& debugDescription, const std::string& codingPath) {
  std::string text;
  switch (kind) {
    case Kind::typeMismatch:
      text = "type mismatch";
      break;
    case Kind::keyNotFound:
      text = "key not found";
      break;
    case Kind::valueNotFound:
      text = "value not found";
      break;
    case Kind::dataCorrupted:
      text = "data corrupted";
      break;
    case Kind::invalidValue:
      text = "invalid value";
      break;
  }
  if (!codingPath.empty()) text += " at " + codingPath;
  return text + ": " + debugDescription;
}

std::string jsonTypeName(const nlohmann::json& j) {
  switch (j.type()) {
    case nlohmann::json::value_t::string:
      return "String";
    case nlohmann::json::value_t::boolean:
      return "Bool";
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
    case nlohmann::json::value_t::number_float:
      return "Number";
    case nlohmann::json::value_t::object:
      return "Dictionary";
    case nlohmann::json::value_t::array:
      return "Array";
    case nlohmann::json::value_t::null:
      return "Null";
    // Covers the library's binary and discarded values, which have no name among the JSON types.
    default:
      return "Value";
  }
}

}  // namespace tovik
