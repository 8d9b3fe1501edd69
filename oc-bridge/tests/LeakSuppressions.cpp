// Built into the bridge only in the sanitizer build: the helper starts the
// bridge with exactly its own fixed environment, so the LSAN_OPTIONS the
// bridge's tests give (tests/BridgeHost.hpp) never reach a bridge that the
// helper runs. This is the one entry of tests/lsan.supp, for those runs: the
// small buffers libopenconnect 9.01 loses while it sets up a CSTP connection.
extern "C" const char* __lsan_default_suppressions() { return "leak:libopenconnect.so\n"; }
