// What the running system says about itself: the kernel release, the
// distribution's release from os-release and the machine's model. Read from
// files anyone may read; a missing file or field is an empty text.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

namespace tovik {

struct OSInfo {
  std::string kernelRelease;  // "6.1.0-18-amd64", as uname reports it
  std::string prettyName;     // os-release PRETTY_NAME, "Debian GNU/Linux 12 (bookworm)"
  std::string versionID;      // os-release VERSION_ID, "12"
  std::string hardwareModel;  // the DMI product name, or the device tree's model

  // The running system.
  static OSInfo current();
  // The files below `root` (etc/os-release, usr/lib/os-release,
  // sys/devices/virtual/dmi/id/product_name, proc/device-tree/model) and
  // the given kernel release.
  static OSInfo read(const std::filesystem::path& root, std::string kernelRelease);

  // The release's major number: the leading digits of VERSION_ID, else of
  // the kernel release; 0 when neither starts with a digit.
  std::int64_t majorVersion() const;

  friend bool operator==(const OSInfo&, const OSInfo&) = default;
};

}  // namespace tovik
