/*
 * Turns a configuration model back into text, answers questions about it, stores its secrets as
 * JSON and words the importer's errors. Both text() and textWith() render through renderItems,
 * which keeps the items in order and quotes words where needed. textWith() first adapts the
 * directives, then appends a cipher fallback and the given keys. Most queries look at top-level
 * directives, while collectRemotes also reads <connection> blocks. Where a setting is repeated,
 * the last one generally wins.
 */
#include "core/openvpn/OpenVPNConfig.hpp"

#include "core/openvpn/OpenVPN26.hpp"
#include "core/text/ASCII.hpp"
#include "core/text/WholeMatch.hpp"

#include <algorithm>
#include <limits>

namespace tovik {

using Problem = OpenVPNConfig::Problem;

// description() reads the other four members, and members are initialised in declaration order, so
// description_ has to stay declared last. Storing the text lets what() return a pointer that lives
// as long as the exception.
Problem::Problem(Kind kind, int line, std::string payload, std::string other)
    : kind_(kind), line_(line), payload_(std::move(payload)), other_(std::move(other)), description_(description()) {}

std::string Problem::description() const {
  const std::string n = std::to_string(line_);
  const std::string& p = payload_;
  switch (kind_) {
    case Kind::notUTF8:
      return "line " + n + " is not UTF-8";
    case Kind::syntax:
      return "line " + n + ": " + p;
    case Kind::lineTooLong:
      return "line " + n + " is longer than OpenVPN reads";
    case Kind::unclosedBlock:
      return "<" + p + "> on line " + n + " is never closed";
    case Kind::invalidBlock:
      return "<" + p + "> on line " + n + " does not hold what it must";
    case Kind::duplicateBlock:
      return "<" + p + "> appears again on line " + n;
    case Kind::nestedBlock:
      return "line " + n + " puts an inline file inside <connection>";
    case Kind::invalidArguments:
      return "the arguments of " + p + " on line " + n + " are not valid";
    case Kind::notInConnection:
      return p + " on line " + n + " cannot be inside <connection>";
    case Kind::missingFile:
      return "line " + n + " names " + p + ", which is not there";
    case Kind::fileOutsideFolder:
      return "line " + n + " names " + p + ", outside the configuration's folder";
    // Linux has TAP devices; the product only sets up tun devices.
    case Kind::tap:
      return "line " + n + " asks for a TAP device, which Tovik VPN does not support";
    case Kind::staticKey:
      return "line " + n + " uses a static key instead of TLS";
    case Kind::tooLarge:
      // 262144 / 1024 gives 256 in the message, which follows the constant if that changes.
      return "the configuration is larger than " + std::to_string(OpenVPNConfig::maximumSize / 1024) + " KiB";
    case Kind::notAClient:
      return "this is not a client configuration";
    case Kind::noServer:
      return "the configuration names no server";
    case Kind::noTrust:
      return "the configuration has no CA or fingerprint to check the server with";
    case Kind::certificateWithoutKey:
      return "the configuration has a client certificate but no key";
    case Kind::keyWithoutCertificate:
      return "the configuration has a client key but no certificate";
    case Kind::noClientAuthentication:
      return "the configuration has no client certificate and asks for no password";
    case Kind::conflict:
      return p + " on line " + n + " cannot be used together with " + other_;
  }
  return {};
}

void to_json(Json& j, const OpenVPNConfig::Secrets& secrets) {
  // Starting from an object makes an empty map come out as {} instead of null.
  j = Json::object();
  for (const auto& [kind, value] : secrets) j[std::string(rawValue(kind))] = Json(value);
}

void from_json(const Json& j, OpenVPNConfig::Secrets& secrets) {
  js::expectObject(j);
  // Old entries are dropped first, so the result holds just what the JSON names. If a later member
  // throws, the map keeps the entries read up to then.
  secrets.clear();
  for (auto it = j.begin(); it != j.end(); ++it) {
    auto kind = enumFromRaw<OpenVPNConfig::Block>(it.key());
    if (!kind)
      throw JSONError(JSONError::Kind::dataCorrupted, "Cannot initialize Block from invalid String value " + it.key(),
                      it.key());
    try {
      secrets.emplace(*kind, js::decode<SecretString>(it.value()));
    } catch (const JSONError& e) {
      // Adds the member's name to the error, so that it tells which block's value could not be
      // decoded.
      throw e.nested(it.key());
    }
  }
}

}  // namespace tovik

