// What the diagnostics archive collects about the system, one piece at a
// time: programs run as argv through the spawn layer (never a shell) with a
// time limit, small system files, the interface names, the command paths of
// the running processes (never their arguments), and the masks and filters
// applied to what they give. None of these fails: what cannot be collected
// is said in the text instead.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace tovik {

struct CommandLimits {
  // When the program is asked to end (SIGTERM to its process group) ...
  std::chrono::milliseconds terminateAfter{15'000};
  // ... and how much longer it may take before it is killed and its output
  // is no longer waited for.
  std::chrono::milliseconds killAfter{2'000};
};

struct CommandOutput {
  std::string text;  // standard output, as UTF-8 with invalid sequences replaced
  bool launched = false;
};

// Runs argv[0] (an absolute path) with the rest as its arguments, in the
// spawn layer's fixed environment, standard input on /dev/null, standard
// error discarded or merged into the output. A program that cannot be
// started gives "could not run <path>: <reason>".
CommandOutput runCommand(const std::vector<std::string>& argv, bool mergeErrors = false, CommandLimits limits = {});

// The whole of a small system file, or "could not read <path>: <reason>".
std::string readSystemFile(const std::filesystem::path& file);

// Every network interface's name, in the kernel's order.
std::vector<std::string> interfaceNames();

// The names that begin with a tunnel-like prefix ("tun", "ipsec", "ppp"), in
// their order, with white space and line breaks trimmed from both ends.
std::vector<std::string> tunnelInterfaces(const std::vector<std::string>& names);

// One line per process below `proc`: the path it was started as (its first
// argument; nothing after it is read), or its short name where it has none.
std::vector<std::string> processCommandPaths(const std::filesystem::path& proc = "/proc");

// The lines that name another VPN client's program, leaving out the helper's
// own engines (lines that begin with `enginesFolder`), without duplicates,
// sorted by their bytes.
std::vector<std::string> otherVPNClients(const std::vector<std::string>& lines, const std::string& enginesFolder);

// Six one- or two-digit hexadecimal groups joined by colons, standing alone
// (not inside a longer colon-separated value), each replaced by "<mac>".
std::string maskMACAddresses(std::string_view text);

// The proxy variables of an environment ("NAME=value" entries), one per
// line, with the password of any URL in them masked; "no proxy variables are
// set" when there are none.
std::string proxyVariables(const std::vector<std::string>& environment);

// Of nmcli's terse TYPE-first lines, those of VPN and WireGuard connections.
std::string vpnConnections(const CommandOutput& nmcli);

}  // namespace tovik
