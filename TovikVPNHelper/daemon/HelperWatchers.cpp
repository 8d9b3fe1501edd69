/*
 * Turns system notices into jobs for the tunnel service. Each watcher callback only spawns a
 * coroutine on the executor and returns, and holds the service by shared pointer. The two sources
 * are set up independently, so one that fails is logged and the other still works.
 */
#include "TovikVPNHelper/daemon/HelperWatchers.hpp"

namespace tovik {

namespace {

// Runs one notice as a job of its own; its failure is the service's to log.
void spawn(const asio::any_io_executor& executor, asio::awaitable<void> job) {
  // The empty handler drops the exception, so a failed job does not disturb the executor's loop.
  asio::co_spawn(executor, std::move(job), [](std::exception_ptr) {});
}

}  // namespace

HelperWatchers::HelperWatchers(asio::any_io_executor executor, std::shared_ptr<TunnelService> tunnels,
                               const Paths& paths, std::shared_ptr<SystemLogger> logger) {
  try {
    path_ = NetworkPathWatcher::create(
        executor, [executor, tunnels](const std::string& reason) { spawn(executor, tunnels->networkChanged(reason)); });
    path_->start();
  } catch (const std::exception& error) {
    logger->log(SystemLogger::Level::error,
                std::string("cannot follow the network path; its changes go unnoticed: ") + error.what());
  }
  try {
    logind_ = std::make_unique<LogindMonitor>(
        "unix:path=" + paths.systemBusSocket().string(),
        LogindMonitor::Handlers{
            [executor, tunnels](bool sleeping) {
              // Falling asleep is ignored; only the wake is passed on, as a network change.
              if (!sleeping) spawn(executor, tunnels->networkChanged(kWokeReason));
            },
            [executor, tunnels](std::optional<uid_t> uid) { spawn(executor, tunnels->consoleUserChanged(uid)); }});
  } catch (const LogindError& error) {
    logger->log(SystemLogger::Level::notice,
                std::string(error.what()) + "; sleep, wake and console-user changes go unnoticed");
  }
}

HelperWatchers::~HelperWatchers() {
  // The watcher's own coroutine holds a shared pointer to it, so releasing path_ alone would not
  // end it.
  if (path_) path_->stop();
}

}  // namespace tovik
