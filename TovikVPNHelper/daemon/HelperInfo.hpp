// The helper's configuration keys: share/Info.json of its bundle (the
// helper's Info.plist). The file is believed only when root owns it and
// neither group nor others may write it; otherwise the helper has no keys.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "core/json/TovikJSON.hpp"
#include "helper-protocol/CodeSigningRequirement.hpp"

namespace tovik {

class HelperInfo {
 public:
  // The bundle of the running program: two folders above /proc/self/exe
  // (libexec/TovikVPNHelper).
  static std::filesystem::path bundleOfRunningProgram();

  // Reads <bundle>/share/Info.json, never following a symbolic link on the
  // way. A file that is missing, refused or malformed gives an empty
  // dictionary, and problem() says why.
  static HelperInfo load(const std::filesystem::path& bundle);

  // The key's value when it is a string; any other value counts as missing.
  std::optional<std::string> string(const std::string& key) const;

  const std::filesystem::path& bundle() const noexcept { return bundle_; }
  std::filesystem::path file() const { return bundle_ / "share" / "Info.json"; }
  const std::optional<std::string>& problem() const noexcept { return problem_; }
  // The team and the recorded digests, for the checks of the bundle's programs.
  CodeSigningRequirement::Bundle codeBundle() const;

 private:
  HelperInfo(std::filesystem::path bundle, Json dictionary, std::optional<std::string> problem)
      : bundle_(std::move(bundle)), dictionary_(std::move(dictionary)), problem_(std::move(problem)) {}

  std::filesystem::path bundle_;
  Json dictionary_;
  std::optional<std::string> problem_;
};

}  // namespace tovik
