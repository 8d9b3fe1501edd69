// SHA-256: the FIPS 180-4 example messages, and the same digest whatever the
// pieces a text is given in.
#include <gtest/gtest.h>

#include <string>

#include "core/system/SHA256.hpp"

namespace tovik {
namespace {

std::string hexOf(std::string_view text) { return SHA256::hex(SHA256::of(text)); }

TEST(SHA256, GivesTheStandardsExampleDigests) {
  // update passes nothing on for an empty text, so this is the digest of a freshly initialised
  // context.
  EXPECT_EQ(hexOf(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(hexOf("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // These are 56 bytes. With the padding byte and the 8-byte length they come to 65, one more than
  // a 64-byte block, so the padding runs into a second block.
  EXPECT_EQ(hexOf("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
            "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
  EXPECT_EQ(hexOf(std::string(1'000'000, 'a')), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

TEST(SHA256, GivesOneDigestWhateverThePieces) {
  std::string text(70'000, '\0');
  for (std::size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>(i * 31 + i / 253);
  const auto whole = SHA256::of(text);
  // Pieces just under, at and just over the 64-byte block, and some far from it. Except for 1,
  // none divides 70,000, so substr cuts the last piece short.
  for (std::size_t piece : {1u, 63u, 64u, 65u, 4096u, 65536u}) {
    SHA256 sha;
    for (std::size_t at = 0; at < text.size(); at += piece) sha.update(std::string_view(text).substr(at, piece));
    EXPECT_EQ(sha.finish(), whole) << piece;
  }
}

// finish() leaves a re-initialised context, so the second digest must show no trace of the first
// text.
TEST(SHA256, StartsOverAfterFinishing) {
  SHA256 sha;
  sha.update("ignored");
  (void)sha.finish();
  sha.update("abc");
  EXPECT_EQ(SHA256::hex(sha.finish()), hexOf("abc"));
}

}  // namespace
}  // namespace tovik
