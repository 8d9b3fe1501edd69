// The importer's line loop: tokenizing, inline blocks, <connection> blocks,
// file references, the directives handled before the rule table, and the
// final checks that the result is a usable client configuration.
#include <algorithm>
#include <map>

#include <unicode/uchar.h>

#include "core/openvpn/OpenVPN26.hpp"
#include "core/openvpn/OpenVPNArguments.hpp"
#include "core/openvpn/OpenVPNConfig.hpp"
#include "core/openvpn/OpenVPNDirectiveRules.hpp"
#include "core/openvpn/OpenVPNTokenizer.hpp"
#include "core/text/ASCII.hpp"
#include "core/text/Base64.hpp"
#include "core/text/Split.hpp"
#include "core/text/UTF8.hpp"
#include "core/text/WholeMatch.hpp"

namespace tovik {

namespace {

using Argument = OpenVPNConfig::Argument;
using Block = OpenVPNConfig::Block;
using Directive = OpenVPNConfig::Directive;
using Problem = OpenVPNConfig::Problem;
using Reason = OpenVPNConfig::Reason;
using Rule = OpenVPNConfig::Rule;

bool isTagWord(const std::vector<std::string>& words) {
  return words.size() == 1 && words[0].size() >= 3 && words[0].front() == '<' && words[0].back() == '>';
}

void dropDashes(std::vector<std::string>& words) {
  if (!words.empty() && words[0].size() >= 3 && words[0].compare(0, 2, "--") == 0) words[0].erase(0, 2);
}

// Pieces of a comment line split at white space, invalid UTF-8 read as
// U+FFFD (which is never white space).
std::vector<std::string> whitespacePieces(std::string_view line) {
  std::vector<std::string> pieces;
  std::string piece;
  utf8::everyCodePoint(line, [&](char32_t c, std::string_view bytes) {
    if (c != utf8::illFormed && (u_isUWhiteSpace(static_cast<UChar32>(c)) || (c >= 0x09 && c <= 0x0D))) {
      if (!piece.empty()) pieces.push_back(std::move(piece));
      piece.clear();
    } else {
      piece.append(bytes);
    }
    return true;
  });
  if (!piece.empty()) pieces.push_back(std::move(piece));
  return pieces;
}

// Paths may only reach down from the configuration's folder.
bool staysInFolder(const std::string& path) {
  if (!path.empty() && path[0] == '/') return false;
  if (path.find('\\') != std::string::npos) return false;
  bool climbs = false;
  text::forEachPiece(path, '/', [&](std::string_view piece) { return !(climbs = piece == ".."); });
  return !climbs;
}

class Parser {
 public:
  Parser(std::string_view text, const OpenVPNConfig::LoadFile& loadFile) : loadFile_(loadFile) {
    lines_ = text::split(text, '\n');
    constexpr std::string_view bom = "\xEF\xBB\xBF";
    if (lines_[0].substr(0, 3) == bom) lines_[0].remove_prefix(3);
  }

  OpenVPNConfig run(OpenVPNConfig::Secrets secrets) {
    config_.secrets = std::move(secrets);
    try {
      readLines();
    } catch (const Problem& problem) {
      // The checks of the whole configuration look at the lines read so far:
      // a problem they find on an earlier line is the first one.
      if (auto earlier = problemOfWhole(); earlier && earlier->line() < problem.line()) throw *earlier;
      throw;
    }
    if (auto problem = problemOfWhole()) throw *problem;
    checkClientConfig();
    return std::move(config_);
  }

 private:
  void readLines() {
    while (cursor_ < lines_.size()) {
      const int n = static_cast<int>(cursor_) + 1;
      std::string_view line = lines_[cursor_++];
      auto words = openvpn::tokenizeLine(line, n);
      if (words.empty()) {
        readHint(line);
        continue;
      }
      dropDashes(words);
      if (isTagWord(words)) {
        std::string tag = words[0].substr(1, words[0].size() - 2);
        auto body = readBlockBody(tag, n);
        readInlineBlock(tag, body, n);
        continue;
      }
      std::string name = std::move(words[0]);
      words.erase(words.begin());
      applyDirective(name, std::move(words), n);
    }
  }

