/*
 * Stores three lambdas in the tunnel service's environment, and each call of one builds a new
 * supervisor and returns it as a TunnelProcess. What changes from tunnel to tunnel comes in as
 * arguments, while the executor, run folders and helper version come from the context given at
 * installation.
 */
#include "TovikVPNHelper/daemon/EngineFactories.hpp"

#include "TovikVPNHelper/bridge/BridgeSupervisor.hpp"
#include "TovikVPNHelper/ipsec/IPsecSupervisor.hpp"
#include "TovikVPNHelper/openvpn/OpenVPNSupervisor.hpp"

namespace tovik {

namespace fs = std::filesystem;

// Each supervisor is one marked line below, built from the lambda's
// arguments and `context`.
void installEngineFactories(TunnelService::Environment& environment, const EngineContext& context) {
  // The lambda holds its own copy of the context, so the caller's EngineContext may go away once
  // installation is done.
  environment.makeProcess = [context](const fs::path& bridge, ConnectStart start,
                                      SupervisorOutputHandler output) -> std::shared_ptr<TunnelProcess> {
    return std::make_shared<BridgeSupervisor>(  // BRIDGE SUPERVISOR
        context.executor, bridge, std::move(start), std::move(output));
  };
  environment.makeIPsecProcess = [context](const fs::path& charon, const fs::path& configuration, IPsecStart start,
                                           SupervisorOutputHandler output) -> std::shared_ptr<TunnelProcess> {
    // The run folder is worked out from the context's paths at each call, not passed by the tunnel
    // service.
    return std::make_shared<IPsecSupervisor>(  // IPSEC SUPERVISOR
        context.executor, IPsecSupervisor::Settings{charon, configuration, context.paths.strongswanRunFolder()},
        std::move(start), std::move(output));
  };
  environment.makeOpenVPNProcess =
      [context](const fs::path& openvpn, const fs::path& dnsHook, OpenVPNStart start, LogLevel logLevel,
                SupervisorOutputHandler output) -> std::shared_ptr<TunnelProcess> {
    return std::make_shared<OpenVPNSupervisor>(context.executor, openvpn, dnsHook, std::move(start), context.helperVersion,
                                               logLevel, context.paths.openvpnRunFolder(),
                                               std::move(output));  // OPENVPN SUPERVISOR
  };
}

}  // namespace tovik
