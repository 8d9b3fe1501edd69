/*
 * Words the problems found in an OpenVPN configuration and converts its separately held secrets to
 * and from JSON. A problem composes its sentence when it is constructed, from its kind, line and
 * payload. The secrets become one JSON object whose member names are the raw values of the block
 * kinds, and reading maps those names back.
 */
#include "core/OpenVPNConfig.hpp"

namespace tovik {

using Problem = OpenVPNConfig::Problem;

// description() reads the other three members, so description_ has to stay declared after them:
// members are initialised in declaration order.
Problem::Problem(Kind kind, int line, std::string payload)
    : kind_(kind), line_(line), payload_(std::move(payload)), description_(description()) {}

std::string Problem::description() const {
  const std::string n = std::to_string(line_);
  // What the payload holds depends on the kind: a block name, a directive, a file name or, for
  // syntax, the whole message.
  const std::string& p = payload_;
  switch (kind_) {
    case Kind::notUTF8: return "line " + n + " is not UTF-8";
    case Kind::syntax: return "line " + n + ": " + p;
    case Kind::lineTooLong: return "line " + n + " is longer than OpenVPN reads";
    case Kind::unclosedBlock: return "<" + p + "> on line " + n + " is never closed";
    case Kind::invalidBlock: return "<" + p + "> on line " + n + " does not hold what it must";
    case Kind::duplicateBlock: return "<" + p + "> appears again on line " + n;
    case Kind::nestedBlock: return "line " + n + " puts an inline file inside <connection>";
    case Kind::invalidArguments: return "the arguments of " + p + " on line " + n + " are not valid";
    case Kind::notInConnection: return p + " on line " + n + " cannot be inside <connection>";
    case Kind::missingFile: return "line " + n + " names " + p + ", which is not there";
    case Kind::fileOutsideFolder: return "line " + n + " names " + p + ", outside the configuration's folder";
    // The device check is about the tun driver of this system, not macOS's.
    case Kind::tap: return "line " + n + " asks for a TAP device, which Tovik VPN does not support";
    case Kind::staticKey: return "line " + n + " uses a static key instead of TLS";
    // From here on the problems concern the configuration as a whole, so the line number is left
    // out.
    case Kind::tooLarge:
      return "the configuration is larger than " + std::to_string(OpenVPNConfig::maximumSize / 1024) + " KiB";
    case Kind::notAClient: return "this is not a client configuration";
    case Kind::noServer: return "the configuration names no server";
    case Kind::noTrust: return "the configuration has no CA or fingerprint to check the server with";
    case Kind::certificateWithoutKey: return "the configuration has a client certificate but no key";
    case Kind::keyWithoutCertificate: return "the configuration has a client key but no certificate";
  }
  // Reached by a kind that has no case above, which then gets an empty description.
  return {};
}

void to_json(Json& j, const OpenVPNConfig::Secrets& secrets) {
  // Set first so that an empty map is written as {} and not as null.
  j = Json::object();
  for (const auto& [kind, value] : secrets) j[std::string(rawValue(kind))] = Json(value);
}

void from_json(const Json& j, OpenVPNConfig::Secrets& secrets) {
  js::expectObject(j);
  secrets.clear();
  for (auto it = j.begin(); it != j.end(); ++it) {
    auto kind = enumFromRaw<OpenVPNConfig::Block>(it.key());
    // An unknown block name fails the whole decode instead of being skipped.
    if (!kind)
      throw JSONError(JSONError::Kind::dataCorrupted,
                      "Cannot initialize Block from invalid String value " + it.key(), it.key());
    try {
      secrets.emplace(*kind, js::decode<SecretString>(it.value()));
    } catch (const JSONError& e) {
      // Passes on the member name, since the inner error arose while decoding the value alone.
      throw e.nested(it.key());
    }
  }
}

}  // namespace tovik
