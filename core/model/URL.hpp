// An absolute URL kept as its text: a scheme, a colon and the rest, made only
// of the characters a URL may hold, with well-formed percent escapes.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/json/TovikJSON.hpp"

namespace tovik {

class URL {
 public:
  // The text unchanged when it is an absolute URL, otherwise no value. No
  // normalisation: what was read is what is written back.
  static std::optional<URL> fromString(std::string_view text);

  const std::string& absoluteString() const noexcept { return text_; }
  // Lower-cased, without the colon ("https").
  std::string scheme() const;

  friend bool operator==(const URL&, const URL&) = default;

  // There is no empty URL: it would write JSON that cannot be read back.
  URL() = delete;

 private:
  explicit URL(std::string text) : text_(std::move(text)) {}
  std::string text_;
};

void to_json(Json& j, const URL& url);
// A string that is not an absolute URL is dataCorrupted "Invalid URL string.".
URL fromJSON(const Json& j, std::type_identity<URL>);

}  // namespace tovik
