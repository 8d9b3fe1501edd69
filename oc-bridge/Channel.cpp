// The protocol channel, message builders and text checks of tovik-oc-bridge.
#include "oc-bridge/Channel.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include <openconnect.h>

namespace tovik {

namespace {

// write may take only part of the bytes: if 4096 of 10000 go out, the loop carries on with the
// remaining 5904. A call interrupted by a signal is repeated; another error gives false, possibly
// after part of the text has left.
bool writeAll(int fd, const char* bytes, size_t length) {
  while (length > 0) {
    ssize_t written = ::write(fd, bytes, length);
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes += written;
    length -= static_cast<size_t>(written);
  }
  return true;
}

// 0 at the end of input, 1 with a byte, -1 on a read error.
int readByte(tovik_io* io, unsigned char* byte) {
  // Reads again only when the buffered bytes are used up. Bytes after a line feed stay in io, so
  // the next tovik_read begins with them.
  if (io->readStart == io->readEnd) {
    ssize_t got;
    do {
      got = ::read(io->inputFd, io->readBuffer, sizeof io->readBuffer);
    } while (got < 0 && errno == EINTR);
    if (got <= 0) return got == 0 ? 0 : -1;
    io->readStart = 0;
    io->readEnd = static_cast<size_t>(got);
  }
  *byte = io->readBuffer[io->readStart++];
  return 1;
}

bool isBase64Character(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

// Expects a character that isBase64Character accepts; whatever is not a letter, a digit or + comes
// out as 63.
int base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  return c == '+' ? 62 : 63;
}

}  // namespace

// Moves the protocol to private descriptors, then points 0 at /dev/null and 1 at standard error.
// Library code that prints to standard output or reads standard input then cannot disturb the
// message stream.
int tovik_io_init(tovik_io* io) {
  // The 3 keeps the copy clear of the standard descriptors, and close-on-exec keeps it out of
  // programs started later.
  int input = fcntl(0, F_DUPFD_CLOEXEC, 3);
  if (input < 0) return -1;
  int output = fcntl(1, F_DUPFD_CLOEXEC, 3);
  if (output < 0) return -1;
  int devNull = open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (devNull < 0) return -1;
  // Has to follow both copies, since dup2 closes the old 0 and 1.
  if (dup2(devNull, 0) < 0 || dup2(2, 1) < 0) return -1;
  close(devNull);
  // Writing to a host that has gone now gives an error from write, which writeAll returns as
  // false, instead of ending the process.
  if (signal(SIGPIPE, SIG_IGN) == SIG_ERR) return -1;
  io->inputFd = input;
  io->outputFd = output;
  return 0;
}

// Sends one message as one line and takes ownership of object: it is freed on failure too, so a
// caller must not use or delete it afterwards.
int tovik_write(tovik_io* io, cJSON* object) {
  if (object == nullptr) return -1;
  char* text = cJSON_PrintUnformatted(object);
  cJSON_Delete(object);
  if (text == nullptr) return -1;
  size_t length = strlen(text);
  text[length] = '\n';  // the NUL becomes the line feed; the text is freed, never printed again
  bool ok;
  {
    // The text and its line feed go out under one lock, so messages from different threads cannot
    // mix within a line. Printing happens before it, which keeps the lock short.
    std::lock_guard<std::mutex> lock(io->writeLock);
    ok = writeAll(io->outputFd, text, length + 1);
  }
  free(text);
  return ok ? 0 : -1;
}

// Starts a message with version 1, the same version tovik_read demands, and its type. The caller
// owns it until tovik_write takes it.
cJSON* tovik_event(const char* type) {
  cJSON* object = cJSON_CreateObject();
  if (object == nullptr) return nullptr;
  if (cJSON_AddNumberToObject(object, "v", 1) == nullptr || !tovik_add_string(object, "type", type)) {
    cJSON_Delete(object);
    return nullptr;
  }
  return object;
}

int tovik_write_stage(tovik_io* io, const char* stage) {
  cJSON* object = tovik_event("stage");
  if (object == nullptr || !tovik_add_string(object, "stage", stage)) {
    // cJSON_Delete accepts null, so this one branch serves both a failed tovik_event and a failed
    // addition.
    cJSON_Delete(object);
    return -1;
  }
  return tovik_write(io, object);
}

int tovik_write_log(tovik_io* io, const char* level, const char* code, const char* message) {
  cJSON* object = tovik_event("log");
  if (object == nullptr || !tovik_add_string(object, "level", level) ||
      (code != nullptr && !tovik_add_string(object, "code", code)) || !tovik_add_string(object, "message", message)) {
    cJSON_Delete(object);
    return -1;
  }
  return tovik_write(io, object);
}

// A null stage is left out, as for errors that come before any stage has begun. A null code or
// message would be sent as empty text.
int tovik_write_error(tovik_io* io, const char* stage, const char* code, const char* message) {
  cJSON* object = tovik_event("error");
  if (object == nullptr || (stage != nullptr && !tovik_add_string(object, "stage", stage)) ||
      !tovik_add_string(object, "code", code) || !tovik_add_string(object, "message", message)) {
    cJSON_Delete(object);
    return -1;
  }
  return tovik_write(io, object);
}

// Returns 65 even if the message could not be written, so callers can return this call's value
// directly.
int tovik_refuse(tovik_io* io, const char* message) {
  tovik_write_error(io, nullptr, "invalid_input", message);
  return 65;
}

// cJSON copies bytes from 0x80 up as they are, so text from a server that is not valid UTF-8 would
// spoil the whole line; it is repaired first. Null becomes an empty string, so a caller that wants
// the member left out must test for null itself.
bool tovik_add_string(cJSON* object, const char* key, const char* text) {
  char* repaired = tovik_utf8_repaired(text == nullptr ? "" : text);
  if (repaired == nullptr) return false;
  bool added = cJSON_AddStringToObject(object, key, repaired) != nullptr;
  free(repaired);
  return added;
}

cJSON* hello(const char* mode) {
  cJSON* object = tovik_event("hello");
  if (object == nullptr) return nullptr;
  cJSON* protocols = cJSON_AddArrayToObject(object, "protocols");
  if (protocols == nullptr) {
    cJSON_Delete(object);
    return nullptr;
  }
  struct oc_vpn_proto* list = nullptr;
  // If the library gives no list, the message still goes out with an empty protocols array; only a
  // failed addition drops it.
  if (openconnect_get_supported_protocols(&list) >= 0 && list != nullptr) {
    bool ok = true;
    // The list ends with an entry whose name is null.
    for (struct oc_vpn_proto* p = list; ok && p->name != nullptr; ++p) {
      char* name = tovik_utf8_repaired(p->name);
      cJSON* item = name == nullptr ? nullptr : cJSON_CreateString(name);
      free(name);
      ok = item != nullptr && cJSON_AddItemToArray(protocols, item);
      if (!ok) cJSON_Delete(item);
    }
    openconnect_free_supported_protocols(list);
    if (!ok) {
      cJSON_Delete(object);
      return nullptr;
    }
  }
  if (!tovik_add_string(object, "mode", mode) || !tovik_add_string(object, "bridge_version", kBridgeVersion) ||
      !tovik_add_string(object, "engine_version", openconnect_get_version())) {
    cJSON_Delete(object);
    return nullptr;
  }
  return object;
}

// Returns the next message, which the caller must delete. Null with no error text means the input
// ended between lines; null with a text means it was refused. The texts are literals and must not
// be freed.
cJSON* tovik_read(tovik_io* io, const char** error) {
  *error = nullptr;
  // One byte beyond the limit, for the NUL that is set once the line is complete.
  char* line = static_cast<char*>(malloc(kMaxLineLength + 1));
  if (line == nullptr) {
    *error = "out of memory";
    return nullptr;
  }
  size_t length = 0;  // bytes of the line, stored or not
  bool sawNul = false;
  for (;;) {
    unsigned char byte;
    int got = readByte(io, &byte);
    if (got <= 0) {
      free(line);
      // A broken pipe reads the same as its end: the host is gone either way.
      if (length > 0) *error = "input ended in the middle of a line";
      return nullptr;
    }
    if (byte == '\n') break;
    // An overlong line is read to its end but not stored past the limit, so the next call starts
    // at a fresh line and not in the middle of this one.
    if (length < kMaxLineLength) line[length] = static_cast<char>(byte);
    // Noted here because a NUL inside the line would look like its end to the parser.
    if (byte == 0) sawNul = true;
    ++length;
  }
  if (length > kMaxLineLength) {
    free(line);
    *error = "line too long";
    return nullptr;
  }
  if (sawNul) {
    free(line);
    *error = "line contains a NUL byte";
    return nullptr;
  }
  line[length] = '\0';
  // cJSON only honours "nothing after the value" when the length it is given
  // counts the terminating NUL.
  cJSON* object = cJSON_ParseWithLengthOpts(line, length + 1, nullptr, 1);
  free(line);
  if (object == nullptr || !cJSON_IsObject(object)) {
    cJSON_Delete(object);
    *error = "malformed JSON";
    return nullptr;
  }
  cJSON* version = cJSON_GetObjectItemCaseSensitive(object, "v");
  // The value is compared as a number: 1 and 1.0 pass, while 1.5 and the text "1" are refused.
  if (!cJSON_IsNumber(version) || version->valuedouble != 1.0) {
    cJSON_Delete(object);
    *error = "unsupported protocol version";
    return nullptr;
  }
  if (tovik_type(object) == nullptr) {
    cJSON_Delete(object);
    *error = "message without a type";
    return nullptr;
  }
  return object;
}

const char* tovik_type(const cJSON* object) {
  const cJSON* type = cJSON_GetObjectItemCaseSensitive(object, "type");
  return cJSON_IsString(type) ? type->valuestring : nullptr;
}

// False means the member is there but is not a string, JSON null included. A missing one gives
// true and a null text, so the caller decides whether it is required. The text belongs to object
// and lives no longer than it.
bool tovik_string_member(const cJSON* object, const char* key, const char** text) {
  const cJSON* member = cJSON_GetObjectItemCaseSensitive(object, key);
  *text = nullptr;
  if (member == nullptr) return true;
  if (!cJSON_IsString(member)) return false;
  *text = member->valuestring;
  return true;
}

bool tovik_int_member(const cJSON* object, const char* key, long minimum, long maximum, long* value) {
  const cJSON* member = cJSON_GetObjectItemCaseSensitive(object, key);
  // A missing member leaves *value untouched, so the caller has to set its default beforehand.
  if (member == nullptr) return true;
  if (!cJSON_IsNumber(member)) return false;
  double number = member->valuedouble;
  // Negating the range test also refuses a NaN, for which both comparisons are false. It must come
  // before the cast, because converting a double that does not fit a long is undefined.
  if (!(number >= static_cast<double>(minimum) && number <= static_cast<double>(maximum))) return false;
  // 2.0 passes as 2; 2.5 floors to 2, differs and is refused.
  if (std::floor(number) != number) return false;
  *value = static_cast<long>(number);
  return true;
}

bool tovik_bool_member(const cJSON* object, const char* key, bool* flag) {
  const cJSON* member = cJSON_GetObjectItemCaseSensitive(object, key);
  // As in tovik_int_member, the caller's default stays when the member is missing.
  if (member == nullptr) return true;
  if (!cJSON_IsBool(member)) return false;
  *flag = cJSON_IsTrue(member);
  return true;
}

char* tovik_base64(const unsigned char* bytes, size_t length) {
  static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  // Four characters for each group of three bytes begun, plus the NUL: 4 bytes need (4 + 2) / 3 *
  // 4 + 1 = 9. The caller frees the text.
  char* text = static_cast<char*>(malloc((length + 2) / 3 * 4 + 1));
  if (text == nullptr) return nullptr;
  char* out = text;
  size_t i = 0;
  for (; i + 2 < length; i += 3) {
    // Three bytes form 24 bits, read as four groups of six: 77, 97, 110 give 19, 22, 5, 46, which
    // is TWFu.
    unsigned group = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
    *out++ = alphabet[(group >> 18) & 63];
    *out++ = alphabet[(group >> 12) & 63];
    *out++ = alphabet[(group >> 6) & 63];
    *out++ = alphabet[group & 63];
  }
  // One or two bytes are left. The missing bits stay zero and = fills the group up: 77 alone gives
  // TQ==, and 77, 97 give TWE=.
  if (i < length) {
    unsigned group = bytes[i] << 16;
    if (i + 1 < length) group |= bytes[i + 1] << 8;
    *out++ = alphabet[(group >> 18) & 63];
    *out++ = alphabet[(group >> 12) & 63];
    *out++ = i + 1 < length ? alphabet[(group >> 6) & 63] : '=';
    *out++ = '=';
  }
  *out = '\0';
  return text;
}

// Returns the length of the valid UTF-8 sequence that bytes begins with, or 0 when it is malformed
// or cut short by available. Repair and tovik_valid_text both rely on it to step through a text.
size_t tovik_utf8_sequence_length(const unsigned char* bytes, size_t available) {
  if (available == 0) return 0;
  unsigned char lead = bytes[0];
  size_t length;
  unsigned long codePoint;
  if (lead <= 0x7F) return 1;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    codePoint = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    codePoint = lead & 0x0F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    codePoint = lead & 0x07;
  } else {
    // A stray continuation byte, C0 or C1, which could only begin overlong ASCII, and F5 upwards
    // cannot start a sequence.
    return 0;
  }
  if (length > available) return 0;
  for (size_t i = 1; i < length; ++i) {
    if ((bytes[i] & 0xC0) != 0x80) return 0;
    // Each continuation byte adds six bits: E2 82 AC goes from 2 to 130 to 8364, which is U+20AC.
    codePoint = (codePoint << 6) | (bytes[i] & 0x3F);
  }
  // Refuses a code point that would fit in fewer bytes. Two-byte forms need no such test, as a
  // lead of C2 or more already gives at least 0x80.
  if (length == 3 && codePoint < 0x800) return 0;
  if (length == 4 && (codePoint < 0x10000 || codePoint > 0x10FFFF)) return 0;
  if (codePoint >= 0xD800 && codePoint <= 0xDFFF) return 0;
  return length;
}

