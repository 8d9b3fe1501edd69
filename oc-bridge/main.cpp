// tovik-oc-bridge: drives libopenconnect for a host process over JSON lines
// on standard input and output. Modes: auth, connect, version.
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "oc-bridge/Modes.hpp"

namespace tovik {

namespace {
tovik_io channel;
}  // namespace

int bridgeMain(int argc, char** argv) {
  if (tovik_io_init(&channel) != 0) {
    fprintf(stderr, "tovik-oc-bridge: cannot set up the protocol channel: %s\n", strerror(errno));
    return 71;
  }
  if (argc != 2) {
    fprintf(stderr, "usage: tovik-oc-bridge auth|connect|version\n");
    return 64;
  }
  const char* mode = argv[1];
  if (strcmp(mode, "version") == 0) return tovik_write(&channel, hello("version")) == 0 ? 0 : 74;
  if (strcmp(mode, "auth") != 0 && strcmp(mode, "connect") != 0) {
    fprintf(stderr, "tovik-oc-bridge: unknown mode %s\n", mode);
    return 64;
  }
  if (tovik_write(&channel, hello(mode)) != 0) return 74;

  const char* error = nullptr;
  cJSON* start = tovik_read(&channel, &error);
  if (start == nullptr) {
    if (error == nullptr) return 65;  // the host closed its end before saying anything
    tovik_write_error(&channel, nullptr, "invalid_input", error);
    return 65;
  }
  const char* startMode = nullptr;
  if (strcmp(tovik_type(start), "start") != 0 || !tovik_string_member(start, "mode", &startMode) ||
      startMode == nullptr || strcmp(startMode, mode) != 0) {
    cJSON_Delete(start);
    tovik_write_error(&channel, nullptr, "invalid_input", "expected a start message for this mode");
    return 65;
  }
  int status = strcmp(mode, "auth") == 0 ? tovik_run_auth(&channel, start) : tovik_run_connect(&channel, start);
  // The session keeps pointers into the start line; it goes only with the process.
  static cJSON* keptStart = start;
  (void)keptStart;
  return status;
}

}  // namespace tovik

int main(int argc, char** argv) { return tovik::bridgeMain(argc, argv); }
