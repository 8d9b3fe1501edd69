// The bridge's protocol channel: the private descriptors to the host, the
// locked line writer, the validating line reader, the common message builders,
// and the text checks and repairs that every line of the bridge goes through.
#pragma once

#include <cstddef>
#include <mutex>

#include <cjson/cJSON.h>

namespace tovik {

inline constexpr const char* kBridgeVersion = "0.4.0";
inline constexpr size_t kMaxLineLength = 65536;

// One per process. Only the protocol writer reaches the host's output pipe;
// descriptor 1 itself is pointed at standard error so that libopenconnect,
// the vpnc-script and any other child cannot corrupt the line stream.
struct tovik_io {
  int inputFd = -1;
  int outputFd = -1;
  // A small buffered reader over inputFd. Raw reads (not stdio) keep the
  // host-command thread from holding a stdio lock while it blocks.
  unsigned char readBuffer[4096];
  size_t readStart = 0;
  size_t readEnd = 0;
  std::mutex writeLock;
};

int tovik_io_init(tovik_io* io);

// Takes ownership of the object and frees it in every case.
int tovik_write(tovik_io* io, cJSON* object);
cJSON* tovik_event(const char* type);
int tovik_write_stage(tovik_io* io, const char* stage);
int tovik_write_log(tovik_io* io, const char* level, const char* code, const char* message);
int tovik_write_error(tovik_io* io, const char* stage, const char* code, const char* message);
// Refuses a start line: the "invalid_input" error line, and the status 65.
int tovik_refuse(tovik_io* io, const char* message);
bool tovik_add_string(cJSON* object, const char* key, const char* text);
cJSON* hello(const char* mode);

// Returns the object; or none with *error set to a fixed text; or none with
// *error left none at the end of the host's input.
cJSON* tovik_read(tovik_io* io, const char** error);
const char* tovik_type(const cJSON* object);
bool tovik_string_member(const cJSON* object, const char* key, const char** text);
bool tovik_int_member(const cJSON* object, const char* key, long minimum, long maximum, long* value);
bool tovik_bool_member(const cJSON* object, const char* key, bool* flag);

// A new malloc'd text; none when memory runs out.
char* tovik_base64(const unsigned char* bytes, size_t length);
size_t tovik_utf8_sequence_length(const unsigned char* bytes, size_t available);
// A new malloc'd copy with every ill-formed byte replaced by U+FFFD.
char* tovik_utf8_repaired(const char* text);

bool tovik_valid_text(const char* text, size_t maximumLength, bool spacesAllowed);
bool tovik_valid_pin(const char* text);
bool tovik_valid_https_url(const char* text);
bool tovik_valid_ip(const char* text);
bool tovik_valid_script_path(const char* text);
bool tovik_valid_cookie(const char* text);
bool tovik_known_protocol(const char* text);
bool tovik_known_os(const char* text);

}  // namespace tovik
