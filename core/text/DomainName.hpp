// The one check of a DNS name that outside text (an imported configuration,
// a server's pushed options) must pass. Header only, like ASCII.hpp.
#pragma once

#include <optional>
#include <string_view>

#include "core/text/ASCII.hpp"
#include "core/text/Split.hpp"

namespace tovik::text {

// `name` without the one trailing dot it may end in, when that is 1 to 253
// bytes of labels of 1 to 63 letters, digits, "_" and "-" that neither start
// nor end with "-"; nothing otherwise.
constexpr std::optional<std::string_view> domainName(std::string_view name) {
  if (name.ends_with('.')) name.remove_suffix(1);
  if (name.empty() || name.size() > 253) return std::nullopt;
  bool valid = true;
  forEachPiece(name, '.', [&](std::string_view label) {
    return valid = !label.empty() && label.size() <= 63 && label.front() != '-' && label.back() != '-' &&
                   ascii::all(label, [](char c) { return ascii::isAlnum(c) || c == '_' || c == '-'; });
  });
  if (!valid) return std::nullopt;
  return name;
}

}  // namespace tovik::text
