// An imported OpenVPN client configuration as a checked, sanitised model:
// the kept directives, public inline files and <connection> blocks in file
// order, the key material held apart as secrets, the lines left out with
// their reasons and the two hint comments. The importer's one error is
// OpenVPNConfig::Problem.
#pragma once

#include <array>
#include <cstddef>
#include <exception>
#include <functional>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/model/Enumeration.hpp"
#include "core/model/Secrets.hpp"
#include "core/json/TovikJSON.hpp"

namespace tovik {

class OpenVPNConfig {
 public:
  // The inline files the importer understands. The raw value is the block's
  // tag and, except for peerFingerprint, the directive naming such a file.
  // The last five are key material and live in `secrets`.
  enum class Block { ca, cert, extraCerts, crlVerify, peerFingerprint, key, pkcs12, tlsAuth, tlsCrypt, tlsCryptV2 };
  static constexpr bool isSecret(Block kind) noexcept { return kind >= Block::key; }

  // Key material by kind; std::map keeps the kinds in declaration order,
  // which is also the order in which they are rendered for openvpn. Its
  // JSON form is an object keyed by the blocks' raw values.
  using Secrets = std::map<Block, SecretString>;

  // Why a directive line was left out.
  enum class Reason {
    setByTovikVPN,
    runsProgram,
    loadsCode,
    serverOnly,
    otherPlatform,
    notSupported,
    removed,
    passwordFile,
    unknown,
  };

  struct Directive {
    std::string name;  // as written, without a leading "--"
    std::vector<std::string> arguments;
    friend bool operator==(const Directive&, const Directive&) = default;
  };

  // One public inline file: its kind and canonical body.
  struct BlockItem {
    Block kind = Block::ca;
    std::string text;
    friend bool operator==(const BlockItem&, const BlockItem&) = default;
  };

  // One <connection> block: its kept directives in order.
  struct Connection {
    std::vector<Directive> directives;
    friend bool operator==(const Connection&, const Connection&) = default;
  };

  using Item = std::variant<Directive, BlockItem, Connection>;

  struct LeftOut {
    int line = 0;  // 1-based line of the file
    std::string directive;
    Reason reason = Reason::unknown;
    friend bool operator==(const LeftOut&, const LeftOut&) = default;
  };

  // What the file's hint comments said; absent when it said nothing.
  struct Hints {
    std::optional<bool> rememberPassword;
    std::optional<bool> reconnect;
    friend bool operator==(const Hints&, const Hints&) = default;
  };

  struct Remote {
    std::string host;
    int port = 0;
    std::string proto;
    friend bool operator==(const Remote&, const Remote&) = default;
  };

  struct StaticChallenge {
    std::string text;
    bool echo = false;
    bool concatenate = false;
    friend bool operator==(const StaticChallenge&, const StaticChallenge&) = default;
  };

  // The importer's one error. The first thirteen kinds and conflict carry
  // the 1-based line the parser was reading (0 for a problem in the secrets
  // handed to it) and some a text payload (a message, tag, directive name or
  // path); the others carry nothing.
  class Problem : public std::exception {
   public:
    enum class Kind {
      notUTF8,
      syntax,
      lineTooLong,
      unclosedBlock,
      invalidBlock,
      duplicateBlock,
      nestedBlock,
      invalidArguments,
      notInConnection,
      missingFile,
      fileOutsideFolder,
      tap,
      staticKey,
      tooLarge,
      notAClient,
      noServer,
      noTrust,
      certificateWithoutKey,
      keyWithoutCertificate,
      // Neither a certificate with its key, a PKCS#12 bundle nor a password:
      // openvpn refuses such a client ("No client-side authentication
      // method is specified").
      noClientAuthentication,
      // Two directives (or blocks) that openvpn refuses together; the line
      // is that of the later one, the payload its name, `other()` the first.
      conflict,
    };

