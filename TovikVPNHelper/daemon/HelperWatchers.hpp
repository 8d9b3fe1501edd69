// The helper's three watchers, started in this order and kept for the
// helper's life: the network path (rtnetlink), sleep and wake, and the
// console user (both from logind on the system bus). Each notice becomes one
// job of its own in the tunnel service, which serialises them; no watcher
// ever waits for the service. Without a system bus the last two stay silent,
// and one line says so.
#pragma once

#include <memory>

#include <asio.hpp>

#include "TovikVPNHelper/daemon/NetworkPathWatcher.hpp"
#include "TovikVPNHelper/service/TunnelService.hpp"
#include "platform/journal/SystemLogger.hpp"
#include "platform/logind/LogindMonitor.hpp"
#include "platform/paths/Paths.hpp"

namespace tovik {

class HelperWatchers {
 public:
  // What a wake tells the tunnel service.
  static constexpr const char* kWokeReason = "the system woke from sleep";

  HelperWatchers(asio::any_io_executor executor, std::shared_ptr<TunnelService> tunnels, const Paths& paths,
                 std::shared_ptr<SystemLogger> logger);
  ~HelperWatchers();
  HelperWatchers(const HelperWatchers&) = delete;
  HelperWatchers& operator=(const HelperWatchers&) = delete;

 private:
  std::shared_ptr<NetworkPathWatcher> path_;
  std::unique_ptr<LogindMonitor> logind_;
};

}  // namespace tovik
