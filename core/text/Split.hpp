// Splitting text at one separator byte. Header only, like ASCII.hpp.
#pragma once

#include <string_view>
#include <type_traits>
#include <vector>

namespace tovik::text {

// Calls `visit` with every piece between separators, in order, empty pieces
// included: "a::b" gives "a", "" and "b"; a text without the separator is
// one piece, the empty text one empty piece. Stops early when `visit`
// returns false (a visitor that returns nothing sees every piece).
template <class Visit>
constexpr void forEachPiece(std::string_view text, char separator, Visit visit) {
  for (std::size_t start = 0;;) {
    const auto at = text.find(separator, start);
    const auto piece = text.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start);
    if constexpr (std::is_same_v<decltype(visit(piece)), bool>) {
      if (!visit(piece)) return;
    } else {
      visit(piece);
    }
    if (at == std::string_view::npos) return;
    start = at + 1;
  }
}

// The pieces of forEachPiece as a list.
inline std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> pieces;
  forEachPiece(text, separator, [&](std::string_view piece) { pieces.push_back(piece); });
  return pieces;
}

}  // namespace tovik::text
