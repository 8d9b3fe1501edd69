// The key-material normaliser: canonical forms of PEM, static keys,
// PKCS#12 and fingerprint lists, and every way a body is refused.
#include <gtest/gtest.h>

#include "core/text/ASCII.hpp"
#include "core/text/Base64.hpp"
#include "core/openvpn/tests/OpenVPNFixtures.hpp"

namespace tovik {
namespace {

using Block = OpenVPNConfig::Block;
using testing::readFixture;
using testing::trimEnd;

std::optional<std::string> normalize(Block kind, std::string_view body) {
  return OpenVPNConfig::normalizeBlock(kind, body);
}

// The PEM text with its base64 rewrapped at `width` columns, each line
// prefixed with `indent` and ended with `eol`.
std::string rewrap(const std::string& pem, std::size_t width, const std::string& indent = "",
                   const std::string& eol = "\n") {
  std::istringstream in(pem);
  std::string line, out, base64;
  auto flush = [&] {
    for (std::size_t i = 0; i < base64.size(); i += width) out += indent + base64.substr(i, width) + eol;
    base64.clear();
  };
  while (std::getline(in, line)) {
    if (line.rfind("-----", 0) == 0) {
      flush();
      out += indent + line + eol;
    } else if (line.find(':') == std::string::npos && !line.empty()) {
      base64 += line;
    } else {
      out += indent + line + eol;
    }
  }
  flush();
  return out;
}

std::string staticKey(const std::string& hex) {
  std::string out = "#\n# 2048 bit OpenVPN static key\n#\n-----BEGIN OpenVPN Static key V1-----\n";
  for (std::size_t i = 0; i < hex.size(); i += 32) out += hex.substr(i, 32) + "\n";
  return out + "-----END OpenVPN Static key V1-----\n";
}

TEST(OpenVPNKeyMaterial, PEMHasOneCanonicalForm) {
  const std::string ca = trimEnd(readFixture("ca.crt"));
  const std::string client = trimEnd(readFixture("client.crt"));
  ASSERT_EQ(normalize(Block::ca, ca), ca);  // openssl writes the canonical form

  const std::string dumped =
      "Certificate:\n    Data:\n        Version: 3 (0x2)\n" + ca + "\nsubject=CN = client\n" + client;
  EXPECT_EQ(normalize(Block::ca, dumped), ca + "\n" + client);

  for (const auto& variant :
       {rewrap(ca, 76), rewrap(ca, 64, "    "), rewrap(ca, 64, "\t", "\r\n"), rewrap(ca, 40, "", "\r")})
    EXPECT_EQ(normalize(Block::cert, variant), ca) << variant;

  EXPECT_EQ(normalize(Block::extraCerts, ca), ca);
  EXPECT_EQ(normalize(Block::crlVerify, readFixture("crl.pem")), trimEnd(readFixture("crl.pem")));
  EXPECT_EQ(normalize(Block::crlVerify, ca), std::nullopt);
  EXPECT_EQ(normalize(Block::key, readFixture("client.key")), trimEnd(readFixture("client.key")));

  const std::string v2 = trimEnd(readFixture("v2client.key"));
  EXPECT_EQ(normalize(Block::tlsCryptV2, v2), v2);
  EXPECT_EQ(normalize(Block::tlsCryptV2, v2 + "\n" + v2), std::nullopt);
}

TEST(OpenVPNKeyMaterial, EncryptedKeysKeepTheirHeaders) {
  const std::string key = trimEnd(readFixture("client-encrypted.key"));
  auto canonical = normalize(Block::key, key);
  ASSERT_TRUE(canonical);
  EXPECT_EQ(*canonical, key);  // begin line, two headers, one empty line, body
  EXPECT_EQ(canonical->substr(0, canonical->find("\n\n")).find("Proc-Type: 4,ENCRYPTED\nDEK-Info: AES-128-CBC,"),
            std::string("-----BEGIN EC PRIVATE KEY-----\n").size());

  // Without the empty line, and rewrapped, it comes out the same.
  std::string squeezed = key;
  squeezed.replace(squeezed.find("\n\n"), 2, "\n");
  EXPECT_EQ(normalize(Block::key, rewrap(squeezed, 76)), key);

  // Headers only before the first base64 line, and only in keys.
  std::string late = key;
  late.insert(late.find('\n', late.find("\n\n") + 2) + 1, "Proc-Type: 4,ENCRYPTED\n");
  EXPECT_EQ(normalize(Block::key, late), std::nullopt);
  const std::string ca = readFixture("ca.crt");
  std::string header = ca;
  header.insert(header.find('\n') + 1, "Proc-Type: 4,ENCRYPTED\n");
  EXPECT_EQ(normalize(Block::cert, header), std::nullopt);
  std::string badIV = key;
  badIV.replace(badIV.find(",") + 1, 4, "zzzz");
  EXPECT_EQ(normalize(Block::key, badIV), std::nullopt);
}

TEST(OpenVPNKeyMaterial, PEMIsRefusedForWrongLabelsCountsAndBase64) {
  const std::string ca = trimEnd(readFixture("ca.crt"));
  const std::string key = trimEnd(readFixture("client.key"));
  auto replaced = [](std::string text, const std::string& from, const std::string& to) {
    text.replace(text.find(from), from.size(), to);
    return text;
  };
  std::string sixteen, seventeen;
  for (int i = 0; i < 16; ++i) sixteen += ca + "\n";
  seventeen = sixteen + ca;

  struct Case {
    const char* name;
    Block kind;
    std::string body;
  } refused[] = {
      {"openssh key label", Block::key,
       replaced(replaced(key, "BEGIN PRIVATE KEY", "BEGIN OPENSSH PRIVATE KEY"), "END PRIVATE KEY",
                "END OPENSSH PRIVATE KEY")},
      {"end label differs", Block::cert, replaced(ca, "END CERTIFICATE", "END X509 CRL")},
      {"never closed", Block::cert, ca.substr(0, ca.rfind('\n'))},
      {"no block", Block::ca, "just text"},
      {"empty", Block::ca, ""},
      {"seventeen certificates", Block::ca, seventeen},
      {"key as certificate", Block::cert, key},
      {"trusted certificate as cert", Block::cert,
       replaced(replaced(ca, "BEGIN CERTIFICATE", "BEGIN TRUSTED CERTIFICATE"), "END CERTIFICATE",
                "END TRUSTED CERTIFICATE")},
      {"bad base64", Block::ca, replaced(ca, "\n", "\n*")},
      {"empty body", Block::ca, "-----BEGIN CERTIFICATE-----\n-----END CERTIFICATE-----"},
      {"begin line with text after it", Block::ca, replaced(ca, "BEGIN CERTIFICATE-----", "BEGIN CERTIFICATE----- x")},
      {"not utf-8", Block::ca, "\xFF\n" + ca},
  };
  for (const auto& c : refused) EXPECT_EQ(normalize(c.kind, c.body), std::nullopt) << c.name;

  EXPECT_TRUE(normalize(Block::ca, sixteen));
  const std::string trusted = replaced(replaced(ca, "BEGIN CERTIFICATE", "BEGIN TRUSTED CERTIFICATE"),
                                       "END CERTIFICATE", "END TRUSTED CERTIFICATE");
  EXPECT_EQ(normalize(Block::ca, trusted), trusted);
}

TEST(OpenVPNKeyMaterial, BodiesOverTheLimitAreRefusedWhateverTheyHold) {
  const std::string ca = readFixture("ca.crt");
  std::string padded = std::string(65'536 - ca.size() - 1, '#') + "\n" + ca;
  ASSERT_EQ(padded.size(), 65'536u);
  EXPECT_EQ(normalize(Block::ca, padded), trimEnd(ca));
  EXPECT_EQ(normalize(Block::ca, "#" + padded), std::nullopt);
}

TEST(OpenVPNKeyMaterial, StaticKeysAreCheckedAndLowerCased) {
  const std::string ta = readFixture("ta.key");
  auto canonical = normalize(Block::tlsAuth, ta);
  ASSERT_TRUE(canonical);
  EXPECT_EQ(canonical->rfind("-----BEGIN OpenVPN Static key V1-----\n", 0), 0u);  // the comment is dropped
  EXPECT_EQ(normalize(Block::tlsCrypt, ta), canonical);
  EXPECT_EQ(normalize(Block::tlsAuth, *canonical), canonical);

  std::string hex;
  for (int i = 0; i < 512; ++i) hex += "0123456789abcdef"[i % 16];
  const std::string upperHex = ascii::uppered(hex);
  EXPECT_EQ(normalize(Block::tlsAuth, staticKey(upperHex)), normalize(Block::tlsAuth, staticKey(hex)));
  std::string unwrapped = "-----BEGIN OpenVPN Static key V1-----\n" + hex + "\n-----END OpenVPN Static key V1-----";
  EXPECT_EQ(normalize(Block::tlsAuth, unwrapped), normalize(Block::tlsAuth, staticKey(hex)));

  std::string withG = hex;
  withG[100] = 'g';
  for (const auto& bad : {staticKey(hex.substr(1)), staticKey(hex + "0"), staticKey(withG),
                          staticKey(hex).substr(0, staticKey(hex).find("-----END"))})
    EXPECT_EQ(normalize(Block::tlsAuth, bad), std::nullopt);
  EXPECT_EQ(normalize(Block::tlsAuth, readFixture("ca.crt")), std::nullopt);
}

TEST(OpenVPNKeyMaterial, PKCS12IsBase64InLinesOf64) {
  const std::string p12 = readFixture("client.p12");
  auto canonical = normalize(Block::pkcs12, base64::encode(p12));
  ASSERT_TRUE(canonical);
  std::string joined;
  std::istringstream in(*canonical);
  for (std::string line; std::getline(in, line);) {
    EXPECT_LE(line.size(), 64u);
    joined += line;
  }
  EXPECT_EQ(joined, base64::encode(p12));
  EXPECT_EQ(normalize(Block::pkcs12, *canonical), canonical);
  EXPECT_EQ(normalize(Block::pkcs12, "not base64!"), std::nullopt);
  EXPECT_EQ(normalize(Block::pkcs12, ""), std::nullopt);
}

TEST(OpenVPNKeyMaterial, FingerprintListsAreUpperCasedOnePerLine) {
  const std::string fp = testing::serverFingerprint;
  const std::string lower = ascii::lowered(fp);
  EXPECT_EQ(normalize(Block::peerFingerprint, "# the server\n  " + lower + "  \n\n" + fp + "\n"), fp + "\n" + fp);
  std::string seventeen;
  for (int i = 0; i < 17; ++i) seventeen += fp + "\n";
  EXPECT_EQ(normalize(Block::peerFingerprint, seventeen), std::nullopt);
  EXPECT_TRUE(normalize(Block::peerFingerprint, seventeen.substr(fp.size() + 1)));
  EXPECT_EQ(normalize(Block::peerFingerprint, "# only a comment\n"), std::nullopt);
  EXPECT_EQ(normalize(Block::peerFingerprint, fp.substr(3)), std::nullopt);
}

TEST(OpenVPNKeyMaterial, UnicodeLineEndsAndSpacesAreHonoured) {
  const std::string ca = trimEnd(readFixture("ca.crt"));
  std::string odd;
  std::istringstream in(ca);
  // U+2028 as line end, U+3000 (ideographic space) and U+00A0 around lines.
  for (std::string line; std::getline(in, line);) odd += "\xE3\x80\x80" + line + "\xC2\xA0\xE2\x80\xA8";
  EXPECT_EQ(normalize(Block::ca, odd), ca);
}

}  // namespace
}  // namespace tovik
