#include "TovikVPNHelper/staging/EngineStager.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <set>
#include <vector>

#include "core/system/SHA256.hpp"
#include "core/system/UniqueFD.hpp"
#include "core/system/WriteAll.hpp"

namespace tovik {

namespace fs = std::filesystem;

using StagingError = EngineStager::StagingError;
using StagedFile = EngineStager::StagedFile;
using Configuration = EngineStager::Configuration;

StagingError::StagingError(Kind kind, std::string subject, std::int32_t error, std::string description)
    : kind_(kind), subject_(std::move(subject)), error_(error), description_(std::move(description)) {}

StagingError StagingError::unsafeDirectory(std::string path) {
  std::string description = "unsafe directory: " + path;
  return {Kind::unsafeDirectory, std::move(path), 0, std::move(description)};
}
StagingError StagingError::cannotCopy(std::string name, std::int32_t error) {
  std::string description = "cannot copy " + name + ": " + std::strerror(error);
  return {Kind::cannotCopy, std::move(name), error, std::move(description)};
}
StagingError StagingError::notARegularFile(std::string name) {
  std::string description = name + " is not a regular file";
  return {Kind::notARegularFile, std::move(name), 0, std::move(description)};
}
StagingError StagingError::signatureRejected(std::string name) {
  std::string description = name + " is not signed as expected";
  return {Kind::signatureRejected, std::move(name), 0, std::move(description)};
}
StagingError StagingError::pinnedHashMismatch(std::string name) {
  std::string description = name + " does not match its pinned hash";
  return {Kind::pinnedHashMismatch, std::move(name), 0, std::move(description)};
}

// Entries are copied, checked and hashed in this order; the tunnel service
// starts the engines from the staged paths.
const std::array<StagedFile, 6> EngineStager::stagedFiles{{
    {"libexec/tovik-oc-bridge", "Helpers/tovik-oc-bridge", 0755, StagedFile::Check::code,
     &Configuration::bridgeRequirement},
    {"engines/charon", "Helpers/charon", 0755, StagedFile::Check::code, &Configuration::charonRequirement},
    {"engines/openvpn", "Helpers/openvpn", 0755, StagedFile::Check::code, &Configuration::openvpnRequirement},
    {"libexec/tovik-ovpn-dns", "Helpers/tovik-ovpn-dns", 0755, StagedFile::Check::code,
     &Configuration::openvpnDNSRequirement},
    {"engines/vpnc-script", "Resources/vpnc-script", 0755, StagedFile::Check::pinnedHash,
     &Configuration::vpncScriptSHA256},
    {"share/strongswan.conf", "Resources/strongswan.conf", 0644, StagedFile::Check::pinnedHash,
     &Configuration::strongswanConfSHA256},
}};

namespace {

constexpr const char* kStagingPrefix = ".staging-";
// The folders of a build, made before anything is copied.
constexpr std::array<const char*, 2> kBuildFolders{"Helpers", "Resources"};

std::string lastComponent(std::string_view path) {
  auto slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// Opens `path` (absolute) one component at a time, never following a
// symbolic link; errno is kept on failure.
UniqueFD openFolderChain(const fs::path& path) {
  UniqueFD folder(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  for (const auto& part : path.relative_path()) {
    if (!folder) break;
    if (part.empty() || part == ".") continue;
    folder.reset(::openat(folder.get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  }
  return folder;
}

// Copies everything of `from` into `to`; errno on failure.
bool copyData(int from, int to) {
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(from, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    if (writeAll(to, std::string_view(buffer, static_cast<std::size_t>(n))) != static_cast<std::size_t>(n)) return false;
  }
}

// A staging folder name no other run uses: ".staging-" and six random
// letters or digits.
std::string stagingName() {
  static constexpr char alphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  unsigned char random[6] = {};
  if (::getrandom(random, sizeof random, 0) != sizeof random) throw StagingError::cannotCopy(".staging", errno);
  std::string name = kStagingPrefix;
  for (unsigned char r : random) name.push_back(alphabet[r % (sizeof alphabet - 1)]);
  return name;
}

// What one run works on: the engines folder, opened and checked, and the
// staging folder inside it until it is installed or removed.
class StagingRun {
 public:
  StagingRun(const Configuration& configuration) : configuration_(configuration) {}
  ~StagingRun() {
    if (!stagingName_.empty()) removeEntry(stagingName_);
  }

  void prepareDestination() {
    const fs::path parent = configuration_.destination.parent_path();
    UniqueFD parentFD = openFolderChain(parent);
    if (!parentFD) throw StagingError::unsafeDirectory(parent.string());
    EngineStager::checkSafeDirectory(parentFD.get(), configuration_.owner, parent.string());
    const std::string name = configuration_.destination.filename();
    if (::mkdirat(parentFD.get(), name.c_str(), 0755) != 0 && errno != EEXIST)
      throw StagingError::cannotCopy(configuration_.destination.string(), errno);
    destination_.reset(::openat(parentFD.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!destination_) throw StagingError::unsafeDirectory(configuration_.destination.string());
    EngineStager::checkSafeDirectory(destination_.get(), configuration_.owner, configuration_.destination.string());
  }

  void makeStagingDirectory() {
    for (int attempt = 0;; ++attempt) {
      std::string name = stagingName();
      if (::mkdirat(destination_.get(), name.c_str(), 0700) == 0) {
        stagingName_ = name;
        break;
      }
      if (errno != EEXIST || attempt > 100) throw StagingError::cannotCopy(".staging", errno);
    }
    staging_.reset(::openat(destination_.get(), stagingName_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!staging_ || ::fchmod(staging_.get(), 0755) != 0)
      throw StagingError::cannotCopy((configuration_.destination / stagingName_).string(), errno);
    for (const char* folder : kBuildFolders)
      if (::mkdirat(staging_.get(), folder, 0755) != 0 || ::fchmodat(staging_.get(), folder, 0755, 0) != 0)
        throw StagingError::cannotCopy(folder, errno);
  }

  void copy(const StagedFile& entry) {
    const std::string source(entry.source);
    UniqueFD from = openSource(source);
    struct stat info {};
    if (::fstat(from.get(), &info) != 0) throw StagingError::cannotCopy(source, errno);
    if (!S_ISREG(info.st_mode)) throw StagingError::notARegularFile(source);
    // What root runs must come from a file that only root could have put
    // there: the recorded digest proves the content, not who may change it.
    if (info.st_uid != 0 || (info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
      if (entry.check == StagedFile::Check::code) throw StagingError::signatureRejected(lastComponent(source));
      throw StagingError::cannotCopy(source, EPERM);
    }
    const fs::path staged(entry.staged);
    UniqueFD folder(
        ::openat(staging_.get(), staged.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!folder) throw StagingError::cannotCopy(std::string(entry.staged), errno);
    UniqueFD to(::openat(folder.get(), staged.filename().c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                         entry.mode));
    if (!to) throw StagingError::cannotCopy(std::string(entry.staged), errno);
    if (!copyData(from.get(), to.get()) || ::fchmod(to.get(), entry.mode) != 0)
      throw StagingError::cannotCopy(std::string(entry.staged), errno);
  }

  // The checks of the staged copies, and the build identifier they make.
  std::string verify() { return verifyFolder(stagingName_); }

  // Puts the staging folder in place as `buildID`. A folder already there
  // that holds the same build stays as it is (a tunnel or a version probe
  // may be running from it) and the new copy goes; one that does not is
  // replaced, unless a tunnel may run from it.
  void install(const std::string& buildID, bool inUse) {
    struct stat info {};
    if (::fstatat(destination_.get(), buildID.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0) {
      if (S_ISDIR(info.st_mode) && holdsBuild(buildID)) return;  // the staging folder goes with the run
      if (inUse) throw StagingError::cannotCopy(buildID, EBUSY);
      removeEntry(buildID);
    }
    if (::renameat(destination_.get(), stagingName_.c_str(), destination_.get(), buildID.c_str()) != 0)
      throw StagingError::cannotCopy(buildID, errno);
    stagingName_.clear();
  }

  // Removes every entry but the builds in `keep`; what cannot be listed or
  // removed stays.
  void prune(const std::set<std::string>& keep) {
    int listed = ::dup(destination_.get());
    if (listed < 0) return;
    DIR* folder = ::fdopendir(listed);
    if (folder == nullptr) {
      ::close(listed);
      return;
    }
    std::vector<std::string> names;
    while (dirent* entry = ::readdir(folder)) {
      std::string name = entry->d_name;
      if (name != "." && name != ".." && !keep.contains(name) && name != stagingName_) names.push_back(name);
    }
    ::closedir(folder);
    for (const auto& name : names) removeEntry(name);
  }

 private:
  // The checks of a build folder's files (copied with their modes and
  // owned by root), in the order of stagedFiles, and the identifier of the
  // build they make.
  std::string verifyFolder(const std::string& name) {
    const fs::path root = configuration_.destination / name;
    // The copies stand for the bundle's files: the same team and digests,
    // with the build folder as the place they must be in.
    CodeSigningRequirement::Bundle staged = configuration_.bundle;
    staged.root = root;
    std::string fed;
    for (const auto& entry : EngineStager::stagedFiles) {
      const fs::path path = root / entry.staged;
      const std::string& expected = configuration_.*entry.expected;
      const std::string name = lastComponent(entry.staged);
      std::string digest;
      if (entry.check == StagedFile::Check::code) {
        try {
          digest = CodeSigningRequirement::validate(path, expected, staged);
        } catch (const std::exception&) {
          throw StagingError::signatureRejected(name);
        }
      } else {
        try {
          digest = CodeSigningRequirement::cdhash(path);
        } catch (const std::exception&) {
          throw StagingError::cannotCopy(std::string(entry.staged), EIO);
        }
        if (digest != expected) throw StagingError::pinnedHashMismatch(name);
      }
      fed += digest;
    }
    return SHA256::hex(SHA256::of(fed)).substr(0, 16);
  }

  // Whether the build folder `name` holds exactly that build: its folders
  // and files as a staging leaves them, and their checks giving its name.
  bool holdsBuild(const std::string& name) {
    const fs::path root = configuration_.destination / name;
    struct stat info {};
    for (const char* folder : kBuildFolders)
      if (::lstat((root / folder).c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return false;
    for (const auto& entry : EngineStager::stagedFiles)
      if (::lstat((root / entry.staged).c_str(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != 0 ||
          (info.st_mode & 07777) != entry.mode)
        return false;
    try {
      return verifyFolder(name) == name;
    } catch (const StagingError&) {
      return false;
    }
  }

  UniqueFD openSource(const std::string& relative) {
    UniqueFD folder(::open(configuration_.source.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    const fs::path path(relative);
    for (const auto& part : path.parent_path()) {
      if (!folder) break;
      folder.reset(::openat(folder.get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    }
    if (!folder) throw StagingError::cannotCopy(relative, errno);
    // Non-blocking, so that a planted FIFO is refused instead of waited on.
    UniqueFD file(::openat(folder.get(), path.filename().c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!file) throw StagingError::cannotCopy(relative, errno);
    return file;
  }

  // Only root can write in the checked engines folder, so what is there is
  // the helper's own and can go by its path.
  void removeEntry(const std::string& name) {
    std::error_code ignored;
    fs::remove_all(configuration_.destination / name, ignored);
  }

  const Configuration& configuration_;
  UniqueFD destination_;
  UniqueFD staging_;
  std::string stagingName_;
};

}  // namespace

void EngineStager::checkSafeDirectory(int folder, uid_t owner, const std::string& shown) {
  struct stat info {};
  if (::fstat(folder, &info) != 0 || !S_ISDIR(info.st_mode) || (info.st_uid != 0 && info.st_uid != owner) ||
      (info.st_mode & (S_IWGRP | S_IWOTH)) != 0)
    throw StagingError::unsafeDirectory(shown);
}

EngineStager::StagedEngine EngineStager::stage() {
  std::lock_guard lock(mutex_);
  return stageLocked(tunnelBuild_);
}

EngineStager::StagedEngine EngineStager::stageForTunnel() {
  std::lock_guard lock(mutex_);
  tunnelBuild_.reset();
  auto staged = stageLocked(std::nullopt);
  tunnelBuild_ = staged.buildID;
  return staged;
}

EngineStager::StagedEngine EngineStager::stageLocked(const std::optional<std::string>& keep) {
  std::set<std::string> inUse;
  if (keep) inUse.insert(*keep);
  if (auto recorded = recordedBuild()) inUse.insert(*recorded);

  StagingRun run(configuration_);
  run.prepareDestination();
  run.makeStagingDirectory();
  for (const auto& entry : stagedFiles) run.copy(entry);
  const std::string buildID = run.verify();
  run.install(buildID, inUse.contains(buildID));
  inUse.insert(buildID);
  run.prune(inUse);
  return StagedEngine{configuration_.destination / buildID, buildID};
}

std::optional<std::string> EngineStager::recordedBuild() const {
  if (!configuration_.recordedEngine) return std::nullopt;
  auto executable = configuration_.recordedEngine();
  if (!executable) return std::nullopt;
  const fs::path relative = executable->lexically_normal().lexically_relative(configuration_.destination);
  if (relative.empty() || *relative.begin() == ".." || *relative.begin() == ".") return std::nullopt;
  return relative.begin()->string();
}

}  // namespace tovik
