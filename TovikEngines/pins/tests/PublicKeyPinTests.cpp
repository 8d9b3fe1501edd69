// The DER reader's element rules and the public-key pin, checked against the
// openssl command line on certificates that the command line made.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "TovikEngines/pins/DERReader.hpp"
#include "TovikEngines/pins/PublicKeyPin.hpp"
#include "tests/support/TempDir.hpp"
#include "tests/support/TestPKI.hpp"

namespace tovik {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Takes int, so the tables can list octets without a cast for each.
std::vector<std::uint8_t> bytes(std::initializer_list<int> values) {
  Bytes out;
  for (int v : values) out.push_back(static_cast<std::uint8_t>(v));
  return out;
}

// The offset is checked after a refusal too, because it tells which step refused: 0 means there
// was no room for tag and length, 2 that the first length octet was rejected or its followers were
// missing, or that short contents did not fit, and 6 that four length octets were read before the
// contents proved too long.
struct ElementCase {
  const char* name;
  Bytes input;
  bool read;             // an element comes back
  std::size_t offset;    // the reader's offset afterwards
  std::uint8_t tag = 0;  // when read
  Bytes content{};       // when read
};

TEST(DERReaderTests, ReadsOneElementByTheLengthRules) {
  const ElementCase cases[] = {
      {"empty input", {}, false, 0},
      {"one octet", bytes({0x30}), false, 0},
      {"short form", bytes({0x04, 0x02, 0xAA, 0xBB, 0xCC}), true, 4, 0x04, bytes({0xAA, 0xBB})},
      {"zero length", bytes({0x05, 0x00}), true, 2, 0x05, {}},
      {"long form, one octet", bytes({0x04, 0x81, 0x02, 0xAA, 0xBB}), true, 5, 0x04, bytes({0xAA, 0xBB})},
      {"non-minimal long form accepted", bytes({0x04, 0x81, 0x01, 0xAA}), true, 4, 0x04, bytes({0xAA})},
      {"four length octets", bytes({0x04, 0x84, 0x00, 0x00, 0x00, 0x01, 0xAA}), true, 7, 0x04, bytes({0xAA})},
      {"indefinite length", bytes({0x30, 0x80, 0x00, 0x00}), false, 2},
      {"five length octets", bytes({0x04, 0x85, 0, 0, 0, 0, 1, 0xAA}), false, 2},
      {"length octets missing", bytes({0x04, 0x82, 0x01}), false, 2},
      {"contents run past the end", bytes({0x04, 0x03, 0xAA, 0xBB}), false, 2},
      {"huge length past the end", bytes({0x04, 0x84, 0xFF, 0xFF, 0xFF, 0xFF, 0xAA}), false, 6},
      // A high-tag-number identifier is not followed by further tag octets.
      {"tag octet taken as it is", bytes({0x1F, 0x01, 0x05}), true, 3, 0x1F, bytes({0x05})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DERReader reader(c.input);
    auto element = reader.next();
    ASSERT_EQ(element.has_value(), c.read);
    EXPECT_EQ(reader.offset(), c.offset);
    if (!element) continue;
    EXPECT_EQ(element->tag, c.tag);
    EXPECT_EQ(Bytes(element->content.begin(), element->content.end()), c.content);
    // The reader started at 0, so `encoded` must be the first `offset` octets of the input. For 04
    // 81 02 AA BB that is 2 + 1 + 2 = 5 octets, length octets included.
    EXPECT_EQ(Bytes(element->encoded.begin(), element->encoded.end()), Bytes(c.input.begin(), c.input.begin() + c.offset));
  }
}

TEST(DERReaderTests, WalksConsecutiveElements) {
  // Three elements of 3, 2 and 4 octets. At the end fewer than two octets are left, so next()
  // gives none without moving the offset; an offset equal to the size therefore means the input
  // was used up exactly.
  Bytes input = bytes({0x02, 0x01, 0x07, 0x30, 0x00, 0x04, 0x81, 0x01, 0x09});
  DERReader reader(input);
  std::vector<std::uint8_t> tags;
  while (auto element = reader.next()) tags.push_back(element->tag);
  EXPECT_EQ(tags, bytes({0x02, 0x30, 0x04}));
  EXPECT_EQ(reader.offset(), input.size());
}

// Runs a shell line of the test itself; its standard output.
std::string shell(const std::string& line) {
  // popen hands the line to the shell, which is what makes the quotes, pipes and && in the callers
  // work.
  FILE* pipe = ::popen(line.c_str(), "r");
  if (!pipe) throw std::runtime_error("popen");
  std::string out;
  char buffer[512];
  while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
  int status = ::pclose(pipe);
  // pclose returns a wait status and not the exit code itself. WIFEXITED has to be asked first,
  // since WEXITSTATUS has a meaning only for a process that exited normally.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error("failed: " + line);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

// A file that cannot be opened gives no bytes and no error.
Bytes readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

// The pin as the command line computes it from a PEM certificate.
std::string commandLinePin(const std::filesystem::path& pem) {
  // Takes the public key out of the certificate, converts it to DER, hashes it and writes the hash
  // as base64 on one line (-A). None of the code under test takes part, so the two results are
  // independent.
  return "pin-sha256:" + shell("openssl x509 -in '" + pem.string() +
                               "' -noout -pubkey | openssl pkey -pubin -outform DER"
                               " | openssl dgst -sha256 -binary | openssl base64 -A");
}

class PublicKeyPinTests : public ::testing::Test {
 protected:
  TempDir dir{"tovik-pins"};

  // A certificate made by the command line: its DER bytes and its PEM path.
  std::pair<Bytes, std::filesystem::path> made(const std::string& name, const std::string& command) {
    auto key = dir.path() / (name + ".key");
    auto pem = dir.path() / (name + ".pem");
    auto der = dir.path() / (name + ".der");
    // `command` has to end where further options may follow, because the output paths are appended
    // to it. The files are named after `name`, so several certificates can share the directory.
    shell("cd '" + dir.path().string() + "' && " + command + " -keyout '" + key.string() + "' -out '" + pem.string() +
          "' 2>/dev/null");
    // publicKeyPin reads DER, while the command line pin is computed from the PEM file; both come
    // from the same certificate.
    shell("openssl x509 -in '" + pem.string() + "' -outform DER -out '" + der.string() + "'");
    return {readFile(der), pem};
  }
};

TEST_F(PublicKeyPinTests, EqualsTheCommandLinePinForEveryKeyType) {
  const std::pair<const char*, const char*> kinds[] = {
      {"rsa", "openssl req -x509 -newkey rsa:2048 -nodes -subj /CN=rsa.test -days 2"},
      {"ec", "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-384 -nodes -subj /CN=ec.test -days 2"},
      {"ed25519", "openssl req -x509 -newkey ed25519 -nodes -subj /CN=ed.test -days 2"},
  };
  for (const auto& [name, command] : kinds) {
    SCOPED_TRACE(name);
    auto [der, pem] = made(name, command);
    auto pin = publicKeyPin(der);
    ASSERT_TRUE(pin);
    EXPECT_EQ(pin->rawValue(), commandLinePin(pem));
    // 11 characters of "pin-sha256:" and 44 of base64 for the 32 octets of a SHA-256 hash.
    EXPECT_EQ(pin->rawValue().size(), 55u);
  }
}

TEST_F(PublicKeyPinTests, VersionOneCertificateHasNoVersionFieldAndTheSameKindOfPin) {
  auto key = dir.path() / "v1.key";
  auto csr = dir.path() / "v1.csr";
  auto pem = dir.path() / "v1.pem";
  shell("openssl req -new -newkey rsa:2048 -nodes -subj /CN=v1.test -keyout '" + key.string() + "' -out '" +
        csr.string() + "' 2>/dev/null");
  shell("openssl x509 -req -in '" + csr.string() + "' -signkey '" + key.string() + "' -days 2 -out '" + pem.string() +
        "' 2>/dev/null");
  // Makes sure that the command line really produced version 1. With a later version the test
  // would take the same path as the others and prove nothing about the missing version field.
  ASSERT_NE(shell("openssl x509 -in '" + pem.string() + "' -noout -text").find("Version: 1 (0x0)"), std::string::npos);
  shell("openssl x509 -in '" + pem.string() + "' -outform DER -out '" + (dir.path() / "v1.der").string() + "'");
  auto der = readFile(dir.path() / "v1.der");
  ASSERT_NE(der.size(), 0u);

  DERReader outer(der);
  // The inner reader is a temporary, which is fine because elements are views into `der` and not
  // into the reader.
  DERReader tbs(DERReader(outer.next()->content).next()->content);
  // An INTEGER comes first here, not the 0xA0 version field, so publicKeyPin has to take this
  // element as the serial number without reading another.
  EXPECT_EQ(tbs.next()->tag, 0x02) << "the walk starts at the serial number";

  auto pin = publicKeyPin(der);
  ASSERT_TRUE(pin);
  EXPECT_EQ(pin->rawValue(), commandLinePin(pem));
}

// The two certificates differ in name, expiry and issuer but hold one key. The last check turns
// this round: the same name with another key must give another pin.
TEST_F(PublicKeyPinTests, CertificatesWithTheSameKeyShareThePin) {
  auto key = testpki::makeKey(testpki::KeyType::ecP256);
  testpki::Plan first = testpki::serverPlan("one.test");
  first.key = key;
  testpki::Plan second = testpki::serverPlan("two.test");
  second.key = key;
  second.notAfter = testpki::now() + 400 * testpki::kDay;
  auto root = testpki::issue(testpki::rootPlan("Pin Root"));
  auto a = testpki::issue(first);
  auto b = testpki::issue(second, &root);
  // Without this check, equal pins could simply come from equal certificates.
  ASSERT_NE(a.der(), b.der());
  EXPECT_EQ(publicKeyPin(a.der()), publicKeyPin(b.der()));
  EXPECT_NE(publicKeyPin(a.der()), publicKeyPin(testpki::issue(testpki::serverPlan("one.test")).der()));
}

// Rewrites a certificate's outer header into the long form with `octets`
// length octets, keeping its contents.
Bytes withOuterLength(const Bytes& der, int octets) {
  DERReader reader(der);
  auto whole = reader.next();
  // A size of 0x0123 in three octets becomes 30 83 00 01 23. `octets` must be from 1 to 4 for the
  // reader to accept the result, and enough to hold the size.
  Bytes out{0x30, static_cast<std::uint8_t>(0x80 | octets)};
  std::size_t size = whole->content.size();
  for (int i = octets - 1; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(size >> (8 * i)));
  out.insert(out.end(), whole->content.begin(), whole->content.end());
  return out;
}

TEST_F(PublicKeyPinTests, MalformedCertificatesGiveNoPin) {
  Bytes good = testpki::issue(testpki::serverPlan("bad.test")).der();
  ASSERT_TRUE(publicKeyPin(good));

  Bytes trailing = good;
  trailing.push_back(0x00);
  Bytes truncated(good.begin(), good.end() - 1);
  Bytes indefinite = good;
  indefinite[1] = 0x80;
  Bytes notSequence = good;
  notSequence[0] = 0x31;
  // The to-be-signed part claims one more octet than its container holds.
  Bytes overlong = good;
  {
    DERReader outer(good);
    auto whole = outer.next();
    // The outer header is what the contents leave over, so this is its length and also where the
    // to-be-signed part begins.
    std::size_t tbsAt = good.size() - whole->content.size();
    // The lines below overwrite two length octets, which is right only if the part uses the long
    // form with exactly two.
    ASSERT_EQ(good[tbsAt + 1], 0x82);
    // Four octets are the part's own header. With outer contents of 500 octets it could hold 496
    // at most, so 497 is written, as 0x01 and 0xF1.
    std::size_t length = whole->content.size() - 4 + 1;  // one past the outer contents
    overlong[tbsAt + 2] = static_cast<std::uint8_t>(length >> 8);
    overlong[tbsAt + 3] = static_cast<std::uint8_t>(length);
  }

  // The lengths of the hand-made cases add up. In "stops before the key" the fields take 2 + 3 + 4
  // * 2 = 13 octets (0x0D), and with the inner header 15 (0x0F). A case added here needs the same
  // sums, or it fails at the length check and not at the step it is named for.
  const std::pair<const char*, Bytes> cases[] = {
      {"empty", {}},
      {"one octet", bytes({0x30})},
      {"one trailing octet", trailing},
      {"truncated", truncated},
      {"indefinite outer length", indefinite},
      {"outer element not a SEQUENCE", notSequence},
      {"inner element longer than its container", overlong},
      {"SEQUENCE of nothing", bytes({0x30, 0x00})},
      {"to-be-signed without a serial", bytes({0x30, 0x04, 0x30, 0x02, 0x30, 0x00})},
      {"stops before the key", bytes({0x30, 0x0F, 0x30, 0x0D, 0xA0, 0x00, 0x02, 0x01, 0x01, 0x30, 0x00, 0x30, 0x00,
                                      0x30, 0x00, 0x30, 0x00})},
      {"key not a SEQUENCE", bytes({0x30, 0x10, 0x30, 0x0E, 0x02, 0x01, 0x01, 0x30, 0x00, 0x30, 0x00, 0x30, 0x00, 0x30,
                                    0x00, 0x03, 0x01, 0x00})},
  };
  for (const auto& [name, input] : cases) EXPECT_FALSE(publicKeyPin(input)) << name;

  // The hand-made cases are whole elements, so each fails for its own reason
  // and not for an octet too many; the same walk with the key added pins.
  for (const auto& [name, input] : cases) {
    // 0x7F + 2 = 129 octets is the largest element with a short-form length. The limit leaves out
    // the altered copies of the real certificate, some of which are broken on purpose at the outer
    // level.
    if (input.size() < 2 || input.size() > 0x7F + 2 || input[0] != 0x30) continue;
    DERReader reader(input);
    EXPECT_TRUE(reader.next() && reader.offset() == input.size()) << name;
  }
  EXPECT_TRUE(publicKeyPin(bytes({0x30, 0x11, 0x30, 0x0F, 0xA0, 0x00, 0x02, 0x01, 0x01, 0x30, 0x00, 0x30, 0x00, 0x30,
                                  0x00, 0x30, 0x00, 0x30, 0x00})));
}

TEST_F(PublicKeyPinTests, LongFormOuterLengthsAreReadAsTheyStand) {
  Bytes good = testpki::issue(testpki::serverPlan("long.test")).der();
  auto pin = publicKeyPin(good);
  ASSERT_TRUE(pin);
  // The outer header is not part of what is hashed, so a longer way of writing the same length
  // must leave the pin as it was.
  EXPECT_EQ(publicKeyPin(withOuterLength(good, 3)), pin) << "non-minimal length";
  EXPECT_EQ(publicKeyPin(withOuterLength(good, 4)), pin);
}

TEST_F(PublicKeyPinTests, SmallestWalkableCertificateIsPinnedOverItsKeyElement) {
  // Serial, four SEQUENCEs, the key SEQUENCE; nothing after it is read.
  Bytes cert = bytes({0x30, 0x11, 0x30, 0x0F, 0x02, 0x01, 0x01, 0x30, 0x00, 0x30, 0x00, 0x30, 0x00, 0x30, 0x00, 0x30,
                      0x02, 0x05, 0x00});
  auto pin = publicKeyPin(cert);
  ASSERT_TRUE(pin);
  // The last four octets of `cert`: the pin covers the header 30 02 as well as the contents 05 00.
  Bytes key = bytes({0x30, 0x02, 0x05, 0x00});
  EXPECT_EQ(pin, CertificatePin::fromSubjectPublicKeyInfo(key.data(), key.size()));
}

}  // namespace
}  // namespace tovik
