// Ending the engine process that an earlier run of the helper left running
// (recovery after a crash). A process counts as that engine only while
// /proc/<pid>/exe is the very executable recorded when the engine started,
// and every signal goes through a pidfd of the process that was checked, so a
// process id that another program has taken since is never signalled.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include <asio.hpp>

#include "TovikVPNHelper/service/ServiceClock.hpp"
#include "TovikVPNHelper/service/StateFile.hpp"

namespace tovik {

// The limit the helper gives the orphan ending.
inline constexpr std::chrono::seconds kOrphanTimeout{10};

// Asks the recorded engine to stop (SIGTERM to charon and openvpn; the bridge
// ends by itself once its input pipe is gone), checks every 100 ms whether it
// is gone, and kills its process group when it outlives `timeout`. Returns a
// note on what it did, or none when the process is gone or runs something
// else. Never fails.
asio::awaitable<std::optional<std::string>> endOrphan(StateFile::Bridge bridge, std::chrono::milliseconds timeout,
                                                     std::shared_ptr<ServiceClock> clock);

// Whether the process behind `pidfd` (opened for `bridge.pid`) still runs and
// runs the recorded executable: /proc/<pid>/exe names the recorded file (its
// canonical path, or the path alone in files that lack it), also with
// " (deleted)" after it when an upgrade has replaced the file since, and is
// the recorded device and inode where they are known.
bool runsRecordedExecutable(int pidfd, const StateFile::Bridge& bridge);

}  // namespace tovik
