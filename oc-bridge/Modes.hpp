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

// The prefix length at the end of libopenconnect's IPv6 netmask text
// ("fd00::1/64" gives 64); -1 when there is none or it is above 128.
int tovik_ipv6_prefix_length(const char* netmask);

}  // namespace tovik
