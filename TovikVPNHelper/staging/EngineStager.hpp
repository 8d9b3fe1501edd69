// The helper's root-owned copy of the engines. The helper never runs an engine
// from the bundle: before every use it copies the engine executables and
// their two resource files into a fresh folder that only root can write,
// checks every copy (executables against their code requirement, resources
// against their pinned SHA-256), names the folder after a build identifier
// computed from what it checked, installs it in the engines folder and
// removes the other builds.
//
// Every path is opened one component at a time without following a symbolic
// link, and every check is made on the opened descriptor, so nothing can be
// swapped in between a check and the use of what was checked.
//
// One staging runs at a time. A build that a tunnel may still run from (the
// last one handed to a tunnel, and the one the crash-recovery file names) is
// never replaced or removed: a later staging that yields the same build
// returns that folder untouched, and pruning leaves it alone.
#pragma once

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "TovikVPNHelper/staging/StagedEngine.hpp"
#include "helper-protocol/CodeSigningRequirement.hpp"

namespace tovik {

class EngineStager {
 public:
  using StagedEngine = tovik::StagedEngine;

  class StagingError : public std::exception {
   public:
    enum class Kind { unsafeDirectory, cannotCopy, notARegularFile, signatureRejected, pinnedHashMismatch };

    static StagingError unsafeDirectory(std::string path);                 // "unsafe directory: <path>"
    static StagingError cannotCopy(std::string name, std::int32_t error);  // "cannot copy <name>: <system text>"
    static StagingError notARegularFile(std::string name);                 // "<name> is not a regular file"
    static StagingError signatureRejected(std::string name);               // "<name> is not signed as expected"
    static StagingError pinnedHashMismatch(std::string name);              // "<name> does not match its pinned hash"

    Kind kind() const noexcept { return kind_; }
    const std::string& subject() const noexcept { return subject_; }  // the path or name
    std::int32_t errorNumber() const noexcept { return error_; }      // cannotCopy
    const char* what() const noexcept override { return description_.c_str(); }

    friend bool operator==(const StagingError& a, const StagingError& b) {
      return a.kind_ == b.kind_ && a.subject_ == b.subject_ && a.error_ == b.error_;
    }

   private:
    StagingError(Kind kind, std::string subject, std::int32_t error, std::string description);
    Kind kind_;
    std::string subject_;
    std::int32_t error_;
    std::string description_;
  };

  struct Configuration {
    // The bundle, whose files are copied.
    std::filesystem::path source;
    // The engines folder, /var/lib/<label>/engines; each build is a folder in it.
    std::filesystem::path destination;
    // The code requirements of the four executables.
    std::string bridgeRequirement;
    std::string charonRequirement;
    std::string openvpnRequirement;
    std::string openvpnDNSRequirement;
    // The pinned digests of the two resources, 64 lowercase hexadecimal digits.
    std::string vpncScriptSHA256;
    std::string strongswanConfSHA256;
    // The one owner besides root that the engines folder and its parent may have.
    uid_t owner = 0;
    // The team and the recorded digests the executables are checked against.
    CodeSigningRequirement::Bundle bundle;
    // The executable an engine left by an earlier run of the helper may still
    // run from (the crash-recovery file's record); its build is kept.
    std::function<std::optional<std::filesystem::path>()> recordedEngine;
  };

  // One file of a build: where it is in the bundle, where in the build
  // folder, its mode there, and what it is checked against.
  struct StagedFile {
    std::string_view source;
    std::string_view staged;
    mode_t mode;
    enum class Check { code, pinnedHash } check;
    std::string Configuration::*expected;  // the requirement or the digest
  };
  static const std::array<StagedFile, 6> stagedFiles;

  explicit EngineStager(Configuration configuration) : configuration_(std::move(configuration)) {}

  const Configuration& configuration() const noexcept { return configuration_; }

  // A staging that hands nothing to a tunnel (engine information). Throws
  // StagingError.
  StagedEngine stage();
  // The staging of a tunnel start. The tunnel service stages only while no
  // tunnel runs, so the build of the previous tunnel may go now; the one
  // returned is kept until the next call. Throws StagingError.
  StagedEngine stageForTunnel();

  // A folder that is not a symbolic link, owned by root or `owner`, and
  // writable by neither group nor others, checked on its open descriptor;
  // else unsafeDirectory with `shown`.
  static void checkSafeDirectory(int folder, uid_t owner, const std::string& shown);

 private:
  StagedEngine stageLocked(const std::optional<std::string>& keep);
  std::optional<std::string> recordedBuild() const;

  Configuration configuration_;
  std::mutex mutex_;
  std::optional<std::string> tunnelBuild_;  // under mutex_
};

}  // namespace tovik
