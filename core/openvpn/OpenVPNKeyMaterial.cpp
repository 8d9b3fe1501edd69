// The key-material normaliser: one canonical text per block kind, so that
// the same certificate or key always looks the same however it was written
// (inline, in a file, or stored as a secret).
#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <unicode/uchar.h>

#include "core/openvpn/OpenVPNArguments.hpp"
#include "core/openvpn/OpenVPNConfig.hpp"
#include "core/openvpn/OpenVPNTokenizer.hpp"
#include "core/text/ASCII.hpp"
#include "core/text/Base64.hpp"
#include "core/text/UTF8.hpp"

namespace tovik {

namespace {

using Block = OpenVPNConfig::Block;

constexpr std::size_t maximumBodySize = 65'536;
constexpr std::size_t maximumPEMBlocks = 16;
constexpr std::size_t maximumFingerprints = 16;
constexpr std::string_view staticKeyBegin = "-----BEGIN OpenVPN Static key V1-----";
constexpr std::string_view staticKeyEnd = "-----END OpenVPN Static key V1-----";

bool isBase64Char(char c) { return ascii::isAlnum(c) || c == '+' || c == '/' || c == '='; }

using ascii::isHexDigit;

// Splits valid UTF-8 at every newline character, drops empty lines and trims
// horizontal white space (tab and the space separators) from both ends of
// the others.
std::vector<std::string> trimmedLines(std::string_view body) {
  auto isNewline = [](char32_t c) { return (c >= 0x0A && c <= 0x0D) || c == 0x85 || c == 0x2028 || c == 0x2029; };
  auto isHorizontalSpace = [](char32_t c) {
    return c == 0x09 || (c != utf8::illFormed && u_charType(static_cast<UChar32>(c)) == U_SPACE_SEPARATOR);
  };
  std::vector<std::string> lines;
  // The start and end of the line's text without the blanks around it, as
  // offsets into `body`; none while the line has only blanks (it is then
  // kept as an empty line, and a line of nothing at all is dropped).
  bool started = false;
  std::optional<std::size_t> from;
  std::size_t to = 0;
  auto endLine = [&] {
    if (started) lines.emplace_back(from ? body.substr(*from, to - *from) : std::string_view());
    started = false;
    from.reset();
  };
  utf8::everyCodePoint(body, [&](char32_t c, std::string_view bytes) {
    const auto at = static_cast<std::size_t>(bytes.data() - body.data());
    // CR LF is one line end; the empty piece between them is dropped.
    if (isNewline(c)) {
      endLine();
      return true;
    }
    started = true;
    if (!isHorizontalSpace(c)) {
      if (!from) from = at;
      to = at + bytes.size();
    }
    return true;
  });
  endLine();
  return lines;
}

std::string wrap64(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); i += 64) {
    if (i) out += '\n';
    out += text.substr(i, 64);
  }
  return out;
}

// Decodes standard base64 and encodes it again in 64-character lines.
std::optional<std::string> reencodeBase64(const std::string& joined) {
  if (joined.empty()) return std::nullopt;
  auto bytes = base64::decode(joined);
  if (!bytes || bytes->empty()) return std::nullopt;
  return wrap64(base64::encode(*bytes));
}

// The label of an RFC 7468 boundary line "-----BEGIN label-----" (or END).
std::optional<std::string_view> boundaryLabel(std::string_view line, std::string_view word) {
  std::string prefix = "-----" + std::string(word) + " ";
  if (line.size() < prefix.size() + 5 || line.substr(0, prefix.size()) != prefix ||
      line.substr(line.size() - 5) != "-----")
    return std::nullopt;
  auto label = line.substr(prefix.size(), line.size() - prefix.size() - 5);
  if (label.empty() || label.size() > 64) return std::nullopt;
  if (!std::all_of(label.begin(), label.end(),
                   [](char c) { return ascii::isAlnum(c) || c == ' ' || c == '-'; }))
    return std::nullopt;
  return label;
}

bool isEncryptionHeader(const std::string& line) {
  if (line == "Proc-Type: 4,ENCRYPTED") return true;
  constexpr std::string_view dek = "DEK-Info: ";
  if (line.rfind(dek, 0) != 0) return false;
  std::string_view rest = std::string_view(line).substr(dek.size());
  auto comma = rest.find(',');
  if (comma == std::string_view::npos) return false;
  auto algorithm = rest.substr(0, comma), iv = rest.substr(comma + 1);
  return algorithm.size() >= 1 && algorithm.size() <= 32 &&
         std::all_of(algorithm.begin(), algorithm.end(),
                     [](char c) { return ascii::isUpper(c) || ascii::isDigit(c) || c == '-'; }) &&
         iv.size() >= 16 && iv.size() <= 64 && std::all_of(iv.begin(), iv.end(), isHexDigit);
}

