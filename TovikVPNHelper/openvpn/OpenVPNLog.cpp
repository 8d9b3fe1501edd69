// The log line, its failure code and the failure weights.
#include "TovikVPNHelper/openvpn/OpenVPNLog.hpp"

#include <charconv>
#include <cstdint>
#include <initializer_list>

#include "core/text/WholeMatch.hpp"

namespace tovik::OpenVPN {

namespace {

using Code = ConnectionError::Code;

bool startsWithAny(std::string_view text, std::initializer_list<std::string_view> prefixes) {
  for (auto prefix : prefixes)
    if (text.substr(0, prefix.size()) == prefix) return true;
  return false;
}

bool containsAny(std::string_view text, std::initializer_list<std::string_view> parts) {
  for (auto part : parts)
    if (text.find(part) != std::string_view::npos) return true;
  return false;
}

// openvpn's message flags: its fatal and non-fatal error bits, its warning
// bit, and the verbosity bits of a message of level 4 or more.
constexpr std::uint32_t errorFlags = 0x30;
constexpr std::uint32_t warningFlag = 0x40;
constexpr std::uint32_t detailFlags = 0x0C;

}  // namespace

std::pair<LogLevel, std::string> parseLogLine(std::string_view line) {
  static const WholeMatch form(R"([0-9]+\.[0-9]{6} ([0-9a-f]{1,8}) (.*))");
  auto groups = form.match(line);
  if (!groups) return {LogLevel::info, std::string(line)};
  const std::string& hex = (*groups)[0];
  std::uint32_t flags = 0;
  auto [end, error] = std::from_chars(hex.data(), hex.data() + hex.size(), flags, 16);
  if (error != std::errc() || end != hex.data() + hex.size()) return {LogLevel::info, std::string(line)};
  std::string message = std::move((*groups)[1]);
  // openvpn logs each management command it takes and masks only the
  // passwords; the answer to a CR_TEXT challenge would stand in the clear.
  // It logs the answer again in the control message that carries it to the
  // server ("SENT CONTROL [common name]: 'CR_RESPONSE,answer' (status=1)").
  constexpr std::string_view crResponse = "MANAGEMENT: CMD 'cr-response";
  if (message.compare(0, crResponse.size(), crResponse) == 0) message = std::string(crResponse) + " [...]'";
  constexpr std::string_view sentControl = "SENT CONTROL [", crResponseMessage = "'CR_RESPONSE,";
  if (auto at = message.find(crResponseMessage);
      message.compare(0, sentControl.size(), sentControl) == 0 && at != std::string::npos)
    message = message.substr(0, at + crResponseMessage.size()) + "[...]'";
  // Said on every start with our own DNS hook, and on every signal.
  if (startsWithAny(message, {"NOTE: the current --script-security setting may allow this configuration to call "
                              "user-defined scripts",
                              "event_wait : Interrupted system call"}))
    return {LogLevel::debug, std::move(message)};
  if (flags & errorFlags) return {LogLevel::error, std::move(message)};
  if (flags & warningFlag) return {LogLevel::warning, std::move(message)};
  if (flags & detailFlags) return {LogLevel::debug, std::move(message)};
  return {LogLevel::info, std::move(message)};
}

std::optional<ConnectionError::Code> errorCode(std::string_view message) {
  if (startsWithAny(message, {"RESOLVE: Cannot resolve host address"})) return Code::resolveFailed;
  if (startsWithAny(message,
                    {"TCP: connect to ", "TLS Error: TLS key negotiation failed to occur within", "Server poll timeout"}))
    return Code::connectFailed;
  if (startsWithAny(message, {"VERIFY ERROR:", "VERIFY X509NAME ERROR:", "VERIFY KU ERROR", "VERIFY EKU ERROR"}))
    return Code::certRejected;
  if (containsAny(message, {"certificate hash verification failed"})) return Code::certRejected;
  // An openvpn 2.6 server refuses a client without a shared data cipher with
  // AUTH_FAILED and this reason; older servers let the client find out.
  if (containsAny(message, {"failed to negotiate cipher", "cipher negotiation failed"})) return Code::proposalMismatch;
  if (startsWithAny(message, {"TLS Error: incoming packet authentication failed",
                              "TLS Error: tls-crypt unwrapping failed", "OpenSSL: error:", "TLS error:"}))
    return Code::tlsFailed;
  if (startsWithAny(message, {"No reply from server to push requests"})) return Code::protocolError;
  if (startsWithAny(message, {"Cannot open TUN/TAP dev", "ERROR: Cannot open TUN/TAP dev",
                              "ERROR: Cannot ioctl TUNSETIFF", "Linux can't set mtu", "Linux can't add IP to interface",
                              "Linux can't add IPv6 to interface", "Linux can't bring"}))
    return Code::tunnelSetupFailed;
  // An option the server pushes and this openvpn does not know (Windows'
  // block-outside-dns) is left out by openvpn and changes nothing here.
  if (startsWithAny(message, {"Options error:"}) && !containsAny(message, {"[PUSH-OPTIONS]"}))
    return Code::invalidInput;
  return std::nullopt;
}

int failurePriority(ConnectionError::Code code) {
  switch (code) {
    case Code::serverTerminated:
      return 8;
    case Code::invalidInput:
      return 7;
    case Code::tunnelSetupFailed:
      return 6;
    case Code::protocolError:
      return 5;
    case Code::certRejected:
    case Code::proposalMismatch:
      return 4;
    case Code::tlsFailed:
      return 3;
    case Code::connectFailed:
      return 2;
    case Code::resolveFailed:
      return 1;
    default:
      return 0;
  }
}

}  // namespace tovik::OpenVPN
