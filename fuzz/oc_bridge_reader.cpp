// Feeds arbitrary bytes to the bridge's line reader as the host's input, and
// every chunk of them to the log forwarding as libopenconnect reports.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "oc-bridge/Channel.hpp"
#include "oc-bridge/Session.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Static, so one descriptor serves every run instead of a new one being opened for each input.
  static int devNull = open("/dev/null", O_WRONLY | O_CLOEXEC);
  int input = memfd_create("host-input", MFD_CLOEXEC);
  if (input < 0) return 0;
  // The write leaves the offset at the end; without the rewind the reader would meet end of input
  // at once.
  if (write(input, data, size) != static_cast<ssize_t>(size) || lseek(input, 0, SEEK_SET) != 0) {
    close(input);
    return 0;
  }
  tovik::tovik_io channel;
  channel.inputFd = input;
  channel.outputFd = devNull;
  for (;;) {
    const char* error = nullptr;
    cJSON* line = tovik::tovik_read(&channel, &error);
    // Only a null line without an error ends the loop. A null line with an error reads on, and
    // cJSON_Delete accepts the null.
    if (line == nullptr && error == nullptr) break;
    cJSON_Delete(line);
  }
  close(input);

  tovik::tovik_session session;
  tovik::tovik_session_init(&session, &channel, 2);
  std::string text(reinterpret_cast<const char*>(data), size);
  // The bound includes the size itself, so empty input still gives one empty report, and "a\n"
  // gives "a" and then "".
  for (size_t at = 0; at <= text.size();) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    std::string report = text.substr(at, end - at);
    // The length picks a level from 0 to 2, and "%s" keeps percent signs in the input from acting
    // as conversions.
    tovik::tovik_session_progress(&session, static_cast<int>(report.size() % 3), "%s", report.c_str());
    at = end + 1;
  }
  return 0;
}
