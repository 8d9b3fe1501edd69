// The one error type of JSON reading and writing, shaped like the platform
// decoder's errors: a kind, the path of keys to the failing value and a
// debug description.
#pragma once

#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

namespace tovik {

class JSONError : public std::runtime_error {
 public:
  enum class Kind {
    typeMismatch,   // a value of another JSON type stands where one was expected
    keyNotFound,    // a required key is missing
    valueNotFound,  // a required value is null
    dataCorrupted,  // the text is not JSON, or a value is out of its domain
    invalidValue,   // the writer refused a value (non-finite number, invalid UTF-8)
  };

  JSONError(Kind kind, std::string debugDescription, std::string codingPath = {});

  Kind kind() const noexcept { return kind_; }
  // Keys and indexes from the document root to the failing value, "a.b[2].c".
  const std::string& codingPath() const noexcept { return codingPath_; }
  const std::string& debugDescription() const noexcept { return debugDescription_; }

  // The same error one level further out: `key` is prepended to the path.
  JSONError nested(const std::string& key) const;

 private:
  static std::string describe(Kind kind, const std::string& debugDescription, const std::string& codingPath);

  Kind kind_;
  std::string debugDescription_;
  std::string codingPath_;
};

// "String", "Number", "Bool", "Dictionary", "Array" or "Null", as the
// decoder's messages name JSON types.
std::string jsonTypeName(const nlohmann::json& j);

}  // namespace tovik
