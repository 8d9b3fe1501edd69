#include "TovikVPNHelper/daemon/EngineFactories.hpp"

#include "TovikVPNHelper/ipsec/IPsecSupervisor.hpp"
#include "TovikVPNHelper/openvpn/OpenVPNSupervisor.hpp"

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
  environment.makeProcess = [context](
                                [[maybe_unused]] const fs::path& bridge, [[maybe_unused]] ConnectStart start,
                                [[maybe_unused]] SupervisorOutputHandler output) -> std::shared_ptr<TunnelProcess> {
    return notBuiltYet("bridge supervisor");  // BRIDGE SUPERVISOR
  };
  environment.makeIPsecProcess = [context](const fs::path& charon, const fs::path& configuration, IPsecStart start,
                                           SupervisorOutputHandler output) -> std::shared_ptr<TunnelProcess> {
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
