// The lines of openvpn's management interface as the helper reads them, and
// the commands it writes back. Plain functions without state, safe on any
// thread; what the supervisor does with each line is ManagementDialogue's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/openvpn/OpenVPNConfig.hpp"

namespace tovik::OpenVPN {

// What openvpn asks for in a ">PASSWORD:Need" line.
struct Prompt {
  enum class Need { account, username, password };

  std::string type;  // the quoted name openvpn gives: "Auth", "Private Key", "HTTP Proxy"
  Need need = Need::account;
  std::optional<OpenVPNConfig::StaticChallenge> staticChallenge;

  friend bool operator==(const Prompt&, const Prompt&) = default;
};

// A CRV1 challenge the server sent in place of a plain refusal.
struct DynamicChallenge {
  bool echo = false;
  std::string state;     // the server's state identifier, never empty
  std::string username;  // to send back with the answer
  std::string text;      // the question

  friend bool operator==(const DynamicChallenge&, const DynamicChallenge&) = default;
};

// One management line.
struct Line {
  struct State {  // ">STATE:"
    std::string name;
    std::string description;
    friend bool operator==(const State&, const State&) = default;
  };
  struct VerificationFailed {  // ">PASSWORD:Verification Failed"
    std::string type;
    std::optional<std::string> reason;
    friend bool operator==(const VerificationFailed&, const VerificationFailed&) = default;
  };
  struct InfoMessage {  // ">INFOMSG:"
    std::string text;
    friend bool operator==(const InfoMessage&, const InfoMessage&) = default;
  };
  struct UpDown {  // ">UPDOWN:" UP or DOWN
    std::string text;
    friend bool operator==(const UpDown&, const UpDown&) = default;
  };
  struct Environment {  // ">UPDOWN:ENV,name=value"
    std::string name;
    std::string value;
    friend bool operator==(const Environment&, const Environment&) = default;
  };
  struct Notify {  // ">NOTIFY:"
    std::string text;
    friend bool operator==(const Notify&, const Notify&) = default;
  };
  struct Fatal {  // ">FATAL:"
    std::string text;
    friend bool operator==(const Fatal&, const Fatal&) = default;
  };
  struct Success {  // "SUCCESS:"
    std::string text;
    friend bool operator==(const Success&, const Success&) = default;
  };
  struct Error {  // "ERROR:"
    std::string text;
    friend bool operator==(const Error&, const Error&) = default;
  };
  struct Other {  // anything else, whole
    std::string line;
    friend bool operator==(const Other&, const Other&) = default;
  };
  // ">HOLD:Waiting for hold release:N": openvpn waits for "hold release";
  // N is how long it would have paused by itself before going on (its
  // connect-retry back-off), 0 when the line gives no number.
  struct Hold {
    std::int64_t pauseSeconds = 0;
    friend bool operator==(const Hold&, const Hold&) = default;
  };
  struct AuthToken {  // ">PASSWORD:Auth-Token:"; the token is not kept
    friend bool operator==(const AuthToken&, const AuthToken&) = default;
  };
  struct EnvironmentEnd {  // ">UPDOWN:ENV,END"
    friend bool operator==(const EnvironmentEnd&, const EnvironmentEnd&) = default;
  };

  std::variant<State, Prompt, VerificationFailed, InfoMessage, UpDown, Environment, Notify, Fatal, Success, Error,
               Other, Hold, AuthToken, EnvironmentEnd>
      value;

  friend bool operator==(const Line&, const Line&) = default;
};

// Never fails: a line of any other form is Other.
Line parseLine(std::string_view line);

// The payload of a ">PASSWORD:" line: AuthToken, VerificationFailed or a
// Prompt; nothing for any other form.
std::optional<Line> parsePasswordLine(std::string_view payload);

// "CRV1:flags:state:base64 user name:text"; nothing unless all four parts
// are there, the state is not empty and the user name is base64 of UTF-8.
std::optional<DynamicChallenge> parseDynamicChallenge(std::string_view text);

// "CR_TEXT:flags:text" of an ">INFOMSG:" line: the echo flag and the text.
std::optional<std::pair<bool, std::string>> parseCRText(std::string_view text);

// openvpn reads its management socket 256 bytes at a time into a line
// buffer of 1024 bytes; a read that overflows the buffer empties it and goes
// on, so a line before it in that read is lost and the rest of the long line
// is taken as a command of its own. A line of at most this many bytes, with
// its line feed, always fits with the read that ends it.
inline constexpr std::size_t managementLineLimit = 768;

// The command line to write, ending in a line feed: the command, then each
// argument in double quotes with backslash and double quote escaped.
// Nothing when an argument holds a carriage return, a line feed or a NUL, or
// when the line would be longer than managementLineLimit: openvpn ends a
// command at any of those characters and cuts a longer line into commands,
// so such a value (a user name the server chose, say) would add commands of
// its own.
std::optional<std::string> managementCommand(std::string_view command, const std::vector<std::string>& arguments);

// Whether a value may be written as a command argument.
bool isManagementArgument(std::string_view argument);

// A decimal whole number with an optional sign, as openvpn writes numbers in
// its lines and environment; nothing when it does not fit 64 bits.
std::optional<std::int64_t> decimalNumber(std::string_view text);

}  // namespace tovik::OpenVPN