  // The first problem, by line, of the checks that need every item read:
  // DNS servers without an address and options openvpn refuses together.
  std::optional<Problem> problemOfWhole() const {
    std::optional<Problem> first;
    auto report = [&](Problem p) {
      if (!first || p.line() < first->line()) first = std::move(p);
    };
    checkDNSServers(report);
    checkConflicts(report);
    return first;
  }
  void readHint(std::string_view line) {
    auto pieces = whitespacePieces(line);
    if (pieces.size() != 2 || (pieces[0][0] != '#' && pieces[0][0] != ';')) return;
    std::string name = pieces[0].substr(1);
    bool value = pieces[1] == "1";
    if (name == "remember_connection") config_.hints.rememberPassword = value;
    if (name == "auto_reconnect") config_.hints.reconnect = value;
  }

  std::vector<std::string_view> readBlockBody(const std::string& tag, int n) {
    const std::string marker = "</" + tag + ">";
    std::vector<std::string_view> body;
    while (cursor_ < lines_.size()) {
      std::string_view line = lines_[cursor_++];
      std::string_view rest = line;
      while (!rest.empty() && ascii::isSpace(rest.front())) rest.remove_prefix(1);
      if (rest.substr(0, marker.size()) == marker) return body;
      body.push_back(line);
    }
    throw Problem::unclosedBlock(n, tag);
  }

  void readInlineBlock(const std::string& tag, const std::vector<std::string_view>& body, int n) {
    if (tag == "connection") {
      std::vector<int> lines;
      auto directives = readConnectionBlock(body, n, lines);
      addItem(OpenVPNConfig::Connection{std::move(directives)}, n, std::move(lines));
      return;
    }
    if (tag == "auth-user-pass") {
      // Its body holds a user name and password, which are never kept.
      leaveOut(n, "<auth-user-pass>", Reason::passwordFile);
      applyDirective("auth-user-pass", {}, n);
      return;
    }
    if (tag == "secret") throw Problem::staticKey(n);
    if (auto kind = enumFromRaw<Block>(tag)) {
      std::string joined;
      for (std::size_t i = 0; i < body.size(); ++i) {
        if (i) joined += '\n';
        joined.append(body[i]);
      }
      storeBlock(*kind, joined, n);
      return;
    }
    const Rule* rule = openvpn::ruleFor(tag);
    const auto* out = rule ? std::get_if<Rule::LeaveOut>(&rule->value) : nullptr;
    leaveOut(n, "<" + tag + ">", out ? out->reason : Reason::unknown);
  }

  void storeBlock(Block kind, std::string_view body, int n) {
    const std::string tag(rawValue(kind));
    auto canonical = OpenVPNConfig::normalizeBlock(kind, body);
    if (!canonical) throw Problem::invalidBlock(n, tag);
    if (OpenVPNConfig::hasBlock(kind, config_.items, config_.secrets)) throw Problem::duplicateBlock(n, tag);
    if (OpenVPNConfig::isSecret(kind))
      config_.secrets[kind] = SecretString(std::move(*canonical));
    else
      addItem(OpenVPNConfig::BlockItem{kind, std::move(*canonical)}, n);
    blockLines_[kind] = n;
  }

  std::vector<Directive> readConnectionBlock(const std::vector<std::string_view>& body, int opening,
                                             std::vector<int>& lines) {
    std::vector<Directive> directives;
    for (std::size_t i = 0; i < body.size(); ++i) {
      const int n = opening + 1 + static_cast<int>(i);
      auto words = openvpn::tokenizeLine(body[i], n);
      if (words.empty()) continue;
      dropDashes(words);
      if (isTagWord(words)) throw Problem::nestedBlock(n);
      std::string name = std::move(words[0]);
      words.erase(words.begin());
      const Rule* rule = openvpn::ruleFor(name);
      if (!rule) {
        leaveOut(n, name, Reason::unknown);
      } else if (const auto* out = std::get_if<Rule::LeaveOut>(&rule->value)) {
        leaveOut(n, name, out->reason);
      } else if (const auto* keep = std::get_if<Rule::Keep>(&rule->value); keep && keep->inConnection) {
        if (!keep->shape.accepts(words)) throw Problem::invalidArguments(n, name);
        OpenVPNConfig::checkLineLength(name, words, n);
        directives.push_back(Directive{std::move(name), std::move(words)});
        lines.push_back(n);
      } else {
        throw Problem::notInConnection(n, name);
      }
    }
    return directives;
  }