std::optional<std::string> canonicalPEM(const std::vector<std::string>& lines,
                                        std::initializer_list<std::string_view> labels, bool allowHeaders,
                                        std::size_t maximumBlocks) {
  std::vector<std::string> blocks;
  std::optional<std::string> open;
  std::vector<std::string> headers;
  std::string base64;
  bool sawBase64 = false;

  for (const auto& line : lines) {
    if (!open) {
      auto label = boundaryLabel(line, "BEGIN");
      if (!label) continue;  // the readable dump tools print before the PEM text
      if (std::find(labels.begin(), labels.end(), *label) == labels.end()) return std::nullopt;
      open = std::string(*label);
      headers.clear();
      base64.clear();
      sawBase64 = false;
      continue;
    }
    if (auto label = boundaryLabel(line, "END"); label && *label == *open) {
      auto body = reencodeBase64(base64);
      if (!body) return std::nullopt;
      std::string block = "-----BEGIN " + *open + "-----\n";
      for (const auto& h : headers) block += h + "\n";
      if (!headers.empty()) block += "\n";
      block += *body + "\n-----END " + *open + "-----";
      blocks.push_back(std::move(block));
      open.reset();
      continue;
    }
    if (allowHeaders && !sawBase64 && isEncryptionHeader(line)) {
      headers.push_back(line);
      continue;
    }
    if (line.empty()) continue;
    if (!std::all_of(line.begin(), line.end(), isBase64Char)) return std::nullopt;
    base64 += line;
    sawBase64 = true;
  }
  if (open || blocks.empty() || blocks.size() > maximumBlocks) return std::nullopt;
  std::string out;
  for (std::size_t i = 0; i < blocks.size(); ++i) out += (i ? "\n" : "") + blocks[i];
  return out;
}

std::optional<std::string> canonicalStaticKey(const std::vector<std::string>& lines) {
  auto begin = std::find(lines.begin(), lines.end(), staticKeyBegin);
  if (begin == lines.end()) return std::nullopt;
  auto end = std::find(begin + 1, lines.end(), staticKeyEnd);
  if (end == lines.end()) return std::nullopt;
  std::string hex;
  for (auto it = begin + 1; it != end; ++it) hex += *it;
  if (hex.size() != 512 || !std::all_of(hex.begin(), hex.end(), isHexDigit)) return std::nullopt;
  hex = ascii::lowered(hex);
  std::string out(staticKeyBegin);
  for (std::size_t i = 0; i < 512; i += 32) out += "\n" + hex.substr(i, 32);
  out += "\n" + std::string(staticKeyEnd);
  return out;
}

std::optional<std::string> canonicalFingerprints(const std::vector<std::string>& lines) {
  static const auto sha256 = OpenVPNConfig::Argument::fingerprint({32});
  std::string out;
  std::size_t count = 0;
  for (const auto& line : lines) {
    if (line.empty() || line[0] == '#') continue;
    if (!sha256.accepts(line) || ++count > maximumFingerprints) return std::nullopt;
    out += (count > 1 ? "\n" : "") + ascii::uppered(line);
  }
  if (count == 0) return std::nullopt;
  return out;
}

}  // namespace

std::optional<std::string> OpenVPNConfig::normalizeBlock(Block kind, std::string_view body) {
  if (body.size() > maximumBodySize || !utf8::isValid(body)) return std::nullopt;
  const auto lines = trimmedLines(body);
  switch (kind) {
    case Block::ca:
    case Block::extraCerts:
      return canonicalPEM(lines, {"CERTIFICATE", "TRUSTED CERTIFICATE"}, false, maximumPEMBlocks);
    case Block::cert:
      return canonicalPEM(lines, {"CERTIFICATE"}, false, maximumPEMBlocks);
    case Block::crlVerify:
      return canonicalPEM(lines, {"X509 CRL"}, false, maximumPEMBlocks);
    case Block::key:
      return canonicalPEM(
          lines, {"PRIVATE KEY", "ENCRYPTED PRIVATE KEY", "RSA PRIVATE KEY", "EC PRIVATE KEY", "EC PARAMETERS"}, true,
          maximumPEMBlocks);
    case Block::tlsCryptV2:
      return canonicalPEM(lines, {"OpenVPN tls-crypt-v2 client key"}, false, 1);
    case Block::tlsAuth:
    case Block::tlsCrypt:
      return canonicalStaticKey(lines);
    case Block::pkcs12: {
      std::string joined;
      for (const auto& line : lines) joined += line;
      return reencodeBase64(joined);
    }
    case Block::peerFingerprint:
      return canonicalFingerprints(lines);
  }
  return std::nullopt;
}

}  // namespace tovik