    static Problem notUTF8(int line) { return {Kind::notUTF8, line}; }
    static Problem syntax(int line, std::string message) { return {Kind::syntax, line, std::move(message)}; }
    static Problem lineTooLong(int line) { return {Kind::lineTooLong, line}; }
    static Problem unclosedBlock(int line, std::string tag) { return {Kind::unclosedBlock, line, std::move(tag)}; }
    static Problem invalidBlock(int line, std::string tag) { return {Kind::invalidBlock, line, std::move(tag)}; }
    static Problem duplicateBlock(int line, std::string tag) { return {Kind::duplicateBlock, line, std::move(tag)}; }
    static Problem nestedBlock(int line) { return {Kind::nestedBlock, line}; }
    static Problem invalidArguments(int line, std::string name) {
      return {Kind::invalidArguments, line, std::move(name)};
    }
    static Problem notInConnection(int line, std::string name) {
      return {Kind::notInConnection, line, std::move(name)};
    }
    static Problem missingFile(int line, std::string path) { return {Kind::missingFile, line, std::move(path)}; }
    static Problem fileOutsideFolder(int line, std::string path) {
      return {Kind::fileOutsideFolder, line, std::move(path)};
    }
    static Problem tap(int line) { return {Kind::tap, line}; }
    static Problem staticKey(int line) { return {Kind::staticKey, line}; }
    static Problem tooLarge() { return {Kind::tooLarge}; }
    static Problem notAClient() { return {Kind::notAClient}; }
    static Problem noServer() { return {Kind::noServer}; }
    static Problem noTrust() { return {Kind::noTrust}; }
    static Problem certificateWithoutKey() { return {Kind::certificateWithoutKey}; }
    static Problem keyWithoutCertificate() { return {Kind::keyWithoutCertificate}; }
    static Problem noClientAuthentication() { return {Kind::noClientAuthentication}; }
    static Problem conflict(int line, std::string name, std::string other) {
      Problem p(Kind::conflict, line, std::move(name), std::move(other));
      return p;
    }

    Kind kind() const noexcept { return kind_; }
    // The line for the first thirteen kinds and conflict; 0 for the others.
    int line() const noexcept { return line_; }
    // The message, tag, directive name or path; empty where the kind has none.
    const std::string& payload() const noexcept { return payload_; }
    // For conflict: what the directive conflicts with.
    const std::string& other() const noexcept { return other_; }

    // The fixed English message, e.g. "<ca> appears again on line 12".
    std::string description() const;
    const char* what() const noexcept override { return description_.c_str(); }

    friend bool operator==(const Problem& a, const Problem& b) {
      return a.kind_ == b.kind_ && a.line_ == b.line_ && a.payload_ == b.payload_ && a.other_ == b.other_;
    }
    friend std::ostream& operator<<(std::ostream& out, const Problem& p) { return out << p.description(); }
    friend void PrintTo(const Problem& p, std::ostream* out) { *out << p.description(); }

   private:
    Problem(Kind kind, int line = 0, std::string payload = {}, std::string other = {});
    Kind kind_;
    int line_;
    std::string payload_;
    std::string other_;
    std::string description_;
  };

  static constexpr std::size_t maximumSize = 262'144;    // UTF-8 bytes of a whole configuration
  static constexpr std::size_t maximumLineLength = 254;  // UTF-8 bytes of one rendered directive line

  // Argument kinds, shapes and the directive table (OpenVPNArguments.hpp,
  // OpenVPNDirectiveRules.hpp).
  class Argument;
  struct Shape;
  struct Rule;

  // Gives the bytes of a file named in a directive, the path exactly as
  // written, or nothing when it cannot be read. See OpenVPNConfigLoader.hpp
  // for the loader confined to the imported file's folder.
  using LoadFile = std::function<std::optional<std::string>(const std::string& path)>;

  // Parses a configuration text (its UTF-8 bytes). `secrets` are key blocks
  // already held (each must be a secret kind in canonical form); without
  // `loadFile` every file a directive names is missingFile. Throws Problem.
  static OpenVPNConfig parse(std::string_view text, const Secrets& secrets = {}, const LoadFile& loadFile = {});

  // The configuration without key material, as it is stored; parsing it
  // again and rendering gives the same text.
  std::string text() const;
  // The text handed to openvpn: the items as openvpn 2.6 reads them
  // (OpenVPN26.hpp), a cipher fallback line when one applies and every given
  // secret as an inline block. A value that is not in canonical form throws
  // Problem::invalidBlock, a block the items hold already
  // Problem::duplicateBlock (line 0).
  std::string textWith(const Secrets& secrets) const;

  std::vector<Remote> remotes() const { return collectRemotes(items); }
  std::optional<StaticChallenge> staticChallenge() const;
  bool hasAuthUserPass() const { return hasDirective("auth-user-pass", items); }
  bool asksForCredentials() const;
  bool checksServerIdentity() const;

  static std::vector<Directive> topLevelDirectives(const std::vector<Item>& items);
  static bool hasDirective(std::string_view name, const std::vector<Item>& items);
  static bool hasBlock(Block kind, const std::vector<Item>& items, const Secrets& secrets);