  void loadFileReference(Block kind, const std::string& name, const std::vector<std::string>& arguments, int n) {
    const bool withDirection =
        kind == Block::tlsAuth && arguments.size() == 2 && (arguments[1] == "0" || arguments[1] == "1");
    if (arguments.size() != 1 && !withDirection) throw Problem::invalidArguments(n, name);
    const std::string& path = arguments[0];
    if (!loadFile_) throw Problem::missingFile(n, path);
    if (!staysInFolder(path)) throw Problem::fileOutsideFolder(n, path);
    auto bytes = loadFile_(path);
    if (!bytes) throw Problem::missingFile(n, path);
    // A PKCS#12 file is binary: it is kept as its base64 text.
    storeBlock(kind, kind == Block::pkcs12 ? base64::encode(*bytes) : *bytes, n);
    if (withDirection) appendDirective("key-direction", {arguments[1]}, n);
  }

  // Every item is added here, so that its line is known to the checks that
  // look at the finished configuration. The alternative is built in its place
  // in the list: moving a whole variant by value here has GCC 12's optimiser
  // (-O3) warn that members of the alternatives not held may be read.
  template <class Alternative>
  void addItem(Alternative&& item, int n, std::vector<int> innerLines = {}) {
    config_.items.emplace_back(std::in_place_type<std::decay_t<Alternative>>, std::forward<Alternative>(item));
    itemLines_.push_back(n);
    connectionLines_.push_back(std::move(innerLines));
  }

  void appendDirective(std::string name, std::vector<std::string> arguments, int n) {
    addItem(Directive{std::move(name), std::move(arguments)}, n);
  }

  void appendAuthUserPass(int n) {
    if (!OpenVPNConfig::hasDirective("auth-user-pass", config_.items)) appendDirective("auth-user-pass", {}, n);
  }

  void leaveOut(int n, std::string directive, Reason reason) {
    config_.leftOut.push_back(OpenVPNConfig::LeftOut{n, std::move(directive), reason});
  }

  void applyDirective(const std::string& name, std::vector<std::string> arguments, int n) {
    if (name == "dev" || name == "dev-type") {
      if (arguments.size() != 1) throw Problem::invalidArguments(n, name);
      if (arguments[0].rfind("tap", 0) == 0) throw Problem::tap(n);
      // Only tun devices, named as openvpn's own dynamic ones are: the name
      // reaches the kernel and the DNS hook as the interface name.
      static const WholeMatch tunName("tun[0-9]{0,4}");
      if (name == "dev" ? !tunName.matches(arguments[0]) : arguments[0] != "tun")
        throw Problem::invalidArguments(n, name);
      OpenVPNConfig::checkLineLength(name, arguments, n);
      appendDirective(name, std::move(arguments), n);
      return;
    }
    if (name == "secret") throw Problem::staticKey(n);
    if (name == "auth-user-pass") {
      if (arguments.size() > 1) throw Problem::invalidArguments(n, name);
      if (arguments.size() == 1 && arguments[0] == "username-only") {
        // Kept as written: only the user name is asked for.
        appendDirective(name, std::move(arguments), n);
        return;
      }
      // A file of the user name and password is never read: the user is
      // asked instead.
      if (arguments.size() == 1) leaveOut(n, "auth-user-pass", Reason::passwordFile);
      appendAuthUserPass(n);
      return;
    }
    if (name == "setenv") {
      static const WholeMatch userVariable("UV_[A-Za-z0-9_]{1,60}");
      if (arguments.size() != 2 || !userVariable.matches(arguments[0]) || !Argument::text().accepts(arguments[1])) {
        leaveOut(n, name, Reason::notSupported);
        return;
      }
    } else if (name == "dhcp-option") {
      if (arguments.empty()) throw Problem::invalidArguments(n, name);
      const std::string& option = arguments[0];
      std::optional<Argument> kind;
      if (option == "DNS")
        kind = Argument::ipv4();
      else if (option == "DNS6")
        kind = Argument::ipv6();
      else if (option == "DOMAIN" || option == "DOMAIN-SEARCH" || option == "ADAPTER_DOMAIN_SUFFIX")
        kind = Argument::domain();
      if (!kind) {
        leaveOut(n, "dhcp-option " + option, Reason::otherPlatform);
        return;
      }
      if (arguments.size() != 2 || !kind->accepts(arguments[1])) throw Problem::invalidArguments(n, name);
    } else if (name == "dns") {
      if (!OpenVPNConfig::dnsArgumentsAreValid(arguments)) throw Problem::invalidArguments(n, name);
      if (arguments[0] == "server") {
        int priority = std::stoi(arguments[1]);
        dnsServers_.emplace(priority, n);  // keeps the first line of each server
        if (arguments[2] == "address") addressedServers_.push_back(priority);
      }
    }
    generalPath(name, std::move(arguments), n);
  }

