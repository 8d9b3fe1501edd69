// Follows the system's network path over rtnetlink and reports, two seconds
// after things have settled, that the physical network changed, with a
// sentence naming the old and the new interface.
//
// A path's signature is the interface traffic leaves through: "offline" when
// no link could carry any; otherwise the first usable link (those with a
// default route first, by metric) that is not a tunnel interface, or "none"
// when only tunnel interfaces are usable. Tunnel interfaces never count, so a
// tunnel that comes up, takes the default route or goes leaves the signature
// as it was; when the link that led the last settled path has lost its
// default route and no physical link kept one or a tunnel holds one (a full
// tunnel replaced it, also beside a second uplink with a default route of
// its own), that link keeps leading while it is usable, so that the
// reconnect a change causes can never cause another.
//
// Everything runs on the watcher's strand, and so does the callback.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <asio.hpp>

#include "platform/network/RtnetlinkWatch.hpp"

namespace tovik {

class NetworkPathWatcher : public std::enable_shared_from_this<NetworkPathWatcher> {
 public:
  using Changed = std::function<void(const std::string& reason)>;

  // How long a path must stay as it is before it counts.
  static constexpr std::chrono::milliseconds kSettleDelay{2000};

  // Opens the netlink sockets in the calling thread's network namespace;
  // starts nothing. Throws NetworkError when they cannot be opened.
  static std::shared_ptr<NetworkPathWatcher> create(asio::any_io_executor executor, Changed changed,
                                                    std::chrono::milliseconds settleDelay = kSettleDelay);
  ~NetworkPathWatcher();

  // Takes the first path (which settles without a report) and follows every
  // change after it. Any thread.
  void start();
  // Stops following; no callback comes after it returns on the strand.
  void stop();

  // What has settled so far: the last signature (none before the first) and
  // how many paths settled. Any thread.
  struct Settled {
    std::optional<std::string> signature;
    std::uint64_t count = 0;
  };
  Settled settled() const;

  // The signature of `links` (ordered as RtnetlinkWatch gives them), given
  // the interface that led the last settled path.
  static std::string signature(const std::vector<RtnetlinkWatch::Link>& links,
                               const std::optional<std::string>& previousLead);

 private:
  NetworkPathWatcher(asio::any_io_executor executor, Changed changed, std::chrono::milliseconds settleDelay);

  asio::awaitable<void> follow();
  void pathChanged();
  void settle(const std::string& signature);

  asio::strand<asio::any_io_executor> strand_;
  Changed changed_;
  std::chrono::milliseconds settleDelay_;
  RtnetlinkWatch watch_;
  asio::posix::stream_descriptor notifications_;
  asio::steady_timer settleTimer_;
  std::optional<std::string> lastPath_;  // the usable links as last seen, to tell a real update
  std::optional<std::string> lead_;      // the physical link that led the last settled path
  bool stopped_ = false;
  mutable std::mutex settledMutex_;
  Settled settled_;  // under settledMutex_
};

}  // namespace tovik