// Rendering and queries.
namespace tovik {

namespace {

using Directive = OpenVPNConfig::Directive;

// Characters that may stand in a word without quotes. Others, such as a space, '#', ';' or a
// backslash, make renderWord quote the whole word.
bool isBare(char c) { return ascii::isAlnum(c) || std::string_view("-!%._:/@+=,").find(c) != std::string_view::npos; }

std::string renderWord(std::string_view word) {
  // An empty word has no character that calls for quotes, so it is tested separately. Written bare
  // it would vanish, and the arguments after it would move up one place.
  if (!word.empty() && !OpenVPNConfig::needsQuoting(word)) return std::string(word);
  std::string out = "\"";
  for (char c : word) {
    // Inside double quotes a backslash and a quote need a backslash before them: C:\key is written
    // as "C:\\key".
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  return out + "\"";
}

// A decimal integer with an optional sign, as openvpn's port options read it.
// Leading zeros do not count towards its size ("0000000443" is 443, as the
// argument check accepts it); nothing that does not fit an int.
std::optional<int> readInteger(const std::string& word) {
  // Skips one sign character. An empty word or a lone sign leaves no digits and gives nothing.
  std::size_t i = word.empty() ? 0 : (word[0] == '+' || word[0] == '-');
  if (i >= word.size()) return std::nullopt;
  long long value = 0;
  for (std::size_t k = i; k < word.size(); ++k) {
    if (!ascii::isDigit(word[k])) return std::nullopt;
    value = value * 10 + (word[k] - '0');
    // Checking after each digit keeps the next multiplication far from overflow, however long the
    // word is. The check applies before the sign, so the lowest result is -2147483647.
    if (value > std::numeric_limits<int>::max()) return std::nullopt;
  }
  return static_cast<int>(word[0] == '-' ? -value : value);
}

void renderItems(const std::vector<OpenVPNConfig::Item>& items, std::string& out) {
  for (const auto& item : items) {
    if (const auto* d = std::get_if<Directive>(&item)) {
      out += OpenVPNConfig::renderDirective(d->name, d->arguments) + "\n";
    } else if (const auto* b = std::get_if<OpenVPNConfig::BlockItem>(&item)) {
      const std::string tag(rawValue(b->kind));
      // The newline after the body is added here, so the closing tag starts its own line as long
      // as stored bodies carry no final newline.
      out += "<" + tag + ">\n" + b->text + "\n</" + tag + ">\n";
    } else if (const auto* c = std::get_if<OpenVPNConfig::Connection>(&item)) {
      out += "<connection>\n";
      for (const auto& d : c->directives) out += OpenVPNConfig::renderDirective(d.name, d.arguments) + "\n";
      out += "</connection>\n";
    }
  }
}

}  // namespace

// Returns copies in file order. Directives inside <connection> are left out, and so are invisible
// to the queries built on this list.
std::vector<Directive> OpenVPNConfig::topLevelDirectives(const std::vector<Item>& items) {
  std::vector<Directive> out;
  for (const auto& item : items)
    if (const auto* d = std::get_if<Directive>(&item)) out.push_back(*d);
  return out;
}

bool OpenVPNConfig::hasDirective(std::string_view name, const std::vector<Item>& items) {
  return std::any_of(items.begin(), items.end(), [&](const Item& item) {
    const auto* d = std::get_if<Directive>(&item);
    return d && d->name == name;
  });
}

bool OpenVPNConfig::hasBlock(Block kind, const std::vector<Item>& items, const Secrets& secrets) {
  // A block may be held as a secret or as a public item, so both places count.
  if (secrets.count(kind)) return true;
  return std::any_of(items.begin(), items.end(), [&](const Item& item) {
    const auto* b = std::get_if<BlockItem>(&item);
    return b && b->kind == kind;
  });
}

bool OpenVPNConfig::needsQuoting(std::string_view word) {
  return !ascii::all(word, isBare);
}

std::string OpenVPNConfig::renderDirective(std::string_view name, const std::vector<std::string>& arguments) {
  std::string out(name);
  for (const auto& a : arguments) out += " " + renderWord(a);
  return out;
}

void OpenVPNConfig::checkLineLength(std::string_view name, const std::vector<std::string>& arguments, int line) {
  // The length is measured on the rendered line, so added quotes and backslashes count towards the
  // limit.
  if (arguments.size() > 15 || renderDirective(name, arguments).size() > maximumLineLength)
    throw Problem::lineTooLong(line);
}

// Offers the configuration's old cipher for negotiation in addition to the defaults. For example,
// "cipher aes-256-cbc" gives "data-ciphers DEFAULT:AES-256-CBC".
std::optional<Directive> OpenVPNConfig::cipherFallbackDirective(const OpenVPNConfig& config) {
  const auto directives = topLevelDirectives(config.items);
  std::optional<std::string> cipher;
  for (const auto& d : directives) {
    // An explicit list anywhere at the top level overrules the fallback, even when it comes after
    // the cipher line.
    if (d.name == "data-ciphers" || d.name == "ncp-ciphers") return std::nullopt;
    // A later cipher line replaces an earlier one. Upper case is needed because the pattern and
    // the comparisons below are case-sensitive.
    if (d.name == "cipher" && !d.arguments.empty()) cipher = ascii::uppered(d.arguments[0]);
  }
  if (!cipher) return std::nullopt;
  static const WholeMatch older("AES-(128|192|256)-(CBC|GCM)");
  // The two GCM ciphers named here already belong to OpenVPN's default list, so adding them would
  // change nothing. AES-192-GCM does get a fallback line.
  if (!older.matches(*cipher) || *cipher == "AES-256-GCM" || *cipher == "AES-128-GCM") return std::nullopt;
  return Directive{"data-ciphers", {"DEFAULT:" + *cipher}};
}

std::string OpenVPNConfig::text() const {
  std::string out;
  // Only the items are rendered. The secrets member is not consulted, which keeps key material out
  // of the stored text.
  renderItems(items, out);
  return out;
}

std::string OpenVPNConfig::textWith(const Secrets& keys) const {
  std::vector<Item> adapted;
  adapted.reserve(items.size());
  // Works on a copy, so the model keeps its directives as imported. Directives inside <connection>
  // are adapted one by one too, and public blocks pass through unchanged.
  for (const auto& item : items) {
    if (const auto* d = std::get_if<Directive>(&item)) {
      adapted.emplace_back(openvpn26::adapted(*d));
    } else if (const auto* c = std::get_if<Connection>(&item)) {
      Connection connection;
      for (const auto& inner : c->directives) connection.directives.push_back(openvpn26::adapted(inner));
      adapted.emplace_back(std::move(connection));
    } else {
      adapted.push_back(item);
    }
  }
  std::string out;
  renderItems(adapted, out);
  // The fallback is worked out from the original items, not the adapted ones, so its choice does
  // not depend on what adapting did to the cipher lines. The new line is then adapted like the
  // rest.
  if (auto fallback = cipherFallbackDirective(*this)) {
    auto line = openvpn26::adapted(*fallback);
    out += renderDirective(line.name, line.arguments) + "\n";
  }
  // The keys come from the argument, not from the secrets member, so a caller must pass every key
  // that openvpn should get. Map order fixes the order of the blocks.
  for (const auto& [kind, value] : keys) {
    // The duplicate check passes an empty secrets map to search the items alone; the keys being
    // written must not count as duplicates of themselves.
    const std::string tag(rawValue(kind));
    // A public file the configuration holds already would be read twice.
    if (hasBlock(kind, items, {})) throw Problem::duplicateBlock(0, tag);
    // Only canonical key material goes into the text, so no value can close
    // its block early and add lines of its own.
    if (normalizeBlock(kind, value.revealed()) != value.revealed()) throw Problem::invalidBlock(0, tag);
    out += "<" + tag + ">\n" + value.revealed() + "\n</" + tag + ">\n";
  }
  return out;
}

std::optional<OpenVPNConfig::StaticChallenge> OpenVPNConfig::staticChallenge() const {
  std::optional<StaticChallenge> result;
  for (const auto& d : topLevelDirectives(items)) {
    // A line with fewer than two arguments is skipped and does not erase an earlier complete one.
    // Otherwise the last line wins.
    if (d.name != "static-challenge" || d.arguments.size() < 2) continue;
    // Any second argument other than "0" turns echo on, and concatenation needs exactly "concat"
    // as the third.
    result =
        StaticChallenge{d.arguments[0], d.arguments[1] != "0", d.arguments.size() > 2 && d.arguments[2] == "concat"};
  }
  return result;
}

bool OpenVPNConfig::asksForCredentials() const {
  // An auth-user-pass line with an argument does not count here, although hasAuthUserPass()
  // reports it.
  for (const auto& d : topLevelDirectives(items))
    if (d.name == "auth-user-pass" && d.arguments.empty()) return true;
  return false;
}

bool OpenVPNConfig::checksServerIdentity() const {
  for (const char* name :
       {"remote-cert-tls", "verify-x509-name", "remote-cert-eku", "ns-cert-type", "peer-fingerprint"})
    if (hasDirective(name, items)) return true;
  // Fingerprints may also be given as an inline block, which the directive search above does not
  // see.
  return hasBlock(Block::peerFingerprint, items, secrets);
}

OpenVPNConfig::Remote OpenVPNConfig::makeRemote(const std::vector<std::string>& arguments, int defaultPort,
                                                const std::string& defaultProto) {
  // Without arguments the host stays empty, and the caller gets a Remote all the same.
  Remote remote{arguments.empty() ? std::string() : arguments[0], defaultPort, defaultProto};
  // A port that cannot be read as an integer silently leaves the default. With defaults 1194 and
  // udp, "host 443" gives 443 over udp, and "host 443 tcp" replaces both.
  if (arguments.size() > 1 && !arguments[1].empty())
    if (auto port = readInteger(arguments[1])) remote.port = *port;
  if (arguments.size() > 2) remote.proto = arguments[2];
  return remote;
}

std::vector<OpenVPNConfig::Remote> OpenVPNConfig::collectRemotes(const std::vector<Item>& items) {
  // OpenVPN's own defaults, used when the configuration sets neither value.
  int port = 1194;
  std::string proto = "udp";
  // Overwrites the port or protocol when the directive sets one, so the last such line wins.
  auto apply = [](const Directive& d, int& p, std::string& pr) {
    if ((d.name == "port" || d.name == "rport") && !d.arguments.empty()) {
      if (auto value = readInteger(d.arguments[0])) p = *value;
    } else if (d.name == "proto" && !d.arguments.empty()) {
      pr = d.arguments[0];
    }
  };
  // A full pass before any remote is built lets a port or proto line apply to remotes written
  // above it. For example, "remote a" followed by "port 1300" gives a on port 1300.
  for (const auto& d : topLevelDirectives(items)) apply(d, port, proto);

  std::vector<Remote> remotes;
  for (const auto& item : items) {
    if (const auto* d = std::get_if<Directive>(&item)) {
      if (d->name == "remote") remotes.push_back(makeRemote(d->arguments, port, proto));
    } else if (const auto* c = std::get_if<Connection>(&item)) {
      // Each block starts from copies of the top-level values, so its settings do not leak into
      // later remotes. With a top-level port of 1300, a block holding "remote b" and "rport 1400"
      // gives b on 1400, while the next block starts at 1300 again.
      int blockPort = port;
      std::string blockProto = proto;
      // As at the top level, settings are gathered first, so their place relative to the block's
      // remote lines does not matter.
      for (const auto& d : c->directives) apply(d, blockPort, blockProto);
      for (const auto& d : c->directives)
        if (d.name == "remote") remotes.push_back(makeRemote(d.arguments, blockPort, blockProto));
    }
  }
  return remotes;
}

}  // namespace tovik
