// A test fixture around ocserv-lab.sh: an AnyConnect gateway (Debian's
// ocserv) in a network namespace of its own, reachable from a client
// namespace over one veth pair. One lab per process; the script names
// everything after the process id and tears it all down when the process
// ends, also when a test crashes.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <stdexcept>
#include <string>

namespace tovik::testing {

// Runs a shell command and returns its standard output and exit status.
inline std::pair<std::string, int> runCommand(const std::string& command) {
  std::string output;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return {"", -1};
  char buffer[4096];
  size_t got;
  while ((got = fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, got);
  int status = pclose(pipe);
  return {output, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

class OcservLab {
 public:
  OcservLab() : folder_("/tmp/tovik-lab-" + std::to_string(getpid())) {
    auto [output, status] = runCommand(script() + " up " + folder_ + " " + std::to_string(getpid()) + " 2>&1");
    if (status != 0) throw std::runtime_error("cannot build the ocserv lab: " + output);
    std::ifstream env(folder_ + "/lab.env");
    for (std::string line; std::getline(env, line);) {
      auto equals = line.find('=');
      if (equals != std::string::npos) values_[line.substr(0, equals)] = line.substr(equals + 1);
    }
  }
  ~OcservLab() { runCommand(script() + " down " + folder_ + " 2>&1"); }
  OcservLab(const OcservLab&) = delete;
  OcservLab& operator=(const OcservLab&) = delete;

  const std::string& clientNamespace() const { return values_.at("LAB_CLIENT_NS"); }
  const std::string& serverNamespace() const { return values_.at("LAB_SERVER_NS"); }
  const std::string& serverAddress() const { return values_.at("LAB_SERVER_ADDRESS"); }
  const std::string& serverURL() const { return values_.at("LAB_SERVER_URL"); }
  // The second gateway, whose first form asks for the group "Engineering" or "Sales" (label "Sales Team").
  const std::string& groupsURL() const { return values_.at("LAB_GROUPS_URL"); }
  const std::string& serverPin() const { return values_.at("LAB_SERVER_PIN"); }
  const std::string& user() const { return values_.at("LAB_USER"); }
  const std::string& password() const { return values_.at("LAB_PASSWORD"); }
  const std::string& folder() const { return folder_; }

  // Kills ocserv and its workers; the namespaces stay.
  void stopServer() { runCommand(script() + " stop-server " + folder_ + " 2>&1"); }
  // Starts ocserv again and waits until it listens.
  bool startServer() { return runCommand(script() + " start-server " + folder_ + " 2>&1").second == 0; }

  // A fake "gp" or "fortinet" gateway on the server's address, sharing the
  // lab's certificate, user and password; it lives as long as the lab.
  bool startFakeGateway(const std::string& kind, int port) {
    return runCommand(script() + " fake-gateway " + folder_ + " " + kind + " " + std::to_string(port) + " 2>&1")
               .second == 0;
  }

  // A command run inside one of the lab's namespaces.
  std::pair<std::string, int> inClient(const std::string& command) const {
    return runCommand("ip netns exec " + clientNamespace() + " " + command + " 2>&1");
  }
  std::pair<std::string, int> inServer(const std::string& command) const {
    return runCommand("ip netns exec " + serverNamespace() + " " + command + " 2>&1");
  }

 private:
  static std::string script() { return std::string(TOVIK_SOURCE_DIR) + "/tests/harness/ocserv-lab.sh"; }

  std::string folder_;
  std::map<std::string, std::string> values_;
};

}  // namespace tovik::testing
