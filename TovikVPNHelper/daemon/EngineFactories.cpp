#include "TovikVPNHelper/daemon/EngineFactories.hpp"

#include "TovikVPNHelper/bridge/BridgeSupervisor.hpp"

namespace tovik {

namespace fs = std::filesystem;

namespace {

std::shared_ptr<TunnelProcess> notBuiltYet(const std::string& supervisor) {
  throw TunnelProcessError("the " + supervisor + " is not part of this helper yet");
}

}  // namespace

// Each supervisor is one marked line below: plugging one in replaces its
// notBuiltYet line with the supervisor built from the lambda's arguments and
// `context` (and adds its header here and its library to daemon/CMakeLists.txt).
void installEngineFactories(TunnelService::Environment& environment, const EngineContext& context) {
  environment.makeProcess = [context](const fs::path& bridge, ConnectStart start,
                                      SupervisorOutputHandler output) -> std::shared_ptr<TunnelProcess> {
    // BRIDGE SUPERVISOR
    return std::make_shared<BridgeSupervisor>(context.executor, bridge, std::move(start), std::move(output));
  };
  environment.makeIPsecProcess =
      [context]([[maybe_unused]] const fs::path& charon, [[maybe_unused]] const fs::path& configuration,
                [[maybe_unused]] IPsecStart start,
                [[maybe_unused]] SupervisorOutputHandler output) -> std::shared_ptr<TunnelProcess> {
    return notBuiltYet("IPsec supervisor");  // IPSEC SUPERVISOR
  };
  environment.makeOpenVPNProcess =
      [context]([[maybe_unused]] const fs::path& openvpn, [[maybe_unused]] const fs::path& dnsHook,
                [[maybe_unused]] OpenVPNStart start, [[maybe_unused]] LogLevel logLevel,
                [[maybe_unused]] SupervisorOutputHandler output) -> std::shared_ptr<TunnelProcess> {
    return notBuiltYet("OpenVPN supervisor");  // OPENVPN SUPERVISOR
  };
}

}  // namespace tovik
