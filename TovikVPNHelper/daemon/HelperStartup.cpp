/*
 * Builds the whole helper on the calling thread and then runs it there on a single io_context.
 * Settings read from the bundle pass through label and group checks first, since the folder paths,
 * the engine stager, the tunnel service and the socket all derive from them. The stager decides
 * whether a tunnel service exists, and that in turn decides whether watchers exist; without either
 * the helper still listens. A coroutine then waits for recovery, starts the server and polls for
 * idleness, and its completion stops the event loop and yields the exit status.
 */
#include "TovikVPNHelper/daemon/HelperStartup.hpp"

#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <asio.hpp>

#include "TovikVPNHelper/daemon/EngineFactories.hpp"
#include "TovikVPNHelper/daemon/HelperService.hpp"
#include "TovikVPNHelper/daemon/HelperWatchers.hpp"
#include "TovikVPNHelper/network/LinuxSystemNetwork.hpp"
#include "TovikVPNHelper/network/NetworkStateGuard.hpp"
#include "TovikVPNHelper/process/BridgeRunner.hpp"
#include "TovikVPNHelper/service/OrphanedEngine.hpp"
#include "TovikVPNHelper/service/StateFile.hpp"
#include "TovikVPNHelper/service/TunnelService.hpp"
#include "core/logging/LogFile.hpp"
#include "core/system/UserDatabase.hpp"
#include "platform/journal/SystemLogger.hpp"
#include "platform/link/HelperSocketExport.hpp"
#include "platform/link/HelperSocketServer.hpp"

namespace tovik {

namespace fs = std::filesystem;
using Level = SystemLogger::Level;

namespace {

// These four go to the tunnel service's LogFile. Mode 0640 lets the owner write, the group read
// and others do nothing, so the group decides who besides the owner can read the log.
constexpr std::int64_t kLogFileMaxBytes = 5'000'000;
constexpr int kLogFileKeep = 3;
constexpr mode_t kLogFileMode = 0640;
constexpr const char* kLogFileGroup = "adm";

// A label names the helper's folders (/run/<label>, /var/lib/<label>), so it
// must be one plain name.
bool usableLabel(const std::string& label) {
  // The cap of 200 stays below the 255 bytes Linux allows for one file name.
  if (label.empty() || label.size() > 200) return false;
  auto alnum = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); };
  // Requiring a letter or digit first rules out ".", ".." and names with a leading dash. With '/'
  // refused below as well, a label such as "../etc" cannot lead out of its parent folder.
  if (!alnum(label.front())) return false;
  for (char c : label)
    if (!alnum(c) && c != '.' && c != '-' && c != '_') return false;
  return true;
}

// Makes `folder` (and its parents) when missing; an existing one stays as it
// is, and whoever uses it checks it.
void makeFolder(const fs::path& folder, mode_t mode) {
  // The error is dropped because a parent that could not be made also makes the mkdir below fail,
  // and then nothing is changed.
  std::error_code ignored;
  fs::create_directories(folder.parent_path(), ignored);
  // mkdir filters its mode through the umask, so chmod sets the exact bits: under umask 077 a
  // request for 0755 would otherwise give 0700. It runs only when mkdir made the folder, which is
  // what leaves an existing one untouched.
  if (::mkdir(folder.c_str(), mode) == 0) ::chmod(folder.c_str(), mode);
}

// The socket systemd passed, when it passed exactly one listening Unix
// stream socket; -1 when it passed none.
int systemdSocket(SystemLogger& logger) {
  // The argument 1 removes systemd's variables from the environment, so that programs started
  // later do not take the sockets for theirs. Zero means none were passed and a negative result is
  // an error; both lead to the helper's own socket.
  const int count = sd_listen_fds(1);
  if (count <= 0) return -1;
  const int fd = SD_LISTEN_FDS_START;
  // The 1 after SOCK_STREAM demands a socket that is already listening, and the null path accepts
  // any address.
  if (count != 1 || sd_is_socket_unix(fd, SOCK_STREAM, 1, nullptr, 0) <= 0) {
    logger.log(Level::error, "systemd passed " + std::to_string(count) +
                                 " sockets, not one listening Unix stream socket; binding the helper's own");
    // Passed descriptors are consecutive from SD_LISTEN_FDS_START, which is 3, so a count of 2
    // closes 3 and 4. Otherwise they would stay open unused while the helper binds its own socket.
    for (int i = 0; i < count; ++i) ::close(SD_LISTEN_FDS_START + i);
    return -1;
  }
  return fd;
}