  static bool needsQuoting(std::string_view word);
  static std::string renderDirective(std::string_view name, const std::vector<std::string>& arguments);
  // Throws Problem::lineTooLong(line) for more than 15 arguments or a
  // rendered line over maximumLineLength bytes.
  static void checkLineLength(std::string_view name, const std::vector<std::string>& arguments, int line);
  static std::optional<Directive> cipherFallbackDirective(const OpenVPNConfig& config);
  static std::vector<Remote> collectRemotes(const std::vector<Item>& items);
  static Remote makeRemote(const std::vector<std::string>& arguments, int defaultPort, const std::string& defaultProto);

  // The canonical text of a block body, or nothing when the body is not
  // valid for the kind (OpenVPNKeyMaterial.cpp).
  static std::optional<std::string> normalizeBlock(Block kind, std::string_view body);

  static bool dnsArgumentsAreValid(const std::vector<std::string>& arguments);
  static bool dnsServerAddressIsValid(std::string_view word);

  std::vector<Item> items;
  Secrets secrets;
  std::vector<LeftOut> leftOut;
  Hints hints;

  friend bool operator==(const OpenVPNConfig&, const OpenVPNConfig&) = default;
};

template <>
struct EnumTable<OpenVPNConfig::Block> {
  using B = OpenVPNConfig::Block;
  static constexpr std::string_view name = "Block";
  static constexpr std::array<std::pair<B, std::string_view>, 10> cases{{
      {B::ca, "ca"},
      {B::cert, "cert"},
      {B::extraCerts, "extra-certs"},
      {B::crlVerify, "crl-verify"},
      {B::peerFingerprint, "peer-fingerprint"},
      {B::key, "key"},
      {B::pkcs12, "pkcs12"},
      {B::tlsAuth, "tls-auth"},
      {B::tlsCrypt, "tls-crypt"},
      {B::tlsCryptV2, "tls-crypt-v2"},
  }};
};

template <>
struct EnumTable<OpenVPNConfig::Reason> {
  using R = OpenVPNConfig::Reason;
  static constexpr std::string_view name = "Reason";
  static constexpr std::array<std::pair<R, std::string_view>, 9> cases{{
      {R::setByTovikVPN, "set_by_tovik_vpn"},
      {R::runsProgram, "runs_program"},
      {R::loadsCode, "loads_code"},
      {R::serverOnly, "server_only"},
      {R::otherPlatform, "other_platform"},
      {R::notSupported, "not_supported"},
      {R::removed, "removed"},
      {R::passwordFile, "password_file"},
      {R::unknown, "unknown"},
  }};
};

// The case names, for diagnostics and test output.
template <>
struct EnumTable<OpenVPNConfig::Problem::Kind> {
  using K = OpenVPNConfig::Problem::Kind;
  static constexpr std::string_view name = "Problem";
  static constexpr std::array<std::pair<K, std::string_view>, 21> cases{{
      {K::notUTF8, "notUTF8"},
      {K::syntax, "syntax"},
      {K::lineTooLong, "lineTooLong"},
      {K::unclosedBlock, "unclosedBlock"},
      {K::invalidBlock, "invalidBlock"},
      {K::duplicateBlock, "duplicateBlock"},
      {K::nestedBlock, "nestedBlock"},
      {K::invalidArguments, "invalidArguments"},
      {K::notInConnection, "notInConnection"},
      {K::missingFile, "missingFile"},
      {K::fileOutsideFolder, "fileOutsideFolder"},
      {K::tap, "tap"},
      {K::staticKey, "staticKey"},
      {K::tooLarge, "tooLarge"},
      {K::notAClient, "notAClient"},
      {K::noServer, "noServer"},
      {K::noTrust, "noTrust"},
      {K::certificateWithoutKey, "certificateWithoutKey"},
      {K::keyWithoutCertificate, "keyWithoutCertificate"},
      {K::noClientAuthentication, "noClientAuthentication"},
      {K::conflict, "conflict"},
  }};
};

// A map keyed by Block is an object whose member names are the raw values
// ({"key":"…","tls-auth":"…"}), not nlohmann's list of pairs. An unknown
// member name is dataCorrupted with the member as its coding path.
void to_json(Json& j, const OpenVPNConfig::Secrets& secrets);
void from_json(const Json& j, OpenVPNConfig::Secrets& secrets);

}  // namespace tovik

template <>
struct std::hash<tovik::OpenVPNConfig::Block> {
  std::size_t operator()(tovik::OpenVPNConfig::Block b) const noexcept { return std::hash<int>{}(static_cast<int>(b)); }
};
