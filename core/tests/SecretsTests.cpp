// SecretString's masking and CertificatePin's form check.
#include <gtest/gtest.h>

#include <array>
#include <sstream>

#include "core/Secrets.hpp"

namespace tovik {
namespace {

TEST(SecretString, JSONHoldsTheTextEveryPrintedFormTheMask) {
  SecretString s = "abc";
  // Encoding is the way the real text gets out in JSON, while the stream and description() below
  // must give the mask.
  EXPECT_EQ(TovikJSON::encode(s), "\"abc\"");
  std::ostringstream out;
  out << "password " << s;
  EXPECT_EQ(out.str(), "password <redacted>");
  EXPECT_EQ(s.description(), "<redacted>");
  EXPECT_EQ(s, SecretString("abc"));
  EXPECT_EQ(TovikJSON::decode<SecretString>("\"abc\"").revealed(), "abc");
  // A secret is read from a bare JSON string; an object naming the accessor is refused.
  EXPECT_THROW(TovikJSON::decode<SecretString>("{\"revealed\":\"abc\"}"), JSONError);
}

// A 32-byte digest is 256 bits: 42 characters of 6 bits and a 43rd for the last 4, then one "=" to
// fill the group of four.
const std::string kZeroPin = "pin-sha256:" + std::string(43, 'A') + "=";

TEST(CertificatePin, MadeFromADigest) {
  std::array<std::uint8_t, 32> zero{};
  EXPECT_EQ(CertificatePin::fromSHA256(zero.data(), zero.size()).rawValue(), kZeroPin);
  // The array does hold 32 bytes, but the size passed is what counts, and 31 is not a SHA-256
  // digest.
  EXPECT_THROW(CertificatePin::fromSHA256(zero.data(), 31), std::invalid_argument);
  ASSERT_TRUE(CertificatePin::fromRaw(kZeroPin));
  // Decoding and encoding again must give the same text, prefix and padding included.
  EXPECT_EQ(TovikJSON::encode(TovikJSON::decode<CertificatePin>("\"" + kZeroPin + "\"")), "\"" + kZeroPin + "\"");
}

TEST(CertificatePin, FormCheckRefuses) {
  std::string nonCanonical = kZeroPin;
  // The last character before "=" carries 4 digest bits and 2 unused ones. "B" stands for 1, which
  // sets an unused bit, so a second spelling of the same digest is refused.
  nonCanonical[nonCanonical.size() - 2] = 'B';
  // Text length alone cannot decide: 44 characters of base64 hold 31, 32 or 33 bytes depending on
  // the padding, so cases on either side of 32 are here.
  const std::pair<const char*, std::string> cases[] = {
      {"prefix in capitals", "PIN-SHA256:" + std::string(43, 'A') + "="},
      {"prefix alone", "pin-sha256:"},
      {"padding dropped", "pin-sha256:" + std::string(43, 'A')},
      {"45 characters", "pin-sha256:" + std::string(44, 'A') + "="},
      {"31 bytes", "pin-sha256:" + std::string(40, 'A') + "AA=="},  // 44 chars, 31 bytes
      {"33 bytes", "pin-sha256:" + std::string(44, 'A')},           // 44 chars, 33 bytes
      {"url-safe alphabet", "pin-sha256:" + std::string(41, 'A') + "-_A="},
      {"blank", "pin-sha256: " + std::string(42, 'A') + "="},
      {"leading blank", " " + kZeroPin},
      {"non-canonical", nonCanonical},
  };
  for (const auto& [name, text] : cases) EXPECT_FALSE(CertificatePin::fromRaw(text)) << name;
  // Both a string of the wrong form and a value that is no string must surface as JSONError, not
  // as the invalid_argument that fromSHA256 throws.
  EXPECT_THROW(TovikJSON::decode<CertificatePin>("\"pin-sha256:\""), JSONError);
  EXPECT_THROW(TovikJSON::decode<CertificatePin>("5"), JSONError);
}

}  // namespace
}  // namespace tovik
