// The kinds of directive arguments the importer accepts and the shapes that
// combine them. Every check is a pure yes or no; the parser turns a no into
// invalidArguments for the directive's line.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/openvpn/OpenVPNConfig.hpp"

namespace tovik {

class OpenVPNConfig::Argument {
 public:
  enum class Kind { number, words, hex, fingerprint, either, host, ipv4, ipv6, ipv6Network, domain, cipherList, text };

  // A decimal number of 1 to 10 digits within [low, high].
  static Argument number(std::int64_t low, std::int64_t high);
  // Exactly one of the texts (case matters).
  static Argument words(std::vector<std::string> set);
  // 1 to `digits` hexadecimal digits.
  static Argument hex(int digits);
  // Colon-separated pairs of hexadecimal digits, one of `byteCounts` pairs.
  static Argument fingerprint(std::vector<int> byteCounts);
  static Argument either(Argument a, Argument b);
  static Argument host() { return Argument(Kind::host); }
  static Argument ipv4() { return Argument(Kind::ipv4); }
  static Argument ipv6() { return Argument(Kind::ipv6); }
  static Argument ipv6Network() { return Argument(Kind::ipv6Network); }
  static Argument domain() { return Argument(Kind::domain); }
  static Argument cipherList() { return Argument(Kind::cipherList); }
  // 1 to 200 bytes without a control character (Cc).
  static Argument text() { return Argument(Kind::text); }

  Kind kind() const noexcept { return kind_; }
  bool accepts(std::string_view word) const;

 private:
  explicit Argument(Kind kind) : kind_(kind) {}
  Kind kind_;
  std::int64_t low_ = 0, high_ = 0;
  std::vector<std::string> words_;
  int digits_ = 0;
  std::vector<int> byteCounts_;
  std::shared_ptr<const std::pair<Argument, Argument>> either_;
};

struct OpenVPNConfig::Shape {
  int required = 0;
  std::vector<Argument> arguments;
  std::optional<Argument> repeating;  // absent: nothing past `arguments`

  bool accepts(const std::vector<std::string>& words) const;
};

}  // namespace tovik