char* tovik_utf8_repaired(const char* text) {
  size_t length = strlen(text);
  // The worst case is a text of nothing but invalid bytes, each replaced by the three bytes of
  // U+FFFD.
  char* repaired = static_cast<char*>(malloc(length * 3 + 1));
  if (repaired == nullptr) return nullptr;
  const unsigned char* in = reinterpret_cast<const unsigned char*>(text);
  char* out = repaired;
  size_t i = 0;
  while (i < length) {
    size_t sequence = tovik_utf8_sequence_length(in + i, length - i);
    if (sequence == 0) {
      memcpy(out, "\xEF\xBF\xBD", 3);
      out += 3;
      // Skips just the one bad byte, so valid text right after it is kept: E2 41 becomes U+FFFD
      // followed by A.
      ++i;
    } else {
      memcpy(out, in + i, sequence);
      out += sequence;
      i += sequence;
    }
  }
  *out = '\0';
  return repaired;
}

// The limit counts bytes, not characters. Null, empty text, control characters, DEL and invalid
// UTF-8 are refused whatever spacesAllowed says.
bool tovik_valid_text(const char* text, size_t maximumLength, bool spacesAllowed) {
  if (text == nullptr) return false;
  size_t length = strlen(text);
  if (length < 1 || length > maximumLength) return false;
  const unsigned char* bytes = reinterpret_cast<const unsigned char*>(text);
  for (size_t i = 0; i < length;) {
    if (bytes[i] < 0x20 || bytes[i] == 0x7F) return false;
    if (bytes[i] == ' ' && !spacesAllowed) return false;
    size_t sequence = tovik_utf8_sequence_length(bytes + i, length - i);
    if (sequence == 0) return false;
    i += sequence;
  }
  return true;
}