// Collects what the tunnel service needs from outside. Returns null without a stager, which keeps
// HelperService's rule that both are present or both absent.
std::shared_ptr<TunnelService> makeTunnelService(asio::io_context& io, const std::shared_ptr<EngineStager>& stager,
                                                 const Paths& paths, const std::string& version,
                                                 std::shared_ptr<NetworkGuard> network) {
  if (!stager) return nullptr;
  auto clock = ServiceClock::system();
  TunnelService::Environment environment;
  environment.stageEngine = [stager] { return stager->stageForTunnel(); };
  installEngineFactories(environment, EngineContext{io.get_executor(), paths, version});
  environment.network = std::move(network);
  environment.stateFile = StateFile(paths.tunnelStateFile());
  // The wait for an orphaned engine measures its timeout on the same clock the service itself gets
  // below.
  environment.waitForOrphan = [clock](StateFile::Bridge bridge) { return endOrphan(bridge, kOrphanTimeout, clock); };
  environment.logger = std::make_shared<JournalLogger>(paths.label, "tunnel");
  environment.logFile = std::make_shared<LogFile>(paths.helperLogFile(), kLogFileMaxBytes, kLogFileKeep, kLogFileMode,
                                                  std::string(kLogFileGroup));
  environment.clock = clock;
  return TunnelService::create(io.get_executor(), std::move(environment));
}

// The idle check: every `interval`, whether a tunnel runs or a client is
// connected; returns at the second check in a row that finds neither.
asio::awaitable<void> untilIdle(std::shared_ptr<HelperService> service, std::chrono::milliseconds interval) {
  // The timer uses the executor of the awaiting coroutine, so the check interleaves with the other
  // jobs instead of blocking them.
  asio::steady_timer timer(co_await asio::this_coro::executor);
  // Deadlines advance from the previous deadline, not from the end of a check, so time spent in
  // hasSession does not shift later ticks.
  auto next = std::chrono::steady_clock::now() + interval;
  std::int64_t idleTicks = 0;
  for (;;) {
    timer.expires_at(next);
    co_await timer.async_wait(asio::use_awaitable);
    next += interval;
    // Without a tunnel service the co_await is skipped and only the connections count.
    const bool session = service->tunnels() && co_await service->tunnels()->hasSession();
    if (session || service->connections() != 0) {
      idleTicks = 0;
      continue;
    }
    // With an interval of 30 s and nothing going on, the ticks at 30 s and 60 s end the wait at 60
    // s. A client seen at 60 s resets the count, and the earliest end becomes 120 s.
    if (++idleTicks == 2) co_return;
  }
}

}  // namespace

HelperHello makeHelperIdentity(const HelperInfo& info) {
  HelperHello hello{info.string("CFBundleShortVersionString").value_or("unknown"), "unknown", std::nullopt};
  try {
    // A throw leaves the "unknown" set above, so a failed hash never stops the start.
    hello.buildID = CodeSigningRequirement::cdhash();
  } catch (const std::exception&) {
  }
  return hello;
}