  void generalPath(const std::string& name, std::vector<std::string> arguments, int n) {
    const Rule* rule = openvpn::ruleFor(name);
    if (!rule) {
      if (name == "setenv" || name == "dhcp-option" || name == "dns") {
        OpenVPNConfig::checkLineLength(name, arguments, n);
        appendDirective(name, std::move(arguments), n);
      } else {
        leaveOut(n, name, Reason::unknown);
      }
      return;
    }
    if (const auto* keep = std::get_if<Rule::Keep>(&rule->value)) {
      if (!keep->shape.accepts(arguments)) throw Problem::invalidArguments(n, name);
      // Refused now rather than when the tunnel starts.
      if (!openvpn26::reads(name, arguments)) throw Problem::invalidArguments(n, name);
      OpenVPNConfig::checkLineLength(name, arguments, n);
      appendDirective(name, std::move(arguments), n);
    } else if (const auto* file = std::get_if<Rule::File>(&rule->value)) {
      loadFileReference(file->kind, name, arguments, n);
    } else if (const auto* out = std::get_if<Rule::LeaveOut>(&rule->value)) {
      leaveOut(n, name, out->reason);
    }
  }

  // Combinations that openvpn itself refuses ("Options error"), found by
  // running openvpn 2.6 on rendered configurations: refused here, with the
  // later of the two lines, rather than when the tunnel starts.
  template <class Report>
  void checkConflicts(Report& report) const {
    const auto& items = config_.items;
    auto conflict = [&](int lineA, const std::string& a, int lineB, const std::string& b) {
      report(lineA >= lineB ? Problem::conflict(lineA, a, b) : Problem::conflict(lineB, b, a));
    };
    auto blockLine = [&](Block kind) -> std::optional<int> {
      if (!OpenVPNConfig::hasBlock(kind, items, config_.secrets)) return std::nullopt;
      auto it = blockLines_.find(kind);
      return it == blockLines_.end() ? 0 : it->second;
    };
    auto blocks = [&](Block a, Block b) {
      auto la = blockLine(a), lb = blockLine(b);
      if (la && lb) conflict(*la, std::string(rawValue(a)), *lb, std::string(rawValue(b)));
    };
    blocks(Block::pkcs12, Block::cert);
    blocks(Block::pkcs12, Block::key);
    blocks(Block::tlsAuth, Block::tlsCrypt);
    blocks(Block::tlsAuth, Block::tlsCryptV2);
    blocks(Block::tlsCrypt, Block::tlsCryptV2);

    // Top-level directives: the first line of each name, and the last
    // directive of each name (the one openvpn keeps).
    std::map<std::string, int> firstLine;
    std::map<std::string, const Directive*> last;
    for (std::size_t i = 0; i < items.size(); ++i)
      if (const auto* d = std::get_if<Directive>(&items[i])) {
        firstLine.emplace(d->name, itemLines_[i]);
        last[d->name] = d;
      }
    auto directives = [&](const std::string& a, const std::string& b) {
      if (firstLine.count(a) && firstLine.count(b)) conflict(firstLine.at(a), a, firstLine.at(b), b);
    };
    // openvpn compares the timers the last of them leave set: a keepalive of
    // 0 0, a ping of 0 or a ping-restart/ping-exit of 0 (the two set one
    // timer, so the later counts) sets nothing and conflicts with nothing.
    auto isSet = [](const std::string& seconds) { return seconds.find_first_not_of('0') != std::string::npos; };
    const Directive* receive = nullptr;
    for (const auto& item : items)
      if (const auto* d = std::get_if<Directive>(&item); d && (d->name == "ping-restart" || d->name == "ping-exit"))
        receive = d;
    if (last.count("keepalive") &&
        (isSet(last.at("keepalive")->arguments[0]) || isSet(last.at("keepalive")->arguments[1]))) {
      if (last.count("ping") && isSet(last.at("ping")->arguments[0])) directives("keepalive", "ping");
      if (receive && isSet(receive->arguments[0])) directives("keepalive", receive->name);
    }
    // Only at the top level: openvpn takes both inside a <connection> block.
    directives("tun-mtu", "link-mtu");
    if (last.count("tls-version-min") && last.count("tls-version-max") &&
        last.at("tls-version-min")->arguments[0] > last.at("tls-version-max")->arguments[0])
      conflict(firstLine.at("tls-version-min"), "tls-version-min", firstLine.at("tls-version-max"), "tls-version-max");

    // Per connection: openvpn applies the top-level options to the remotes
    // at the top level wherever they stand, and to a <connection> block only
    // when they stand before it; the block's own options come on top.
    struct Entry {
      std::map<std::string, std::pair<int, const Directive*>> options;  // name -> first line, last directive
    };
    auto note = [](Entry& entry, const Directive& d, int line) {
      auto [it, added] = entry.options.try_emplace(d.name, line, &d);
      if (!added) it->second.second = &d;
    };
    auto checkEntry = [&](const Entry& entry, const std::vector<const Directive*>& remotes) {
      const auto& o = entry.options;
      if (!o.count("fragment")) return;
      std::string proto = o.count("proto") ? o.at("proto").second->arguments[0] : "udp";
      for (const Directive* remote : remotes) {
        std::string p = remote->arguments.size() > 2 ? remote->arguments[2] : proto;
        if (p != "udp" && p != "udp4" && p != "udp6") {
          report(Problem::conflict(o.at("fragment").first, "fragment", "proto " + p));
          return;
        }
      }
    };
    Entry top, before;
    std::vector<const Directive*> topRemotes;
    for (std::size_t i = 0; i < items.size(); ++i) {
      if (const auto* d = std::get_if<Directive>(&items[i])) {
        note(top, *d, itemLines_[i]);
        note(before, *d, itemLines_[i]);
        if (d->name == "remote") topRemotes.push_back(d);
      } else if (const auto* c = std::get_if<OpenVPNConfig::Connection>(&items[i])) {
        Entry entry = before;
        std::vector<const Directive*> remotes;
        for (std::size_t k = 0; k < c->directives.size(); ++k) {
          note(entry, c->directives[k], connectionLines_[i][k]);
          if (c->directives[k].name == "remote") remotes.push_back(&c->directives[k]);
        }
        // The block's own settings win over those before it.
        for (std::size_t k = 0; k < c->directives.size(); ++k)
          entry.options[c->directives[k].name].second = &c->directives[k];
        checkEntry(entry, remotes);
      }
    }
    checkEntry(top, topRemotes);
  }

