// SHA-256 of bytes given whole or in pieces, and its lower-case hexadecimal
// form: nettle's, which builds no library context (OpenSSL's EVP would, and
// the helper would keep it resident for the digest of its own executable).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tovik {

class SHA256 {
 public:
  static constexpr std::size_t digestSize = 32;
  using Digest = std::array<std::uint8_t, digestSize>;

  SHA256();
  void update(const void* bytes, std::size_t size);
  void update(std::string_view bytes) { update(bytes.data(), bytes.size()); }
  // The digest of everything given; the object starts over afterwards.
  Digest finish();

  static Digest of(std::string_view bytes);
  static Digest of(const void* bytes, std::size_t size);
  static std::string hex(const Digest& digest);

 private:
  // nettle's sha256_ctx, kept out of this header.
  alignas(8) std::array<unsigned char, 128> state_;
};

}  // namespace tovik
