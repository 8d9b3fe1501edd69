#include "TovikVPNHelper/daemon/NetworkPathWatcher.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>

#include "TovikVPNHelper/network/SystemNetwork.hpp"

namespace tovik {

std::shared_ptr<NetworkPathWatcher> NetworkPathWatcher::create(asio::any_io_executor executor, Changed changed,
                                                               std::chrono::milliseconds settleDelay) {
  return std::shared_ptr<NetworkPathWatcher>(
      new NetworkPathWatcher(std::move(executor), std::move(changed), settleDelay));
}

NetworkPathWatcher::NetworkPathWatcher(asio::any_io_executor executor, Changed changed,
                                       std::chrono::milliseconds settleDelay)
    : strand_(asio::make_strand(executor)),
      changed_(std::move(changed)),
      settleDelay_(settleDelay),
      notifications_(strand_, ::fcntl(watch_.notificationFD(), F_DUPFD_CLOEXEC, 0)),
      settleTimer_(strand_) {}

NetworkPathWatcher::~NetworkPathWatcher() = default;

void NetworkPathWatcher::start() {
  asio::co_spawn(
      strand_, [self = shared_from_this()] { return self->follow(); }, asio::detached);
}

void NetworkPathWatcher::stop() {
  asio::dispatch(strand_, [self = shared_from_this()] {
    self->stopped_ = true;
    asio::error_code ignored;
    self->notifications_.cancel(ignored);
    self->settleTimer_.cancel();
  });
}

std::string NetworkPathWatcher::signature(const std::vector<RtnetlinkWatch::Link>& links,
                                          const std::optional<std::string>& previousLead) {
  if (links.empty()) return "offline";
  std::vector<const RtnetlinkWatch::Link*> physical;
  for (const auto& link : links)
    if (!isTunnelInterface(link.name)) physical.push_back(&link);
  if (physical.empty()) return "none";
  const auto hasDefault = [](const auto& link) { return link.defaultRouteMetric.has_value(); };
  const bool physicalDefault =
      std::any_of(physical.begin(), physical.end(), [&](const auto* link) { return hasDefault(*link); });
  const bool tunnelDefault = std::any_of(links.begin(), links.end(), [&](const auto& link) {
    return isTunnelInterface(link.name) && hasDefault(link);
  });
  // The link that led and has lost its default route to a tunnel (or has no
  // default route left anywhere to lose it to) still carries the tunnel: a
  // second uplink's default route does not take the lead from it.
  const auto lead = std::find_if(physical.begin(), physical.end(),
                                 [&](const auto* link) { return previousLead && link->name == *previousLead; });
  if (lead != physical.end() && !hasDefault(**lead) && (!physicalDefault || tunnelDefault)) return *previousLead;
  return physical.front()->name;
}

asio::awaitable<void> NetworkPathWatcher::follow() {
  pathChanged();
  for (;;) {
    asio::error_code error;
    co_await notifications_.async_wait(asio::posix::descriptor_base::wait_read,
                                       asio::redirect_error(asio::use_awaitable, error));
    if (error || stopped_) co_return;
    if (watch_.drainNotifications()) pathChanged();
  }
}

void NetworkPathWatcher::pathChanged() {
  const auto links = watch_.usableLinks();
  // Only a path that differs from the last one seen is an update: netlink
  // also tells of changes (address lifetimes, other tables) that move
  // nothing here.
  std::string path;
  for (const auto& link : links)
    path += link.name + ":" + (link.defaultRouteMetric ? std::to_string(*link.defaultRouteMetric) : "-") + " ";
  if (lastPath_ && *lastPath_ == path) return;
  lastPath_ = path;

  const std::string next = signature(links, lead_);
  settleTimer_.expires_after(settleDelay_);
  settleTimer_.async_wait([weak = weak_from_this(), next](const asio::error_code& error) {
    auto self = weak.lock();
    if (error || !self || self->stopped_) return;
    self->settle(next);
  });
}

NetworkPathWatcher::Settled NetworkPathWatcher::settled() const {
  std::lock_guard lock(settledMutex_);
  return settled_;
}

void NetworkPathWatcher::settle(const std::string& next) {
  // Only a settled path leads: the steps a tunnel takes on its way up (the
  // uplink's default route gone before the tunnel's is there) never do.
  if (next != "offline" && next != "none") lead_ = next;
  std::optional<std::string> previous;
  {
    std::lock_guard lock(settledMutex_);
    previous = std::exchange(settled_.signature, next);
    ++settled_.count;
  }
  if (!previous) return;  // the first settled path since the start
  if (next != *previous && next != "offline") changed_("the network changed from " + *previous + " to " + next);
}

}  // namespace tovik
