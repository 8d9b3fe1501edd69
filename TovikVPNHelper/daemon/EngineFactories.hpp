// The engine factories of the tunnel service's environment: each builds the
// supervisor of one engine kind (the bridge, charon, openvpn) without
// spawning anything.
#pragma once

#include <string>

#include <asio.hpp>

#include "TovikVPNHelper/service/TunnelService.hpp"
#include "platform/paths/Paths.hpp"

namespace tovik {

struct EngineContext {
  // Runs the supervisors' strands; its io_context outlives every supervisor.
  asio::any_io_executor executor;
  Paths paths;
  // The helper's version (openvpn sends it to the server).
  std::string helperVersion;
};

// Fills makeProcess, makeIPsecProcess and makeOpenVPNProcess.
void installEngineFactories(TunnelService::Environment& environment, const EngineContext& context);

}  // namespace tovik