bool tovik_valid_pin(const char* text) {
  static const char prefix[] = "pin-sha256:";
  if (text == nullptr || strncmp(text, prefix, sizeof prefix - 1) != 0) return false;
  const char* digest = text + sizeof prefix - 1;
  // A SHA-256 digest has 32 bytes, which base64 writes as 43 characters and one =.
  if (strlen(digest) != 44) return false;
  for (int i = 0; i < 43; ++i) {
    if (!isBase64Character(digest[i])) return false;
  }
  // 43 characters hold 258 bits, two more than the digest, so the last one's low two bits must be
  // zero: A (0) and E (4) pass, B (1) does not. Each digest thus has one spelling, which matters
  // because validate_peer_cert compares pins as text.
  return digest[43] == '=' && (base64Value(digest[42]) & 3) == 0;
}

bool tovik_valid_https_url(const char* text) {
  if (text == nullptr) return false;
  size_t length = strlen(text);
  // Nine is the scheme's eight characters and at least one more.
  if (length < 9 || length > 2048 || strncmp(text, "https://", 8) != 0) return false;
  for (size_t i = 0; i < length; ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c <= 0x20 || c == 0x7F) return false;
  }
  return text[8] != '/';
}

bool tovik_valid_ip(const char* text) {
  if (text == nullptr) return false;
  // Sixteen bytes hold an IPv6 address, the larger of the two. Only the success of the parse
  // counts; the bytes are dropped.
  unsigned char address[16];
  return inet_pton(AF_INET, text, address) == 1 || inet_pton(AF_INET6, text, address) == 1;
}

