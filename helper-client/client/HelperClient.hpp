// The application's one client of the root helper: every helper call over
// the socket /run/<label>/helper.sock, opened on first use and again after
// every loss, with the helper's pushed tunnel events and every loss of the
// connection as streams. Requests run one at a time on the client's strand
// and wait for their replies off it, so several can be in flight on one
// connection; results come back on the main thread.
//
// A call that gets no reply within kHelperCallTimeout fails with
// HelperClientError timedOut, and the connection it used is dropped (the
// helper is alive but stuck, and a late reply would be refused anyway).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <asio.hpp>

#include "core/model/Enums.hpp"
#include "core/model/UUID.hpp"
#include "helper-client/client/EventStream.hpp"
#include "helper-protocol/CodeSigningRequirement.hpp"
#include "helper-protocol/HelperReplies.hpp"
#include "helper-protocol/TovikHelperXPCProtocol.hpp"
#include "helper-protocol/TunnelEvent.hpp"
#include "helper-protocol/TunnelStartRequest.hpp"
#include "helper-protocol/TunnelStatus.hpp"
#include "platform/link/HelperSocketClient.hpp"
#include "platform/mainthread/MainExecutor.hpp"
#include "platform/mainthread/MainTask.hpp"

namespace tovik {

// Long enough for the slowest honest call (engine information stages the
// engines and probes the bridge), short enough that a stuck helper is
// noticed while the user still waits.
inline constexpr std::chrono::seconds kHelperCallTimeout{30};

class HelperClientError : public std::runtime_error {
 public:
  enum class Kind {
    invalidLabel,  // the label cannot name the socket's folder
    timedOut,      // no reply within the call's time-out
  };
  HelperClientError(Kind kind, const std::string& what) : std::runtime_error(what), kind_(kind) {}
  Kind kind() const noexcept { return kind_; }

 private:
  Kind kind_;
};

class HelperClient : public std::enable_shared_from_this<HelperClient> {
 public:
  struct Interruption {
    friend bool operator==(const Interruption&, const Interruption&) = default;
  };
  using Logger = std::function<void(LogLevel, const std::string&)>;

  struct Options {
    // The socket is <runFolder>/<label>/helper.sock.
    std::filesystem::path runFolder = "/run";
    std::chrono::milliseconds callTimeout = kHelperCallTimeout;
    // Whose team the helper must belong to; none: the running program's bundle.
    std::optional<CodeSigningRequirement::Bundle> bundle;
    // Where unreadable events are reported ("helper" category); none: stderr.
    Logger logger;
  };

  // `machServiceName` is the helper's label, `helperIdentifier` the code
  // identifier demanded of it. Opens nothing yet.
  static std::shared_ptr<HelperClient> create(asio::any_io_executor io, MainExecutor& main, std::string machServiceName,
                                              std::string helperIdentifier, Options options);
  static std::shared_ptr<HelperClient> create(asio::any_io_executor io, MainExecutor& main, std::string machServiceName,
                                              std::string helperIdentifier) {
    return create(std::move(io), main, std::move(machServiceName), std::move(helperIdentifier), Options());
  }

  EventStream<TunnelEvent>& events() noexcept { return events_; }
  EventStream<Interruption>& interruptions() noexcept { return interruptions_; }

  void hello(Completion<HelperHello> done);
  void engineInfo(Completion<EngineInfo> done);
  void startTunnel(TunnelStartRequest request, Completion<TunnelStatus> done);
  void stopTunnel(UUID sessionID, Completion<bool> done);
  void reconnectTunnel(UUID sessionID, Completion<bool> done);
  void answerChallenge(TunnelChallengeAnswer answer, Completion<bool> done);
  void currentTunnel(Completion<std::optional<TunnelStatus>> done);
  void subscribe(std::int64_t after, Completion<std::vector<TunnelEvent>> done);

  // Drops the current connection, with one interruption; nothing without one.
  void invalidate();

  // Raised by one each time a connection is opened; 0 before the first.
  std::int64_t generation() const noexcept { return generation_.load(); }
  std::filesystem::path socketPath() const;

 private:
  HelperClient(asio::any_io_executor io, MainExecutor& main, std::string machServiceName, std::string helperIdentifier,
               Options options);

  template <class T>
  void submit(HelperCall call, std::optional<std::string> argument, Completion<T> done,
              std::function<T(const std::string&)> decode);
  asio::awaitable<std::string> exchange(HelperCall call, std::string payload);
  asio::awaitable<std::shared_ptr<HelperSocketClient>> connection();
  asio::awaitable<std::shared_ptr<HelperSocketClient>> open();
  void lost(std::int64_t generation);
  void drop();
  void receiveEvent(const std::string& payload);

  asio::strand<asio::any_io_executor> strand_;
  MainExecutor& main_;
  std::string machServiceName_;
  std::string helperIdentifier_;
  Options options_;
  EventStream<TunnelEvent> events_;
  EventStream<Interruption> interruptions_;

  // Touched only on the strand.
  std::shared_ptr<HelperSocketClient> connection_;
  // The connect in progress: requests that come meanwhile wait for it and
  // share its failure, as requests on one connection do.
  struct Opening {
    explicit Opening(const asio::strand<asio::any_io_executor>& strand)
        : wake(strand, asio::steady_timer::time_point::max()) {}
    asio::steady_timer wake;
    std::exception_ptr error;
    bool dropped = false;  // invalidated before it was open
  };
  std::shared_ptr<Opening> opening_;
  std::atomic<std::int64_t> generation_{0};
};

}  // namespace tovik
