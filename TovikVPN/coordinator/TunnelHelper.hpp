// How the connection coordinator reaches the root helper: the helper's
// pushed events and the losses of the link as streams, and the tunnel calls,
// each answered once on the main thread. HelperClientTunnelHelper is the
// application's one implementation, over the helper client; tests give a
// fake.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "helper-client/client/EventStream.hpp"
#include "helper-client/client/HelperClient.hpp"
#include "helper-protocol/TunnelEvent.hpp"
#include "helper-protocol/TunnelStartRequest.hpp"
#include "helper-protocol/TunnelStatus.hpp"
#include "platform/mainthread/MainTask.hpp"

namespace tovik {

class TunnelHelper {
 public:
  using Interruption = HelperClient::Interruption;

  virtual ~TunnelHelper() = default;

  // Every event the helper pushes to this application, in arrival order.
  virtual EventStream<TunnelEvent>& events() = 0;
  // One value each time the link to the helper is lost (only the newest
  // unread one is kept).
  virtual EventStream<Interruption>& interruptions() = 0;

  // Success: the helper accepted the request and owns the tunnel from now
  // on. A refusal fails with HelperFailure, a broken link with another
  // error.
  virtual void startTunnel(TunnelStartRequest request, Completion<TunnelStatus> done) = 0;
  virtual void stopTunnel(UUID sessionID, Completion<bool> done) = 0;
  virtual void answerChallenge(TunnelChallengeAnswer answer, Completion<bool> done) = 0;
  // The helper's tunnel, or none when it has none.
  virtual void currentTunnel(Completion<std::optional<TunnelStatus>> done) = 0;
  // Registers for the live events of the helper's tunnel and answers with
  // the buffered ones numbered after `after`, oldest first; with the
  // largest value it only registers.
  virtual void subscribe(std::int64_t after, Completion<std::vector<TunnelEvent>> done) = 0;
  // Asks the engine to reconnect the session. The coordinator itself never
  // calls it.
  virtual void reconnectTunnel(UUID sessionID, Completion<bool> done) = 0;
};

class HelperClientTunnelHelper final : public TunnelHelper {
 public:
  explicit HelperClientTunnelHelper(std::shared_ptr<HelperClient> client) : client_(std::move(client)) {}

  EventStream<TunnelEvent>& events() override { return client_->events(); }
  EventStream<Interruption>& interruptions() override { return client_->interruptions(); }

  void startTunnel(TunnelStartRequest request, Completion<TunnelStatus> done) override {
    client_->startTunnel(std::move(request), std::move(done));
  }
  void stopTunnel(UUID sessionID, Completion<bool> done) override { client_->stopTunnel(sessionID, std::move(done)); }
  void answerChallenge(TunnelChallengeAnswer answer, Completion<bool> done) override {
    client_->answerChallenge(std::move(answer), std::move(done));
  }
  void currentTunnel(Completion<std::optional<TunnelStatus>> done) override {
    client_->currentTunnel(std::move(done));
  }
  void subscribe(std::int64_t after, Completion<std::vector<TunnelEvent>> done) override {
    client_->subscribe(after, std::move(done));
  }
  void reconnectTunnel(UUID sessionID, Completion<bool> done) override {
    client_->reconnectTunnel(sessionID, std::move(done));
  }

 private:
  std::shared_ptr<HelperClient> client_;
};

}  // namespace tovik
