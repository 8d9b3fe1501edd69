// SecretString's masking and CertificatePin's form check.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <openssl/pem.h>
#include <openssl/x509.h>

#include "core/model/Secrets.hpp"

namespace tovik {
namespace {

// The same value goes through JSON, a stream, fmt, GoogleTest's printer and description(), since
// each has its own route to the text or the mask.
TEST(SecretString, JSONHoldsTheTextEveryPrintedFormTheMask) {
  SecretString s = "abc";
  EXPECT_EQ(TovikJSON::encode(s), "\"abc\"");
  std::ostringstream out;
  out << "password " << s;
  EXPECT_EQ(out.str(), "password <redacted>");
  EXPECT_EQ(fmt::format("password {}", s), "password <redacted>");
  EXPECT_EQ(::testing::PrintToString(s), "<redacted>");
  EXPECT_EQ(s.description(), "<redacted>");
  EXPECT_EQ(s, SecretString("abc"));
  EXPECT_EQ(TovikJSON::decode<SecretString>("\"abc\"").revealed(), "abc");
  // The JSON form is a bare string, so an object wrapping the value is refused.
  EXPECT_THROW(TovikJSON::decode<SecretString>("{\"revealed\":\"abc\"}"), JSONError);
}

// Calls the comparison behind EXPECT_EQ directly, which yields the failure message without failing
// this test. The expression texts passed are "a" and "b", so the secrets could reach the message
// through the value printer alone.
TEST(SecretString, AFailedAssertionPrintsNoSecret) {
  ::testing::AssertionResult result =
      ::testing::internal::EqHelper::Compare("a", "b", SecretString("hunter2"), SecretString("swordfish"));
  ASSERT_FALSE(result);
  std::string message = result.message();
  EXPECT_EQ(message.find("hunter2"), std::string::npos) << message;
  EXPECT_EQ(message.find("swordfish"), std::string::npos) << message;
  // The mask must be present, which shows that the values were printed and not simply left out.
  EXPECT_NE(message.find("<redacted>"), std::string::npos) << message;
}

TEST(SecretString, DecodingErrorsNeverQuoteTheValue) {
  try {
    // An array is the wrong type for a secret, so decoding fails while the text is in the input.
    TovikJSON::decode<SecretString>("[\"hunter2\"]");
    FAIL();
  } catch (const JSONError& e) {
    EXPECT_EQ(std::string(e.what()).find("hunter2"), std::string::npos);
  }
}

// 32 zero bytes are 256 bits: 43 characters of six bits, each "A", then one padding sign.
const std::string kZeroPin = "pin-sha256:" + std::string(43, 'A') + "=";

TEST(CertificatePin, MadeFromADigest) {
  std::array<std::uint8_t, 32> zero{};
  EXPECT_EQ(CertificatePin::fromSHA256(zero.data(), zero.size()).rawValue(), kZeroPin);
  // The array has 32 bytes, but the stated size decides.
  EXPECT_THROW(CertificatePin::fromSHA256(zero.data(), 31), std::invalid_argument);
  ASSERT_TRUE(CertificatePin::fromRaw(kZeroPin));
  EXPECT_EQ(TovikJSON::encode(TovikJSON::decode<CertificatePin>("\"" + kZeroPin + "\"")), "\"" + kZeroPin + "\"");
}

// Most rows break one rule and keep the others, so that the intended check is the one that
// refuses. The rows for 31 and 33 bytes, the url-safe alphabet and the inner blank all keep 44
// characters after the prefix, which takes them past the length check to the decoding.
TEST(CertificatePin, FormCheckRefuses) {
  std::string nonCanonical = kZeroPin;
  // This is the last character before the padding. "B" is 1 where "A" is 0, which sets a spare
  // bit: a lenient decoder would still return 32 zero bytes, but the text is a second spelling of
  // the same digest.
  nonCanonical[nonCanonical.size() - 2] = 'B';
  const std::pair<const char*, std::string> cases[] = {
      {"prefix in capitals", "PIN-SHA256:" + std::string(43, 'A') + "="},
      {"prefix alone", "pin-sha256:"},
      {"padding dropped", "pin-sha256:" + std::string(43, 'A')},
      {"45 characters", "pin-sha256:" + std::string(44, 'A') + "="},
      {"31 bytes", "pin-sha256:" + std::string(40, 'A') + "AA=="},
      {"33 bytes", "pin-sha256:" + std::string(44, 'A')},
      {"url-safe alphabet", "pin-sha256:" + std::string(41, 'A') + "-_A="},
      {"blank", "pin-sha256: " + std::string(42, 'A') + "="},
      {"leading blank", " " + kZeroPin},
      {"non-canonical", nonCanonical},
  };
  for (const auto& [name, text] : cases) EXPECT_FALSE(CertificatePin::fromRaw(text)) << name;
  // Through JSON a bad form and a wrong type both surface as JSONError.
  EXPECT_THROW(TovikJSON::decode<CertificatePin>("\"pin-sha256:\""), JSONError);
  EXPECT_THROW(TovikJSON::decode<CertificatePin>("5"), JSONError);
}

// Returns what the command wrote to standard output, without the line end that base64 adds, so it
// can be compared with a pin directly. If no pipe can be opened the result is empty.
std::string run(const std::string& command) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (!p) return out;
  char buf[256];
  while (std::fgets(buf, sizeof buf, p)) out += buf;
  pclose(p);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

// The pin over a freshly made certificate equals what the openssl command
// line derives from the same public key.
TEST(CertificatePin, MatchesTheOpenSSLCommandLine) {
  // The process id in the name keeps test runs going on at the same time apart.
  auto dir = std::filesystem::temp_directory_path() / ("tovik-pin-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  auto cert = (dir / "cert.pem").string();
  // With -nodes the key is written unencrypted, so openssl doesn't stop to ask for a passphrase.
  ASSERT_EQ(std::system(("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj /CN=vpn.test "
                         "-days 1 -keyout " +
                         (dir / "key.pem").string() + " -out " + cert + " 2>/dev/null")
                            .c_str()),
            0);
  // Extracts the public key, turns it from PEM into DER, hashes those bytes and encodes the raw
  // digest. Hashing the PEM text or the whole certificate would give another value.
  std::string expected = "pin-sha256:" + run("openssl x509 -in " + cert +
                                             " -pubkey -noout | openssl pkey -pubin -outform der | "
                                             "openssl dgst -sha256 -binary | base64");

  FILE* f = std::fopen(cert.c_str(), "r");
  ASSERT_NE(f, nullptr);
  X509* x = PEM_read_X509(f, nullptr, nullptr, nullptr);
  std::fclose(f);
  ASSERT_NE(x, nullptr);
  unsigned char* der = nullptr;
  // With der null, i2d_PUBKEY allocates the buffer and the caller must free it. The key from
  // X509_get0_pubkey still belongs to the certificate and is not freed separately.
  int length = i2d_PUBKEY(X509_get0_pubkey(x), &der);
  ASSERT_GT(length, 0);
  // The pin holds its own text, so the buffer and the certificate can go before the comparison.
  auto pin = CertificatePin::fromSubjectPublicKeyInfo(der, static_cast<std::size_t>(length));
  OPENSSL_free(der);
  X509_free(x);
  std::filesystem::remove_all(dir);
  EXPECT_EQ(pin.rawValue(), expected);
  EXPECT_TRUE(CertificatePin::fromRaw(pin.rawValue()));
}

}  // namespace
}  // namespace tovik
