/*
 * Runs nettle's SHA-256 on a context kept in the object's own byte array; the one-shot forms take
 * the same update and finish path as text given in pieces.
 */
#include "core/system/SHA256.hpp"

#include <nettle/sha2.h>

namespace tovik {

namespace {

// The header sets aside 128 bytes aligned to 8 without seeing sha256_ctx, so a context that
// outgrew them stops the build here.
static_assert(sizeof(sha256_ctx) <= 128 && alignof(sha256_ctx) <= 8);
static_assert(SHA256_DIGEST_SIZE == SHA256::digestSize);

sha256_ctx* context(std::array<unsigned char, 128>& state) { return reinterpret_cast<sha256_ctx*>(state.data()); }

}  // namespace

SHA256::SHA256() : state_{} { sha256_init(context(state_)); }

void SHA256::update(const void* bytes, std::size_t size) {
  // An empty piece may come with a null pointer, as a default string_view does, so nettle is not
  // called for it.
  if (size > 0) sha256_update(context(state_), size, static_cast<const std::uint8_t*>(bytes));
}

SHA256::Digest SHA256::finish() {
  Digest digest{};
  sha256_digest(context(state_), digest.size(), digest.data());  // also re-initialises
  return digest;
}

SHA256::Digest SHA256::of(const void* bytes, std::size_t size) {
  SHA256 sha;
  sha.update(bytes, size);
  return sha.finish();
}

SHA256::Digest SHA256::of(std::string_view bytes) { return of(bytes.data(), bytes.size()); }

std::string SHA256::hex(const Digest& digest) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(digest.size() * 2);
  for (std::uint8_t byte : digest) {
    // High half first: 0xBA gives "b", then "a".
    out.push_back(digits[byte >> 4]);
    out.push_back(digits[byte & 0xF]);
  }
  return out;
}

}  // namespace tovik
