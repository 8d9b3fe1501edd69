// The helper's side of the app–helper link: one HelperService for the
// helper's life (its identity, engine stager and tunnel service), and one
// HelperConnection per admitted connection, which answers the eight calls of
// TovikHelperXPCProtocol for the connection's caller and pushes its tunnel
// events back. The caller is the uid the kernel gave for the peer when it
// connected (SO_PEERCRED); no payload can name another.
//
// Every call but engine information becomes one job on the helper's
// executor that awaits the tunnel service; engine information stages and
// probes on a worker of its own, so no call ever blocks the executor that
// serves the other clients.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include <asio.hpp>

#include "TovikVPNHelper/service/TunnelService.hpp"
#include "TovikVPNHelper/staging/EngineStager.hpp"
#include "core/model/UUID.hpp"
#include "helper-protocol/HelperReplies.hpp"
#include "helper-protocol/TovikHelperXPCProtocol.hpp"
#include "platform/journal/SystemLogger.hpp"
#include "platform/link/HelperSocketExport.hpp"

namespace tovik {

class EngineInfoRuns;

class HelperService : public std::enable_shared_from_this<HelperService> {
 public:
  using Reply = TovikHelperXPCProtocol::Reply;
  // The bridge's version probe (BridgeRunner::version in the helper).
  using VersionProbe = std::function<BridgeHello(const std::string& bridge, std::chrono::duration<double> timeout)>;

  // The limit of the bridge's version probe.
  static constexpr std::chrono::seconds kVersionProbeTimeout{10};

  // `stager` and `tunnels` are both present or both absent (no engine
  // configuration).
  HelperService(asio::any_io_executor executor, HelperHello identity, std::shared_ptr<EngineStager> stager,
                std::shared_ptr<TunnelService> tunnels, std::shared_ptr<SystemLogger> logger, VersionProbe probe);
  ~HelperService();
  HelperService(const HelperService&) = delete;
  HelperService& operator=(const HelperService&) = delete;

  // What the socket export makes for each admitted connection and tells
  // when it ends: the connection's exported object, counted while it lives.
  std::shared_ptr<TovikHelperXPCProtocol> connectionOpened(const PeerCredentials& peer,
                                                           std::shared_ptr<TovikHelperClientXPCProtocol> remote);
  void connectionInvalidated(const std::shared_ptr<TovikHelperXPCProtocol>& exported);
  // Connections accepted and not yet ended (the idle check).
  std::int64_t connections() const noexcept { return connections_.load(); }

  const std::shared_ptr<TunnelService>& tunnels() const noexcept { return tunnels_; }
  const HelperHello& identity() const noexcept { return identity_; }

  // The calls, each answered exactly once through `reply` (from any thread).
  void hello(Reply reply);
  void engineInfo(Reply reply);
  // A user's start while their previous one is unanswered is refused with
  // "tunnel_busy".
  void startTunnel(std::string payload, uid_t caller, Reply reply);
  void stopTunnel(std::string payload, uid_t caller, Reply reply);
  void reconnectTunnel(std::string payload, uid_t caller, Reply reply);
  void answerChallenge(std::string payload, uid_t caller, Reply reply);
  void currentTunnel(uid_t caller, Reply reply);
  void subscribe(std::string payload, UUID subscriber, uid_t caller,
                 std::shared_ptr<TovikHelperClientXPCProtocol> remote, Reply reply);

 private:
  // Runs `work(tunnels)` as one job and answers a HelperResponse of its
  // value; at once "engine_not_configured" without a tunnel service.
  template <class T, class Work>
  void answer(Reply reply, Work work);
  HelperResponse<EngineInfo> stageAndProbe();

  asio::any_io_executor executor_;
  HelperHello identity_;
  std::shared_ptr<EngineStager> stager_;
  std::shared_ptr<TunnelService> tunnels_;
  std::shared_ptr<SystemLogger> logger_;
  VersionProbe probe_;
  std::atomic<std::int64_t> connections_{0};
  std::mutex startsMutex_;
  std::set<uid_t> starting_;  // users whose start is not answered yet
  std::unique_ptr<EngineInfoRuns> engineRuns_;
};

// The exported object of one connection.
class HelperConnection final : public TovikHelperXPCProtocol {
 public:
  HelperConnection(std::shared_ptr<HelperService> service, uid_t caller,
                   std::shared_ptr<TovikHelperClientXPCProtocol> remote)
      : subscriber_(UUID::random()), service_(std::move(service)), caller_(caller), remote_(std::move(remote)) {}

  const UUID& subscriber() const noexcept { return subscriber_; }
  uid_t caller() const noexcept { return caller_; }

  void helloWithReply(Reply reply) override { service_->hello(std::move(reply)); }
  void engineInfoWithReply(Reply reply) override { service_->engineInfo(std::move(reply)); }
  void startTunnel(std::string request, Reply reply) override {
    service_->startTunnel(std::move(request), caller_, std::move(reply));
  }
  void stopTunnel(std::string reference, Reply reply) override {
    service_->stopTunnel(std::move(reference), caller_, std::move(reply));
  }
  void reconnectTunnel(std::string reference, Reply reply) override {
    service_->reconnectTunnel(std::move(reference), caller_, std::move(reply));
  }
  void answerChallenge(std::string answer, Reply reply) override {
    service_->answerChallenge(std::move(answer), caller_, std::move(reply));
  }
  void currentTunnelWithReply(Reply reply) override { service_->currentTunnel(caller_, std::move(reply)); }
  void subscribe(std::string subscription, Reply reply) override {
    service_->subscribe(std::move(subscription), subscriber_, caller_, remote_, std::move(reply));
  }

 private:
  const UUID subscriber_;
  std::shared_ptr<HelperService> service_;
  const uid_t caller_;
  std::shared_ptr<TovikHelperClientXPCProtocol> remote_;
};

}  // namespace tovik
