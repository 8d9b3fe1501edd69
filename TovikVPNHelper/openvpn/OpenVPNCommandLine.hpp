// The fixed command line the helper starts openvpn 2.6 with.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "core/model/Enums.hpp"

namespace tovik::OpenVPN {

// The arguments after the executable's path: openvpn works in the folder of
// `management`, connects as a client to that management socket, waits for every hold
// release and password, runs `dnsHook` as its up and down script, and reads
// the configuration from standard input, last, so that the options before it
// are the defaults every <connection> block starts from. "Tovik VPN " +
// `version` is the client name the server sees.
std::vector<std::string> arguments(const std::filesystem::path& management, const std::filesystem::path& dnsHook,
                                   const std::string& version, LogLevel logLevel);

}  // namespace tovik::OpenVPN
