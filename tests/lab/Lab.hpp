// A test lab: network namespaces joined by veth pairs, each optionally with a resolv.conf of its own, and the
// programs that run in them, all in one temporary folder. A guardian process started before the first change
// knows everything the lab makes and removes it when the test process dies in any way; on the normal path the
// Lab removes it itself when it goes. The host is never changed: no route, link, mount or file outside the
// lab's folder, /run/netns/<lab namespace> and /etc/netns/<lab namespace>/.
//
//   tovik::lab::Lab lab;                                   // skip first when Lab::unavailableReason() says why
//   auto& client = lab.addNamespace("client", "nameserver 10.1.0.1\n");
//   auto& server = lab.addNamespace("server");
//   lab.join(client, "10.1.0.2/24", server, "10.1.0.1/24");
//   auto daemon = lab.start(server, {.argv = {"/usr/sbin/ocserv", "-f", "-c", conf}, .log = lab.folder() / "log"});
//   waitUntil([&] { return client.tcpAccepts("10.1.0.1", 443); }, 10s);
//   auto routes = lab.run(client, {.argv = {"ip", "route", "show"}});
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/lab/Process.hpp"

namespace tovik::lab {

class GuardianLink;

// One network namespace of a lab, /run/netns/<name()>.
class NetworkNamespace {
 public:
  NetworkNamespace(const NetworkNamespace&) = delete;
  NetworkNamespace& operator=(const NetworkNamespace&) = delete;

  // "tovik-<pid>-<serial>-<role>".
  const std::string& name() const { return name_; }
  const std::string& role() const { return role_; }
  // /etc/netns/<name>/resolv.conf, which a program started with ownMounts sees as /etc/resolv.conf; empty
  // when the namespace was made without one.
  const std::filesystem::path& resolvConf() const { return resolvConf_; }

  // A thread that runs `body` inside this namespace: sockets it makes and programs it spawns live here.
  // Throws LabError when the namespace cannot be entered; `body` then never runs.
  std::thread thread(std::function<void()> body) const;
  // A socket made in this namespace (it stays there wherever it is used); throws LabError.
  int socket(int domain, int type, int protocol = 0) const;
  // One TCP connect from inside this namespace to `address` (IPv4 or IPv6) and `port` succeeds.
  bool tcpAccepts(const std::string& address, int port) const;
  // A socket in this namespace is bound to `port`: "udp" or "tcp" (listening), IPv4 or IPv6.
  bool listens(const std::string& protocol, int port) const;

 private:
  friend class Lab;
  NetworkNamespace(std::string name, std::string role) : name_(std::move(name)), role_(std::move(role)) {}

  std::string name_;
  std::string role_;
  std::filesystem::path resolvConf_;
  bool ownEtcFolder_ = false;
};

// The two ends of a veth pair, each made directly inside its namespace.
struct VethPair {
  std::string nameA;
  std::string nameB;
};

class Lab {
 public:
  // Why no lab can run here (not root, iproute2 or the guardian missing, or one of the files `needs` names by
  // absolute path, such as a program, a plugin or /dev/net/tun); empty when it can. Tests GTEST_SKIP with it.
  static std::string unavailableReason(const std::vector<std::string>& needs = {});

  // Starts the guardian and makes the lab's folder. Throws LabError.
  Lab();
  // Ends every process in the lab's namespaces and removes what the lab made.
  ~Lab();
  Lab(const Lab&) = delete;
  Lab& operator=(const Lab&) = delete;

  // The lab's temporary folder, from mkdtemp (mode 0755 inside, so that programs that drop privileges can
  // read their files): "/tmp/tovik-lab-XXXXXX".
  const std::filesystem::path& folder() const { return folder_; }

  // A new namespace with its loopback up. `role`: 1 to 12 lower-case letters or digits. With `resolvConf`,
  // /etc/netns/<name>/resolv.conf holds that text (see NetworkNamespace::resolvConf()).
  NetworkNamespace& addNamespace(const std::string& role, const std::optional<std::string>& resolvConf = std::nullopt);
  // A veth pair between `a` and `b`, with the addresses ("10.1.0.2/24", "fd00::2/64") on the ends and both up.
  // The ends are named "to-<role of the other side>" unless names are given (at most 15 characters).
  VethPair join(NetworkNamespace& a, const std::string& addressA, NetworkNamespace& b, const std::string& addressB,
                std::optional<VethPair> names = std::nullopt);
  // `ip -n <namespace> ARGUMENTS...`; throws LabError with ip's output when it fails.
  void ip(const NetworkNamespace& where, const std::vector<std::string>& arguments);

  // Starts `program` inside `where`; the guardian knows it from before it runs.
  Process start(const NetworkNamespace& where, const Program& program);
  // The same in the host's network namespace (tools such as openssl; nothing that changes the host).
  Process start(const Program& program);
  // Runs `program` to its end, its output captured; killed after `timeout`.
  Result run(const NetworkNamespace& where, Program program, Clock::duration timeout = std::chrono::seconds(60));
  Result run(Program program, Clock::duration timeout = std::chrono::seconds(60));
  // run(), throwing LabError with the output unless the program exits with 0; gives the output.
  std::string mustRun(const NetworkNamespace& where, Program program);
  std::string mustRun(Program program);

  // Writes a file in the lab's folder (or anywhere the test owns), replacing it; mode 0600 unless given.
  void writeFile(const std::filesystem::path& path, const std::string& text, unsigned mode = 0600) const;

  // All namespaces made so far, in order.
  const std::vector<std::unique_ptr<NetworkNamespace>>& namespaces() const { return namespaces_; }
  pid_t guardianPid() const;

 private:
  void tearDown() noexcept;

  std::shared_ptr<GuardianLink> guardian_;
  std::filesystem::path folder_;
  std::string prefix_;
  std::vector<std::unique_ptr<NetworkNamespace>> namespaces_;
};

// Reads a whole file; empty when it cannot.
std::string readFile(const std::filesystem::path& path);

}  // namespace tovik::lab