std::optional<EngineStager::Configuration> loadEngineConfiguration(const HelperInfo& info, const Paths& paths,
                                                                   SystemLogger& logger) {
  // Missing keys and requirements that cannot be built share this one log line and the empty
  // result.
  auto refuse = [&]() -> std::optional<EngineStager::Configuration> {
    logger.log(Level::error,
               "no engine configuration; was the bundle built with its engines (engines/ and their digests in "
               "share/Info.json)?");
    return std::nullopt;
  };
  const auto bridge = info.string("TovikBridgeIdentifier");
  const auto charon = info.string("TovikCharonIdentifier");
  const auto openvpn = info.string("TovikOpenVPNIdentifier");
  const auto openvpnDNS = info.string("TovikOpenVPNDNSIdentifier");
  const auto vpncScript = info.string("TovikVpncScriptSHA256");
  const auto strongswanConf = info.string("TovikStrongswanConfSHA256");
  // A SHA-256 digest in hexadecimal is 32 bytes at two characters each, hence 64. Only the length
  // is checked here, not the characters.
  if (!bridge || !charon || !openvpn || !openvpnDNS || !vpncScript || vpncScript->size() != 64 || !strongswanConf ||
      strongswanConf->size() != 64)
    return refuse();

  EngineStager::Configuration configuration;
  try {
    const auto bundle = info.codeBundle();
    // The four engine requirements differ only in the identifier; team and signing kind come from
    // the helper's own bundle. If one throws, the partly filled configuration is discarded.
    auto requirementFor = [&](const std::string& identifier) {
      return CodeSigningRequirement::requirement(identifier, CodeSigningRequirement::teamIdentifier(bundle),
                                                 CodeSigningRequirement::isDeveloperIDSigned());
    };
    configuration.bridgeRequirement = requirementFor(*bridge);
    configuration.charonRequirement = requirementFor(*charon);
    configuration.openvpnRequirement = requirementFor(*openvpn);
    configuration.openvpnDNSRequirement = requirementFor(*openvpnDNS);
    configuration.bundle = bundle;
  } catch (const std::exception&) {
    return refuse();
  }
  configuration.source = info.bundle();
  configuration.destination = paths.enginesFolder();
  configuration.vpncScriptSHA256 = *vpncScript;
  configuration.strongswanConfSHA256 = *strongswanConf;
  // Uid 0 is root.
  configuration.owner = 0;
  // Reads the state file anew on each call, so the answer follows what is recorded then, not at
  // start-up. Gives none when the file yields no contents or names no bridge.
  configuration.recordedEngine = [stateFile = StateFile(paths.tunnelStateFile())]() -> std::optional<fs::path> {
    auto contents = stateFile.read();
    if (!contents || !contents->bridge) return std::nullopt;
    return fs::path(contents->bridge->path);
  };
  return configuration;
}

