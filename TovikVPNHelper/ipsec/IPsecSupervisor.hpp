// The engine process of a Fortinet IPsec tunnel (IKEv1, a pre-shared key,
// optionally XAuth): strongSwan's charon, run in its own process group and
// mount namespace and driven over its VICI socket. It loads the tunnel's
// secrets and connection, asks charon to initiate, follows charon's log lines
// and child-SA events, and reports them to the tunnel service in the bridge
// protocol's terms; charon never asks the user anything.
//
// Everything runs on the supervised process's strand: charon's lines, the
// control dialogue (a coroutine there), the child-SA events, stages,
// failures and the end. The state other threads touch (the stop request)
// sits behind one lock that is never held while an output is delivered.
#pragma once

#include <asio.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "TovikVPNHelper/ipsec/CharonLog.hpp"
#include "TovikVPNHelper/ipsec/CharonRouting.hpp"
#include "TovikVPNHelper/ipsec/StrongSwanMessages.hpp"
#include "TovikVPNHelper/ipsec/VICIConnection.hpp"
#include "TovikVPNHelper/process/SupervisedProcess.hpp"
#include "TovikVPNHelper/service/TunnelProcess.hpp"

namespace tovik {

class IPsecSupervisor final : public TunnelProcess {
 public:
  // start() refuses a run folder that is not a directory of the helper's own.
  class SetupError : public TunnelProcessError {
   public:
    static SetupError unsafeRunDirectory(std::string path);
    const std::string& path() const noexcept { return path_; }
    friend bool operator==(const SetupError& a, const SetupError& b) { return a.path_ == b.path_; }

   private:
    explicit SetupError(std::string path);
    std::string path_;
  };

  // A VICI command charon answered without success.
  class ControlError : public std::runtime_error {
   public:
    ControlError(std::string command, std::string reason);
    const std::string& command() const noexcept { return command_; }
    const std::string& reason() const noexcept { return reason_; }

   private:
    std::string command_;
    std::string reason_;
  };

  struct Settings {
    std::filesystem::path charon;         // the staged executable
    std::filesystem::path configuration;  // the staged strongswan.conf
    // The helper's strongSwan run folder (Paths::strongswanRunFolder()), which
    // charon sees at kCharonRunFolder.
    std::filesystem::path runDirectory;
    InterfaceLookup interfaceFor = interfaceName;
    // charon in a mount namespace of its own (see CharonNamespace.hpp). Off
    // only for stand-in engines, which have no compiled-in paths.
    bool ownMountNamespace = true;
    // What charon's end leaves to clean up (see CharonRouting.hpp).
    std::optional<std::uint32_t> routingTable = kCharonRoutingTable;
    // How long charon may take to open its control socket.
    std::chrono::milliseconds controlWait = std::chrono::seconds(10);
    SupervisedProcess::StopPlan stopPlan = SupervisedProcess::StopPlan::signals();
    std::chrono::milliseconds drain = std::chrono::seconds(2);
  };

  // Builds; spawns nothing. The executor's context must outlive this object.
  IPsecSupervisor(asio::any_io_executor executor, Settings settings, IPsecStart start, SupervisorOutputHandler output);
  // Leaves a running charon to crash recovery, as every supervisor does.
  ~IPsecSupervisor() override;
  IPsecSupervisor(const IPsecSupervisor&) = delete;
  IPsecSupervisor& operator=(const IPsecSupervisor&) = delete;

  std::optional<std::int32_t> pid() const override;
  // Prepares the run folder and spawns charon. Throws SetupError, or
  // BridgeRunner::RunError spawnFailed; nothing is reported then and nothing
  // runs.
  void start() override;
  // Acts on reconnect only: a connected tunnel ends, as signing in again
  // would ask the user again.
  void send(const BridgeInput& input) override;
  // SIGTERM at once, SIGKILL of the group after 10 seconds; from now on no
  // failure is reported and the stages stand still.
  void stop(std::function<void()> done) override;

 private:
  struct Fallback {
    std::optional<ConnectionError::Code> code;
    std::string message;
  };
  // What the control coroutine reaches the supervisor through; `owner` is
  // cleared, under the lock, before the supervisor goes.
  struct Link {
    std::mutex lock;
    IPsecSupervisor* owner = nullptr;
  };

  SupervisedProcess::Configuration configuration() const;
  SupervisedProcess::Handlers handlers();

  // On the strand, from here on.
  void announceStart();
  void outputLine(const JSONLinesFramer::Result& line);
  void handleCharonLine(const std::string& line);
  void handleEvent(const VICIConnection::Event& event);
  void advanceStage(ConnectionStage stage);
  void fail(ConnectionError::Code code, std::string message);
  void initiateFailed(std::string reason);
  void controlFailed(const std::string& text);
  void controlSocketDidNotOpen();
  void reconnectRequested();
  void processExited(std::int32_t status);
  std::vector<SupervisorOutput> finalOutputs(std::int32_t status);
  std::string readResolvConf() const;
  void deliver(BridgeEvent event);

  static asio::awaitable<void> runControl(std::shared_ptr<Link> link, std::filesystem::path socket,
                                          std::chrono::milliseconds wait, std::vector<VICIMessage> secrets,
                                          VICIMessage connection);
  static void listen(std::shared_ptr<Link> link, std::weak_ptr<VICIConnection> connection);
  // Runs `action` with the supervisor unless it has gone; false when it has.
  template <class F>
  static bool with(const std::shared_ptr<Link>& link, F&& action);

  const Settings settings_;
  const IPsecStart start_;
  const std::shared_ptr<Link> link_ = std::make_shared<Link>();

  mutable std::mutex lock_;
  // Behind lock_.
  ConnectionStage stage_ = ConnectionStage::resolve;
  bool failed_ = false;
  bool asked_ = false;
  std::optional<Fallback> fallback_;
  std::shared_ptr<VICIConnection> vici_;
  bool exited_ = false;

  // Confined to the strand.
  bool announced_ = false;
  // The gateway answered main mode's key exchange: giving up after that means
  // it could not read what our pre-shared key protects.
  bool keyExchangeAnswered_ = false;

  // Last, so that it stops every handler before the members above go.
  SupervisedProcess process_;
};

}  // namespace tovik
