// The bridge's two working modes, each run with the host's start line.
#pragma once

#include <cjson/cJSON.h>

#include "oc-bridge/Channel.hpp"
#include "oc-bridge/Session.hpp"

namespace tovik {

// libopenconnect appends its own version to this; it has no default of its own.
inline constexpr const char* kUserAgent = "Tovik VPN/0.4.0";

int tovik_run_auth(tovik_io* io, cJSON* start);
int tovik_run_connect(tovik_io* io, cJSON* start);

// The session record of this process. It is never freed, and keeping it here
// keeps it (and libopenconnect's session) reachable until exit.
tovik_session* tovik_new_session();

}  // namespace tovik
