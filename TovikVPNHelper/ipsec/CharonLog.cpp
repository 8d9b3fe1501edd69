// charon's log prefix and the table of messages the supervisor acts on.
#include "TovikVPNHelper/ipsec/CharonLog.hpp"

#include <array>

#include "core/text/WholeMatch.hpp"

namespace tovik {

namespace {

using Code = ConnectionError::Code;
using Kind = CharonSignal::Kind;

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isUpper(char c) { return c >= 'A' && c <= 'Z'; }

bool startsWith(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

}  // namespace

std::string_view stripCharonPrefix(std::string_view line) {
  // A thread number, an upper-case group in brackets and a space, then
  // optionally a connection marker in angle brackets and a space.
  std::size_t at = 0;
  while (at < line.size() && isDigit(line[at])) ++at;
  if (at == 0 || at >= line.size() || line[at] != '[') return line;
  std::size_t group = ++at;
  while (at < line.size() && isUpper(line[at])) ++at;
  if (at == group || at + 1 >= line.size() || line[at] != ']' || line[at + 1] != ' ') return line;
  at += 2;
  if (at < line.size() && line[at] == '<') {
    std::size_t close = line.find('>', at + 1);
    if (close != std::string_view::npos && close + 1 < line.size() && line[close + 1] == ' ') at = close + 2;
  }
  return line.substr(at);
}

CharonSignal classifyCharonLog(std::string_view message) {
  static const WholeMatch xauthSucceeded(R"(XAuth authentication of '.*' \(myself\) successful)");
  static const WholeMatch xauthFailed(R"(XAuth authentication of '.*' \(myself\) failed)");
  static const WholeMatch resolveFailed(R"(unable to resolve .*, (initiate aborted|retrying in \d+s))");
  static const WholeMatch retransmits(R"(giving up after \d+ retransmits)");
  static constexpr std::array<std::string_view, 3> rejectedKey{
      "received INVALID_ID_INFORMATION error notify",
      "received AUTHENTICATION_FAILED error notify",
      "received INVALID_HASH_INFORMATION error notify",
  };
  static constexpr std::array<std::string_view, 3> noProposal{
      "no proposal found",
      "no matching proposal found",
      "received NO_PROPOSAL_CHOSEN error notify",
  };

  if (startsWith(message, "initiating Aggressive Mode IKE_SA ") || startsWith(message, "initiating Main Mode IKE_SA "))
    return CharonSignal::of(Kind::initiating);
  if (xauthSucceeded.matches(message)) return CharonSignal::of(Kind::xauthSucceeded);
  if (xauthFailed.matches(message)) return CharonSignal::failure(Code::authFailed);
  if (startsWith(message, "peer did not initiate expected exchange")) return CharonSignal::failure(Code::authTimeout);
  if (message == "calculated HASH does not match HASH payload") return CharonSignal::failure(Code::pskRejected);
  for (auto text : rejectedKey)
    if (message == text) return CharonSignal::failure(Code::pskRejected);
  for (auto text : noProposal)
    if (startsWith(message, text)) return CharonSignal::failure(Code::proposalMismatch);
  if (message == "unable to bind socket: Address already in use") return CharonSignal::failure(Code::ikePortBusy);
  if (resolveFailed.matches(message)) return CharonSignal::failure(Code::resolveFailed);
  if (retransmits.matches(message)) return CharonSignal::failure(Code::connectFailed);
  if (startsWith(message, "received DELETE for IKE_SA")) return CharonSignal::of(Kind::ikeSADeleted);
  if (message == "DPD check timed out, enforcing DPD action") return CharonSignal::of(Kind::dpdTimeout);
  if (startsWith(message, "reauthenticating IKE_SA ") || startsWith(message, "reinitiating IKE_SA "))
    return CharonSignal::of(Kind::reauthenticating);
  return CharonSignal::of(Kind::none);
}

}  // namespace tovik
