// The helper as tests and `make run` start it: the same start-up as
// libexec/TovikVPNHelper, under a temporary root given on the command line.
// Never installed; the helper itself reads no path from anywhere.
//
//   tovik-test-helper --test-root FOLDER [--test-bundle FOLDER] [--test-idle-check-ms N]
//
// --test-root: every fixed path lies under FOLDER (FOLDER/run/<label>/helper.sock,
// FOLDER/var/lib/<label>, ...). --test-bundle: the bundle whose share/Info.json
// and engines are used (default: the build tree this program is in).
// --test-idle-check-ms: the idle check's period (default 30000).
#include <cstdio>
#include <cstdlib>
#include <string>

#include "TovikVPNHelper/daemon/HelperStartup.hpp"

int main(int argc, char** argv) {
  tovik::HelperRun run = tovik::HelperRun::production();
  run.root.clear();
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string option = argv[i];
    const std::string value = argv[i + 1];
    if (option == "--test-root") {
      run.root = value;
    } else if (option == "--test-bundle") {
      run.bundle = value;
    } else if (option == "--test-idle-check-ms") {
      run.idleCheckInterval = std::chrono::milliseconds(std::strtoll(value.c_str(), nullptr, 10));
    } else {
      std::fprintf(stderr, "unknown option %s\n", option.c_str());
      return 64;
    }
  }
  if ((argc - 1) % 2 != 0 || run.root.empty() || !run.root.is_absolute() || run.root == "/") {
    std::fprintf(stderr, "usage: %s --test-root FOLDER [--test-bundle FOLDER] [--test-idle-check-ms N]\n", argv[0]);
    return 64;
  }
  return tovik::runHelper(run);
}