  // openvpn refuses a "dns server" that is given settings but no address;
  // the problem names the first line of that server.
  template <class Report>
  void checkDNSServers(Report& report) const {
    for (auto [priority, line] : dnsServers_)
      if (std::find(addressedServers_.begin(), addressedServers_.end(), priority) == addressedServers_.end())
        report(Problem::invalidArguments(line, "dns"));
  }

  void checkClientConfig() const {
    const auto& items = config_.items;
    const auto& secrets = config_.secrets;
    auto has = [&](std::string_view name) { return OpenVPNConfig::hasDirective(name, items); };
    auto hasBlock = [&](Block kind) { return OpenVPNConfig::hasBlock(kind, items, secrets); };
    if (!has("client") && !(has("tls-client") && has("pull"))) throw Problem::notAClient();
    if (OpenVPNConfig::collectRemotes(items).empty()) throw Problem::noServer();
    if (!hasBlock(Block::ca) && !hasBlock(Block::peerFingerprint) && !has("peer-fingerprint")) throw Problem::noTrust();
    if (!hasBlock(Block::pkcs12)) {
      if (hasBlock(Block::cert) && !hasBlock(Block::key)) throw Problem::certificateWithoutKey();
      if (hasBlock(Block::key) && !hasBlock(Block::cert)) throw Problem::keyWithoutCertificate();
    }
    if (!hasBlock(Block::pkcs12) && !hasBlock(Block::cert) && !has("auth-user-pass"))
      throw Problem::noClientAuthentication();
  }

  std::vector<std::string_view> lines_;
  std::size_t cursor_ = 0;
  const OpenVPNConfig::LoadFile& loadFile_;
  OpenVPNConfig config_;
  std::map<int, int> dnsServers_;                  // priority -> first line
  std::vector<int> itemLines_;                     // the line of each item
  std::vector<std::vector<int>> connectionLines_;  // the lines inside each <connection> item
  std::map<Block, int> blockLines_;                // where each block was read; 0 for the secrets handed in
  std::vector<int> addressedServers_;
};

}  // namespace

OpenVPNConfig OpenVPNConfig::parse(std::string_view text, const Secrets& secrets, const LoadFile& loadFile) {
  if (text.size() > maximumSize) throw Problem::tooLarge();
  Parser parser(text, loadFile);
  for (const auto& [kind, value] : secrets) {
    if (!isSecret(kind) || normalizeBlock(kind, value.revealed()) != value.revealed())
      throw Problem::invalidBlock(0, std::string(rawValue(kind)));
  }
  return parser.run(secrets);
}

}  // namespace tovik
