// Turns libopenconnect's progress reports into "log" lines for the host:
// secrets masked, well-known messages coded, FortiGate heartbeats folded, and
// the session record fed with the last error, script failures and the
// gateway's refusal to resume a dropped session.
#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "oc-bridge/Session.hpp"

namespace tovik {

namespace {

// maskHeaders and maskCookieMentions compare against this text to leave a masked value alone.
// maskElements sees it as an element named "redacted", which is not a secret name, and copies it
// unchanged.
constexpr const char* kMask = "<redacted>";

// What forward() does with a matching message besides logging it: note a script failure, or note
// that the gateway will not resume a session.
enum class Kind { plain, scriptFailure, reconnectRefused };

// One row for a message recognised by its beginning. A null code logs the message without one, and
// a null protocol lets the row apply to every protocol.
struct KnownMessage {
  const char* prefix;
  const char* code;
  const char* level;  // none: from libopenconnect's level
  Kind kind;
  const char* protocol;
};

// The first matching row wins, so a longer prefix would have to stand before a shorter one that
// covers it. Prefixes are matched against text that has already been masked.
constexpr KnownMessage known_messages[] = {
    {"Script '", "script_failed", nullptr, Kind::scriptFailure, nullptr},
    {"Failed to spawn script '", "script_failed", nullptr, Kind::scriptFailure, nullptr},
    {"WARNING: Server asked us to submit HIP report", "hip_report_requested", "warning", Kind::plain, nullptr},
    {"No MTU received. Calculated ", "mtu_calculated", "info", Kind::plain, nullptr},
    {"Failed to connect DTLS tunnel; using HTTPS instead", "udp_unavailable", "warning", Kind::plain, nullptr},
    {"Failed to connect ESP tunnel; using HTTPS instead", "udp_unavailable", "warning", Kind::plain, nullptr},
    {"Unexpected 401 result from server", nullptr, "info", Kind::plain, "fortinet"},
    {"Server reports that reconnect-after-drop is not allowed", "reconnect_not_allowed", nullptr,
     Kind::reconnectRefused, nullptr},
};

// An error that begins this way is held back until the next report shows whether it belongs to a
// heartbeat; the two dump prefixes below decide that.
constexpr const char* kHeldPrefix = "Unexpected pre-PPP packet header for encap ";
constexpr const char* kFirstDump = "< 0000:  00 13 47 46 74 79 70 65  00 68 65 61 72 74 62 65";
constexpr const char* kSecondDump = "< 0010:  61 74 00 ";

bool startsWith(const std::string& text, const char* prefix) { return text.compare(0, strlen(prefix), prefix) == 0; }

bool endsWithIgnoringCase(const std::string& text, const char* suffix) {
  // The size check must come first, or the pointer for a text shorter than the suffix would lie
  // before its start.
  size_t n = strlen(suffix);
  return text.size() >= n && strcasecmp(text.c_str() + text.size() - n, suffix) == 0;
}

// Takes an unsigned char because isalnum is undefined for negative values, which bytes above 127
// have where char is signed.
bool isKeyCharacter(unsigned char c) { return isalnum(c) || c == '-' || c == '_'; }

// Every secret libopenconnect's protocols carry in a cookie whose name does
// not end in one of the secret words: AnyConnect (with its STRAP private
// key), Juniper/Pulse, F5, Array.
constexpr const char* kCookieNames[] = {"webvpn",   "openconnect_strapkey", "DSID", "DSPREAUTH", "MRHSession", "F5_ST",
                                        "ANsession"};
constexpr const char* kSecretWords[] = {"cookie", "passwd", "password", "passcode", "token", "secret"};

// The words match at the end of a name, so "authcookie" and "access_token" are secret but "tokens"
// is not. Cookie names must match in full. Case is ignored in both.
bool isSecretName(const std::string& name) {
  for (const char* word : kSecretWords) {
    if (endsWithIgnoringCase(name, word)) return true;
  }
  for (const char* cookie : kCookieNames) {
    if (strcasecmp(name.c_str(), cookie) == 0) return true;
  }
  return false;
}

// name=value pairs: query strings, form bodies and the first pair of a
// Cookie or Set-Cookie header.
std::string maskPairs(const std::string& line) {
  std::string out;
  out.reserve(line.size() + 16);
  size_t i = 0;
  while (i < line.size()) {
    char c = line[i];
    out += c;
    ++i;
    if (c != '=') continue;
    // Walks back from the "=" to find the name. In "user=a&passwd=b" the second "=" gives
    // "passwd", since "&" is not a key character, and the result is "user=a&passwd=<redacted>".
    size_t keyEnd = i - 1;
    size_t keyStart = keyEnd;
    while (keyStart > 0 && isKeyCharacter(static_cast<unsigned char>(line[keyStart - 1]))) --keyStart;
    std::string key = line.substr(keyStart, keyEnd - keyStart);
    bool secret = isSecretName(key);
    if (!secret && !key.empty()) {
      size_t before = keyStart;
      while (before > 0 && (line[before - 1] == ' ' || line[before - 1] == '\t')) --before;
      // Matches "Set-Cookie:" as well, which ends the same way. In "Cookie: sid=x; lang=en" the
      // value of sid is masked whatever its name; lang is preceded by "; " and is judged by its
      // name alone.
      secret = before >= 7 && strncasecmp(line.c_str() + before - 7, "cookie:", 7) == 0;
    }
    if (!secret) continue;
    size_t valueStart = i;
    size_t valueEnd;
    // The opening quote is copied here and the closing one by the next turn of the loop. Without a
    // closing quote the value runs to the end of the text.
    if (i < line.size() && (line[i] == '"' || line[i] == '\'')) {
      out += line[i];
      valueStart = i + 1;
      valueEnd = line.find(line[i], valueStart);
      if (valueEnd == std::string::npos) valueEnd = line.size();
    } else {
      // The explicit length is needed because the set contains a NUL, where a plain C string would
      // stop.
      valueEnd = line.find_first_of(std::string("\t\n\r \"&';\0", 10), valueStart);
      if (valueEnd == std::string::npos) valueEnd = line.size();
    }
    if (valueEnd > valueStart) out += kMask;
    // Continues behind the value, so an "=" inside it, such as base64 padding, is not taken for
    // another pair.
    i = valueEnd;
  }
  return out;
}

// "Authorization: Basic ..." and the other headers whose whole value is secret.
constexpr const char* kSecretHeaders[] = {
    "authorization:", "proxy-authorization:", "x-dtls-master-secret:", "x-dtls-session-id:", "x-dtls-app-id:"};

std::string maskHeaders(std::string line) {
  for (const char* header : kSecretHeaders) {
    size_t n = strlen(header);
    for (size_t at = 0; at + n <= line.size(); ++at) {
      // Accepts a header only at the start of a name. "authorization:" inside
      // "proxy-authorization:" is passed over here because a "-" precedes it, and the longer name
      // has its own entry.
      if (at > 0 && isKeyCharacter(static_cast<unsigned char>(line[at - 1]))) continue;
      if (strncasecmp(line.c_str() + at, header, n) != 0) continue;
      size_t value = at + n;
      while (value < line.size() && (line[value] == ' ' || line[value] == '\t')) ++value;
      // A debug report may hold a whole HTTP request: the value ends with its line.
      size_t end = line.find_first_of("\r\n", value);
      if (end == std::string::npos) end = line.size();
      if (end > value && line.compare(value, end - value, kMask) != 0) line.replace(value, end - value, kMask);
      // The search goes on from the value, so a report with several lines has each occurrence of
      // the header masked.
      at = value;
    }
  }
  return line;
}

// Cookies quoted in libopenconnect's own messages ("Invalid cookie 'X'",
// "Invalid cookie offered: X", "... DSPREAUTH cookie from TNCC: X").
std::string maskCookieMentions(const std::string& line) {
  std::string out;
  size_t i = 0;
  while (i < line.size()) {
    // Looks for the next "cookie" in any case and copies everything up to its end; only the text
    // right after the word is then examined. "Invalid cookie 'X'" becomes "Invalid cookie
    // '<redacted>'", the closing quote being copied later with the rest.
    size_t at = std::string::npos;
    for (size_t j = i; j + 6 <= line.size(); ++j) {
      if (strncasecmp(line.c_str() + j, "cookie", 6) == 0) {
        at = j;
        break;
      }
    }
    if (at == std::string::npos) break;
    size_t after = at + 6;
    out.append(line, i, after - i);
    i = after;
    static const char* const lead[] = {" offered: ", " from TNCC: ", ": ", " '", " \""};
    for (const char* l : lead) {
      size_t n = strlen(l);
      if (line.compare(after, n, l) != 0) continue;
      size_t value = after + n;
      size_t end;
      if (l[n - 1] == '\'' || l[n - 1] == '"') {
        end = line.find(l[n - 1], value);
        if (end == std::string::npos) end = line.size();
      } else {
        // An unquoted value ends at a space, a tab or a semicolon, so the words after it stay
        // readable.
        end = line.find_first_of(" \t;", value);
        if (end == std::string::npos) end = line.size();
        // "Cookie: name=value" is a header; its pair was handled above.
        if (line.find('=', value) < end) break;
      }
      if (end > value && line.compare(value, end - value, kMask) != 0) {
        out.append(line, after, n);
        out += kMask;
        i = end;
      }
      break;
    }
  }
  out.append(line, i, std::string::npos);
  return out;
}

// XML elements that carry a cookie or a password: <session-token>,
// <portal-userauthcookie>, <password>, <session-id>, ...
std::string maskElements(const std::string& line) {
  std::string out;
  size_t i = 0;
  for (;;) {
    size_t open = line.find('<', i);
    // The "<" of a closing tag, or one at the very end, is copied alone and the scan goes on
    // behind it.
    if (open == std::string::npos || open + 1 >= line.size() || line[open + 1] == '/') {
      if (open == std::string::npos) break;
      out.append(line, i, open + 1 - i);
      i = open + 1;
      continue;
    }
    size_t nameEnd = open + 1;
    while (nameEnd < line.size() && (isKeyCharacter(static_cast<unsigned char>(line[nameEnd])) || line[nameEnd] == ':'))
      ++nameEnd;
    // The name stops at the first character that cannot belong to it, so attributes are not part
    // of it. A namespace prefix does no harm, since "ns:password" still ends in a secret word.
    std::string name = line.substr(open + 1, nameEnd - open - 1);
    size_t close = line.find('>', nameEnd);
    if (close == std::string::npos) break;
    out.append(line, i, close + 1 - i);
    i = close + 1;
    // A tag that closes itself has no content to mask. "<password>abc</password>" becomes
    // "<password><redacted></password>".
    bool secret =
        !name.empty() && line[close - 1] != '/' && (isSecretName(name) || strcasecmp(name.c_str(), "session-id") == 0);
    if (!secret) continue;
    size_t end = line.find('<', i);
    if (end == std::string::npos) end = line.size();
    if (end > i) {
      out += kMask;
      i = end;
    }
  }
  out.append(line, i, std::string::npos);
  return out;
}

bool isPacketDump(const std::string& line) {
  // The length check covers the index 6 read at the end. The shape wanted is a direction mark, a
  // space, four hexadecimal digits and a colon.
  if (line.size() < 7 || (line[0] != '<' && line[0] != '>') || line[1] != ' ') return false;
  for (int k = 2; k < 6; ++k) {
    if (!isxdigit(static_cast<unsigned char>(line[k]))) return false;
  }
  return line[6] == ':';
}

const char* levelName(int level) {
  switch (level) {
    case 0:
      return "error";
    case 1:
      return "info";
    case 2:
      return "debug";
    default:
      return "trace";
  }
}

void forward(tovik_session* session, int level, const std::string& line) {
  const KnownMessage* row = nullptr;
  for (const KnownMessage& candidate : known_messages) {
    if (candidate.protocol != nullptr &&
        (session->protocolForMessages == nullptr || strcmp(candidate.protocol, session->protocolForMessages) != 0))
      continue;
    if (startsWith(line, candidate.prefix)) {
      row = &candidate;
      break;
    }
  }
  // Keeps the text that ConnectMode attaches to a failure. Packet dumps explain nothing, and a row
  // with its own level has been regraded, so neither may replace the last real error. Script
  // failures have no level of their own and are kept.
  if (level == 0 && (row == nullptr || row->level == nullptr) && !isPacketDump(line)) {
    session->lastEngineError = line;
    session->errorSinceAnswer = line;
  }
  if (row != nullptr) {
    if (row->kind == Kind::reconnectRefused) session->reconnectRefused = true;
    // The first failure during the script run is kept, as later messages may only follow from it.
    if (row->kind == Kind::scriptFailure && session->scriptRunning && !session->scriptFailure)
      session->scriptFailure = line;
  }
  tovik_write_log(session->channel, row != nullptr && row->level != nullptr ? row->level : levelName(level),
                  row != nullptr ? row->code : nullptr, line.c_str());
}

void heartbeat(tovik_session* session) {
  ++session->heartbeatCount;
  // Only the first heartbeat gets the full explanation, so that a steady stream of them does not
  // fill the host's log.
  if (session->heartbeatCount == 1) {
    tovik_write_log(session->channel, "info", "fortinet_heartbeat",
                    "The FortiGate sends DTLS heartbeats, which openconnect does not handle; they are skipped and "
                    "do not affect the tunnel");
  } else if (session->logLevel == 2) {
    tovik_write_log(session->channel, "debug", "fortinet_heartbeat", "FortiGate DTLS heartbeat skipped");
  }
}

}  // namespace

// The order matters: maskCookieMentions leaves "Cookie: name=value" alone, relying on maskPairs
// having dealt with it already.
std::string tovik_redacted(const std::string& line) {
  return maskElements(maskCookieMentions(maskHeaders(maskPairs(line))));
}

// Filters, formats, trims and masks each report before it is stored or sent. A possible heartbeat
// takes up to three reports: the held error, the first dump line and the second; if the first dump
// does not follow, the held error is sent after all.
void tovik_session_progress(void* context, int level, const char* format, ...) {
  auto* session = static_cast<tovik_session*>(context);
  if (level > session->logLevel) return;
  char buffer[4096];
  va_list arguments;
  va_start(arguments, format);
  // A report longer than 4095 characters is cut off, but it is still terminated, so strlen is well
  // defined.
  vsnprintf(buffer, sizeof buffer, format, arguments);
  va_end(arguments);
  size_t length = strlen(buffer);
  while (length > 0 && (buffer[length - 1] == '\r' || buffer[length - 1] == '\n')) --length;
  if (length == 0) return;
  std::string line;
  try {
    line = tovik_redacted(std::string(buffer, length));
  } catch (...) {
    return;  // out of memory: drop the report rather than risk an unmasked line
  }
  // The held line is settled before the new one is handled, which keeps the log in its original
  // order. The new line then goes through the remaining checks and may be held itself.
  if (session->heldLine) {
    std::string held = std::move(*session->heldLine);
    session->heldLine.reset();
    if (startsWith(line, kFirstDump)) {
      session->heartbeatPending = true;
      heartbeat(session);
      return;
    }
    // Only lines of level 0 are ever held, so that is the level to forward with.
    forward(session, 0, held);
  }
  if (session->heartbeatPending) {
    // Cleared by whatever report comes next, so the second dump line is dropped only when it
    // directly follows the first.
    session->heartbeatPending = false;
    if (startsWith(line, kSecondDump)) return;
  }
  if (level == 0 && startsWith(line, kHeldPrefix)) {
    session->heldLine = std::move(line);
    return;
  }
  forward(session, level, line);
}

}  // namespace tovik