bool tovik_valid_script_path(const char* text) {
  if (text == nullptr) return false;
  size_t length = strlen(text);
  if (length < 2 || length > 1024 || text[0] != '/') return false;
  for (size_t i = 0; i < length; ++i) {
    char c = text[i];
    bool allowed = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
                   c == '/' || c == '_';
    if (!allowed) return false;
  }
  // Refuses .. as a whole path component, here in the middle and below at the end. Because the
  // path starts with a slash, a leading .. is caught as well, while a name such as a..b passes.
  if (strstr(text, "/../") != nullptr) return false;
  return !(length >= 3 && strcmp(text + length - 3, "/..") == 0);
}

bool tovik_valid_cookie(const char* text) {
  if (text == nullptr) return false;
  size_t length = strlen(text);
  // A line break is refused because it could split the header or line that carries the cookie.
  return length >= 1 && length <= 8192 && strpbrk(text, "\r\n") == nullptr;
}

bool tovik_known_protocol(const char* text) {
  static const char* const names[] = {"gp", "anyconnect", "fortinet", "nc", "pulse", "f5", "array"};
  // Null is simply not known, which is what makes the protocol mandatory in tovik_run_auth.
  if (text == nullptr) return false;
  for (const char* name : names) {
    if (strcmp(text, name) == 0) return true;
  }
  return false;
}

bool tovik_known_os(const char* text) {
  static const char* const names[] = {"linux", "linux-64", "win", "mac-intel", "android", "apple-ios"};
  // Null is refused here, so a caller for whom the value is optional has to test for it first, as
  // tovik_run_auth does.
  if (text == nullptr) return false;
  for (const char* name : names) {
    if (strcmp(text, name) == 0) return true;
  }
  return false;
}

}  // namespace tovik
