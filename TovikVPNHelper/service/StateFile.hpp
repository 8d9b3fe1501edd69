// The helper's crash-recovery file, "tunnel.json": what a running tunnel
// would leave behind if the helper died (its identifier and owner, the network
// state before it, its last tunnel information and its engine process), so
// that the next start of the helper can end the engine and restore the
// network. The file exists exactly while the helper holds a tunnel.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "TovikVPNHelper/network/NetworkGuard.hpp"
#include "core/bridge/TunnelInfo.hpp"
#include "core/json/TovikJSON.hpp"
#include "core/model/Enums.hpp"
#include "core/model/UUID.hpp"

namespace tovik {

class StateFile {
 public:
  // The engine process of the tunnel.
  struct Bridge {
    std::int32_t pid = 0;
    // The executable as it was started, inside the staged engines folder.
    std::string path;
    EngineKind engine = EngineKind::openconnect;
    // Which file that executable was when the engine started: its path with
    // every link resolved and its device and inode numbers, so that recovery
    // signals only a process that runs this very file. Files written before
    // these keys existed lack them.
    std::optional<std::string> canonicalPath{};
    std::optional<std::uint64_t> device{};
    std::optional<std::uint64_t> inode{};

    // The record of an engine just started from `executable`; what cannot be
    // learnt of the file is left out.
    static Bridge started(std::int32_t pid, const std::filesystem::path& executable, EngineKind engine);

    friend bool operator==(const Bridge&, const Bridge&) = default;
  };

  struct Contents {
    UUID sessionID;
    std::uint32_t owner = 0;
    NetworkSnapshot snapshot;
    std::optional<TunnelInfo> tunnel{};
    std::optional<Bridge> bridge{};

    friend bool operator==(const Contents&, const Contents&) = default;
  };

  // How far a write has gone when it returns.
  enum class Flush {
    // The file and its name are on disk: the record outlives a power cut.
    disk,
    // In the page cache: every later read sees it, also a helper started
    // after this one crashed, but a power cut may lose it. For a record that
    // nothing needs after a restart, as long as nothing it would restore
    // outlives one.
    cache,
  };

  explicit StateFile(std::filesystem::path url) : url_(std::move(url)) {}

  // Replaces the file with `contents`: written to a new temporary file of
  // mode 0600 in the same folder (created with mode 0700 when missing),
  // flushed as far as `flush` says and renamed into place, so the file is
  // never seen half written or readable by others. Never fails: errors are
  // ignored.
  void write(const Contents& contents, Flush flush = Flush::disk) const;
  // Deletes the file; a missing file and every other error are ignored.
  void remove() const;
  // The contents, or none when the file cannot be read or does not decode.
  // Only a regular file that the helper's own user owns and that neither its
  // group nor others may write counts as readable: recovery signals processes
  // as root on what it says.
  std::optional<Contents> read() const;

  const std::filesystem::path& url() const noexcept { return url_; }

 private:
  std::filesystem::path url_;
};

void to_json(Json& j, const StateFile::Bridge& bridge);
void from_json(const Json& j, StateFile::Bridge& bridge);
void to_json(Json& j, const StateFile::Contents& contents);
void from_json(const Json& j, StateFile::Contents& contents);

}  // namespace tovik