// The order matters: settings are validated before any folder is made, and the server object
// exists before the loop runs, so a failure up to there returns its exit status without serving
// anyone.
int runHelper(const HelperRun& run) {
  // A peer that goes away mid-write is the transport's to notice.
  ::signal(SIGPIPE, SIG_IGN);

  const auto info = HelperInfo::load(run.bundle);
  const auto label = info.string("TovikHelperLabel");
  const auto application = info.string("TovikAppBundleIdentifier");
  if (!label || !usableLabel(*label) || !application) {
    // The label may be missing or unusable here, so the journal lines go out under a fixed name.
    JournalLogger startup("TovikVPNHelper", "startup");
    if (info.problem()) startup.log(Level::error, *info.problem());
    startup.log(Level::fault, "Info.plist lacks TovikHelperLabel or TovikAppBundleIdentifier");
    return kExitConfiguration;
  }
  auto logger = std::make_shared<JournalLogger>(*label, "xpc");
  const Paths paths = Paths::under(run.root, *label);

  // On this system the requirement a client must satisfy is its uid: root,
  // or a member of the client group. The requirement text is still built, so
  // that a bundle without a usable team is refused as the signed helper is.
  const std::string clientGroup = info.string("TovikHelperClientGroup").value_or(kDefaultClientGroup);
  std::string requirement;
  try {
    requirement =
        CodeSigningRequirement::requirement(*application, CodeSigningRequirement::teamIdentifier(info.codeBundle()),
                                            CodeSigningRequirement::isDeveloperIDSigned());
    // Thrown so that a missing group takes the same log line and exit status as a requirement that
    // cannot be built.
    if (!groupID(clientGroup)) throw std::runtime_error("there is no client group \"" + clientGroup + "\"");
  } catch (const std::exception& error) {
    logger->log(Level::fault, std::string("cannot build the client requirement: ") + error.what());
    return kExitConfiguration;
  }

  const HelperHello identity = makeHelperIdentity(info);
  makeFolder(paths.stateFolder(), 0755);
  makeFolder(paths.helperLogFolder(), 0755);

  // Before the io_context, so that it outlives whatever its handlers keep.
  LinuxSystemNetwork system(LinuxSystemNetwork::Settings::from(paths));
  // The hint 1 tells asio that a single thread runs the loop, which is the io.run() call below. A
  // handler that blocks therefore holds up everything else on this executor.
  asio::io_context io(1);
  std::shared_ptr<EngineStager> stager;
  // Without a configuration the stager and then the tunnel service stay null. The helper still
  // runs and answers tunnel calls with "engine_not_configured".
  if (auto configuration = loadEngineConfiguration(info, paths, *logger))
    stager = std::make_shared<EngineStager>(std::move(*configuration));
  auto tunnels =
      makeTunnelService(io, stager, paths, identity.helperVersion, std::make_shared<NetworkStateGuard>(system));
  auto service = std::make_shared<HelperService>(io.get_executor(), identity, stager, tunnels, logger,
                                                 [](const std::string& bridge, std::chrono::duration<double> timeout) {
                                                   return BridgeRunner::version(bridge, timeout);
                                                 });

  // SIGTERM ends the helper at once, also while it still starts: a running
  // tunnel and the state file stay for the next start's recovery.
  asio::signal_set terminate(io, SIGTERM);
  terminate.async_wait([logger](const asio::error_code& error, int) {
    if (error) return;
    logger->log(Level::notice, "helper stopping (SIGTERM)");
    // _Exit flushes no stdio buffers and runs no destructors, so pending output is written first
    // and no teardown touches the tunnel.
    std::fflush(nullptr);
    std::_Exit(0);
  });

  // Only with a tunnel service: without one there is nothing to tell.
  std::unique_ptr<HelperWatchers> watchers;
  if (tunnels) watchers = std::make_unique<HelperWatchers>(io.get_executor(), tunnels, paths, logger);

  HelperSocketServer::Options options;
  // A socket from systemd wins; the path is set and its folder made only when there is none.
  options.listeningFD = systemdSocket(*logger);
  if (options.listeningFD < 0) {
    options.socketPath = paths.helperSocket();
    makeFolder(paths.helperSocketFolder(), 0755);
  }
  options.clientGroup = clientGroup;
  options.logger = [logger](LogLevel level, const std::string& line) {
    // Levels other than error are all logged as notice.
    logger->log(level == LogLevel::error ? Level::error : Level::notice, line);
  };
  auto exported = std::make_shared<HelperSocketExport>(
      [service](const PeerCredentials& peer, std::shared_ptr<TovikHelperClientXPCProtocol> remote) {
        return service->connectionOpened(peer, std::move(remote));
      },
      [service](const std::shared_ptr<TovikHelperXPCProtocol>& object) { service->connectionInvalidated(object); });
  std::unique_ptr<HelperSocketServer> server;
  try {
    server = std::make_unique<HelperSocketServer>(io.get_executor(), options, exported);
  } catch (const std::exception& error) {
    logger->log(Level::fault, std::string("cannot listen for the application: ") + error.what());
    return kExitCannotListen;
  }

  // Clients may connect at once and wait in the socket's queue; the first is
  // served once the previous run's tunnel has been cleaned up.
  auto serve = [&]() -> asio::awaitable<void> {
    if (tunnels) co_await tunnels->awaitRecovery();
    server->start();
    logger->log(Level::notice, "helper " + identity.helperVersion + " (" + identity.buildID + ") listening as uid " +
                                   std::to_string(::geteuid()) + "; clients must satisfy: " + requirement +
                                   " (on this system: root or a member of " + clientGroup + ")");
    co_await untilIdle(service, run.idleCheckInterval);
    logger->log(Level::notice, "helper leaving: no app connected and no tunnel");
  };
  int status = 0;
  // The coroutine reaches `serve` and this function's locals by reference, so they must stay in
  // scope until io.run() returns.
  asio::co_spawn(io, serve(), [&](std::exception_ptr error) {
    if (error) {
      try {
        std::rethrow_exception(error);
      } catch (const std::exception& e) {
        logger->log(Level::fault, std::string("helper failed: ") + e.what());
      } catch (...) {
        logger->log(Level::fault, "helper failed");
      }
      status = kExitSoftware;
    }
    // Needed on success as well as failure: the pending SIGTERM wait alone would keep io.run()
    // from returning.
    io.stop();
  });
  io.run();

  server->stop();
  return status;
}

}  // namespace tovik
