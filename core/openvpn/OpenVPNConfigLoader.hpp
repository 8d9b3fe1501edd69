// The file loader the importer is given for an imported configuration: it
// reads only regular files at or below the configuration's folder, never
// through a symbolic link, up to a size cap, each in one pass.
#pragma once

#include <cstddef>
#include <string>

#include "core/openvpn/OpenVPNConfig.hpp"

namespace tovik {

class OpenVPNConfigLoader {
 public:
  // Larger than any block the normaliser accepts, even as base64.
  static constexpr std::size_t maximumFileSize = OpenVPNConfig::maximumSize;

  // Paths are taken relative to `folder`; an absolute path, a ".." step, a
  // symbolic link at any step, or anything but a regular file (FIFO,
  // device, socket, directory) gives nothing, as does a file over the cap.
  static OpenVPNConfig::LoadFile forFolder(std::string folder, std::size_t maximumSize = maximumFileSize);
};

}  // namespace tovik
