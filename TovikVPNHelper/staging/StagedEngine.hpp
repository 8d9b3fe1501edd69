// What one staging run of the engines yields: the root-owned folder of one
// engine build, which holds the executables and resources the tunnel service
// starts ("Helpers/tovik-oc-bridge", "Resources/vpnc-script", ...), and the
// build's identifier. The engine stager names it EngineStager::StagedEngine.
#pragma once

#include <filesystem>
#include <string>

namespace tovik {

struct StagedEngine {
  std::filesystem::path root;
  // 16 lowercase hexadecimal digits.
  std::string buildID;

  friend bool operator==(const StagedEngine&, const StagedEngine&) = default;
};

}  // namespace tovik
