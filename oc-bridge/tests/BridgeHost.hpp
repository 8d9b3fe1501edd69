// A small host for tests: runs tovik-oc-bridge (or any command that ends in
// it) on pipes and speaks the bridge protocol in nlohmann::json lines.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

extern char** environ;

namespace tovik::testing {

using Json = nlohmann::json;
using namespace std::chrono_literals;

inline std::string bridgePath() { return std::string(TOVIK_BINARY_DIR) + "/libexec/tovik-oc-bridge"; }

// The bridge's command line inside a network namespace. Connect mode also gets
// a private /run (a tmpfs in the namespace's own mount namespace), where the
// vpnc-script keeps its state files.
inline std::vector<std::string> bridgeInNamespace(const std::string& ns, const std::string& mode) {
  std::vector<std::string> argv{"ip", "netns", "exec", ns};
  if (mode == "connect") {
    argv.insert(argv.end(), {"sh", "-c", "mount -t tmpfs tovik-run /run && exec \"$0\" connect", bridgePath()});
  } else {
    argv.insert(argv.end(), {bridgePath(), mode});
  }
  return argv;
}

class BridgeHost {
 public:
  explicit BridgeHost(const std::vector<std::string>& argv) {
    // A line sent to a bridge that has already exited must fail the write,
    // not end the test program with SIGPIPE.
    signal(SIGPIPE, SIG_IGN);
    int in[2], out[2], err[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0)
      throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
    env.push_back("LSAN_OPTIONS=suppressions=" + std::string(TOVIK_SOURCE_DIR) + "/oc-bridge/tests/lsan.supp");
    std::vector<char*> envp;
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    int rc = posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    close(in[0]);
    close(out[1]);
    close(err[1]);
    if (rc != 0) throw std::runtime_error("cannot start " + argv[0]);
    input_ = in[1];
    output_ = out[0];
    errorReader_ = std::thread([this, fd = err[0]] {
      char buffer[4096];
      ssize_t got;
      while ((got = read(fd, buffer, sizeof buffer)) > 0) {
        std::lock_guard<std::mutex> lock(errorLock_);
        errors_.append(buffer, static_cast<size_t>(got));
      }
      close(fd);
    });
  }

  ~BridgeHost() {
    if (pid_ > 0 && !status_) {
      kill(pid_, SIGKILL);
      int status;
      waitpid(pid_, &status, 0);
    }
    closeInput();
    if (errorReader_.joinable()) errorReader_.join();
    close(output_);
  }

  BridgeHost(const BridgeHost&) = delete;
  BridgeHost& operator=(const BridgeHost&) = delete;

  pid_t pid() const { return pid_; }

  void sendRaw(const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
      ssize_t n = write(input_, bytes.data() + done, bytes.size() - done);
      if (n <= 0) return;  // the bridge is gone; its exit tells the rest
      done += static_cast<size_t>(n);
    }
  }
  void send(const Json& message) { sendRaw(message.dump() + "\n"); }
  void answer(const std::string& id, const std::string& action, const Json& values = nullptr) {
    Json line = {{"v", 1}, {"type", "answer"}, {"id", id}, {"action", action}};
    if (!values.is_null()) line["values"] = values;
    send(line);
  }
  void closeInput() {
    if (input_ >= 0) close(input_);
    input_ = -1;
  }

  // The next line on standard output; none at its end or after the timeout.
  std::optional<Json> next(std::chrono::milliseconds timeout = 30s) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      auto newline = pending_.find('\n');
      if (newline != std::string::npos) {
        std::string line = pending_.substr(0, newline);
        pending_.erase(0, newline + 1);
        lines_.push_back(line);
        return Json::parse(line);
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      struct pollfd p = {output_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buffer[65536];
      ssize_t got = read(output_, buffer, sizeof buffer);
      if (got <= 0) return std::nullopt;
      pending_.append(buffer, static_cast<size_t>(got));
    }
  }

  // Reads lines until one matches; every line read stays in lines().
  std::optional<Json> until(const std::function<bool(const Json&)>& match, std::chrono::milliseconds timeout = 30s) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      auto line = next(left);
      if (!line) return std::nullopt;
      if (match(*line)) return line;
    }
  }
  std::optional<Json> untilType(const std::string& type, std::chrono::milliseconds timeout = 30s) {
    return until([&](const Json& j) { return j.value("type", "") == type; }, timeout);
  }

  // Drains standard output and waits for the exit status (-1 on a signal or time-out).
  int wait(std::chrono::milliseconds timeout = 30s) {
    while (next(timeout)) {
    }
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!status_) {
      int status;
      pid_t done = waitpid(pid_, &status, WNOHANG);
      if (done == pid_) {
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      } else if (std::chrono::steady_clock::now() > deadline) {
        return -2;
      } else {
        std::this_thread::sleep_for(20ms);
      }
    }
    return *status_;
  }

  const std::vector<std::string>& lines() const { return lines_; }
  std::vector<Json> linesOfType(const std::string& type) const {
    std::vector<Json> found;
    for (const std::string& l : lines_) {
      Json j = Json::parse(l);
      if (j.value("type", "") == type) found.push_back(j);
    }
    return found;
  }
  std::vector<std::string> stages() const {
    std::vector<std::string> found;
    for (const Json& j : linesOfType("stage")) found.push_back(j["stage"]);
    return found;
  }
  std::string errors() {
    std::lock_guard<std::mutex> lock(errorLock_);
    return errors_;
  }

 private:
  pid_t pid_ = -1;
  int input_ = -1;
  int output_ = -1;
  std::string pending_;
  std::vector<std::string> lines_;
  std::optional<int> status_;
  std::thread errorReader_;
  std::mutex errorLock_;
  std::string errors_;
};

// The connect start line for an auth-mode result, as the helper builds it.
inline Json connectStartFrom(const Json& result, const std::string& vpncScript) {
  Json start = {{"v", 1},
                {"type", "start"},
                {"mode", "connect"},
                {"protocol", result["protocol"]},
                {"connect_url", result["connect_url"]},
                {"cookie", result["cookie"]},
                {"server_cert_pin", result["fingerprint"]},
                {"vpnc_script", vpncScript}};
  if (result.contains("resolve")) start["resolve"] = result["resolve"];
  return start;
}

// Answers every challenge as a user who trusts the gateway's certificate and
// knows the password (text fields get the user name); returns the result or
// error line, or null when the bridge went quiet.
inline Json signInAs(BridgeHost& bridge, const std::string& user, const std::string& password) {
  for (;;) {
    auto line = bridge.until(
        [](const Json& j) { return j["type"] == "challenge" || j["type"] == "result" || j["type"] == "error"; });
    if (!line) return nullptr;
    if ((*line)["type"] != "challenge") return *line;
    if ((*line)["kind"] == "server_cert") {
      bridge.answer((*line)["id"], "accept");
      continue;
    }
    Json values = Json::object();
    for (const Json& field : (*line)["fields"]) {
      if (field["type"] == "password") {
        values[field["id"].get<std::string>()] = password;
      } else if (field["type"] == "text") {
        values[field["id"].get<std::string>()] = user;
      }
    }
    bridge.answer((*line)["id"], "submit", values);
  }
}

}  // namespace tovik::testing
