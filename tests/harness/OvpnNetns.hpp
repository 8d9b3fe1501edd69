// A real openvpn 2.6 server and client in two network namespaces, driven through tests/harness/ovpn-netns.
// The server runs from construction to destruction; the client is started and stopped by the test. Everything
// lives in one temporary folder that the destructor removes, also when a test fails half-way.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace tovik::harness {

class OvpnNetns {
 public:
  using Clock = std::chrono::steady_clock;

  // Why the pair cannot run here (not root, a tool missing); empty when it can.
  static std::string unavailableReason() {
    if (::geteuid() != 0) return "network namespaces need root";
    for (const char* tool : {"/usr/sbin/openvpn", "/usr/sbin/ip", "/usr/bin/openssl", "/usr/bin/unshare"}) {
      if (::access(tool, X_OK) != 0) return std::string(tool) + " is missing";
    }
    if (::access("/dev/net/tun", R_OK | W_OK) != 0) return "/dev/net/tun is missing";
    return {};
  }

  // Starts the server with `serverLines` added to its configuration (push "...", ...) and returns once it
  // listens. Throws std::runtime_error with the harness's output when it cannot.
  explicit OvpnNetns(const std::vector<std::string>& serverLines) {
    char name[] = "/tmp/tovik-ovpn-netns-XXXXXX";
    if (!::mkdtemp(name)) throw std::runtime_error("mkdtemp failed");
    folder_ = name;
    {
      std::ofstream extra(folder_ / "server-extra.conf");
      for (const auto& line : serverLines) extra << line << '\n';
    }
    static int instance = 0;
    std::string tag = std::to_string(::getpid()) + "n" + std::to_string(++instance);
    int status = run({"up", folder_.string(), tag}, folder_ / "harness.log");
    if (status != 0) {
      std::string log = read(folder_ / "harness.log");
      removeFolder();
      throw std::runtime_error("ovpn-netns up failed:\n" + log);
    }
  }

  OvpnNetns(const OvpnNetns&) = delete;
  OvpnNetns& operator=(const OvpnNetns&) = delete;

  ~OvpnNetns() {
    if (clientRunning()) stopClient(std::chrono::seconds(5));
    run({"down", folder_.string()}, folder_ / "harness.log");
    removeFolder();
  }

  const std::filesystem::path& folder() const { return folder_; }
  // The client's /var/run/tovikvpn-openvpn, seen from outside its mount namespace.
  std::filesystem::path runFolder() const { return folder_ / "run" / "tovikvpn-openvpn"; }
  std::string clientLog() const { return read(folder_ / "client.log"); }
  std::string serverLog() const { return read(folder_ / "server.log"); }

  // Starts the openvpn client with `options` added to its command line; its output goes to clientLog().
  void startClient(const std::vector<std::string>& options) {
    if (clientRunning()) throw std::logic_error("the client is already running");
    std::vector<std::string> arguments{"client", folder_.string()};
    arguments.insert(arguments.end(), options.begin(), options.end());
    client_ = spawn(arguments, folder_ / "client.log");
    clientStatus_.reset();
  }

  bool clientRunning() {
    if (client_ <= 0) return false;
    int status = 0;
    if (::waitpid(client_, &status, WNOHANG) == client_) {
      clientStatus_ = status;
      client_ = -1;
      return false;
    }
    return true;
  }

  // SIGTERM, which makes openvpn run its --down script, then waits for the exit; SIGKILL after `timeout`.
  // Returns the wait status.
  std::optional<int> stopClient(std::chrono::seconds timeout = std::chrono::seconds(15)) {
    if (clientRunning()) {
      ::kill(client_, SIGTERM);
      if (!waitUntil([&] { return !clientRunning(); }, timeout)) {
        ::kill(client_, SIGKILL);
        waitUntil([&] { return !clientRunning(); }, std::chrono::seconds(5));
      }
    }
    return clientStatus_;
  }

  // Polls `done` every 50 ms until it holds or `timeout` has passed.
  static bool waitUntil(const std::function<bool()>& done, Clock::duration timeout) {
    auto deadline = Clock::now() + timeout;
    while (!done()) {
      if (Clock::now() >= deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
  }

 private:
  static std::string script() { return std::string(TOVIK_SOURCE_DIR) + "/tests/harness/ovpn-netns"; }

  static std::string read(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  }

  static pid_t spawn(const std::vector<std::string>& arguments, const std::filesystem::path& log) {
    std::vector<std::string> all{script()};
    all.insert(all.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::string path = "PATH=/usr/bin:/bin:/usr/sbin:/sbin", locale = "LC_ALL=C";
    char* envp[] = {path.data(), locale.data(), nullptr};

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t pid = -1;
    int error = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp);
    posix_spawn_file_actions_destroy(&actions);
    if (error != 0) throw std::runtime_error("cannot start " + all[0]);
    return pid;
  }

  static int run(const std::vector<std::string>& arguments, const std::filesystem::path& log) {
    pid_t pid = spawn(arguments, log);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

  void removeFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
  }

  std::filesystem::path folder_;
  pid_t client_ = -1;
  std::optional<int> clientStatus_;
};

}  // namespace tovik::harness
