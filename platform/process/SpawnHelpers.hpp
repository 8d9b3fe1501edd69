// The two helpers every spawner builds its argument vector and environment
// with: lists of texts in, NUL-terminated C arrays out for the one call that
// needs them.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace tovik {

// Calls `body` with a null-terminated array of fresh NUL-terminated copies of
// `strings`, in order, frees the copies when it returns and returns its
// result (posix_spawn's in every use). A spawn nests two of them: the
// argument vector outside, the environment inside.
template <class Body>
std::int32_t withCStringArray(const std::vector<std::string>& strings, Body&& body) {
  std::vector<std::unique_ptr<char[]>> copies;
  std::vector<char*> array;
  copies.reserve(strings.size());
  array.reserve(strings.size() + 1);
  for (const std::string& text : strings) {
    auto copy = std::make_unique<char[]>(text.size() + 1);
    std::memcpy(copy.get(), text.c_str(), text.size() + 1);
    array.push_back(copy.get());
    copies.push_back(std::move(copy));
  }
  array.push_back(nullptr);
  return static_cast<std::int32_t>(body(static_cast<char* const*>(array.data())));
}

// Appends `strings` to the end of `list`, in order.
inline void appendStrings(const std::vector<std::string>& strings, std::vector<std::string>& list) {
  list.insert(list.end(), strings.begin(), strings.end());
}

}  // namespace tovik
