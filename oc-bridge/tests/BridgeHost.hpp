// A small host for tests: runs tovik-oc-bridge on pipes, in the host's
// namespace or inside a lab namespace, and speaks the bridge protocol in
// nlohmann::json lines.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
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

#include "tests/lab/Lab.hpp"

extern char** environ;

namespace tovik::testing {

using Json = nlohmann::json;
using namespace std::chrono_literals;

inline std::string bridgePath() { return std::string(TOVIK_BINARY_DIR) + "/libexec/tovik-oc-bridge"; }

// The bridge (or `argv`) on pipes, with the test's environment and the bridge's leak suppressions. Allocation
// stacks are kept two frames deep (the allocator and its caller), so that lsan.supp's libopenconnect entry
// matches only what libopenconnect itself allocated, never what a bridge callback called from libopenconnect
// allocated; raise malloc_context_size by hand to see deeper stacks while debugging.
inline lab::Program bridgeProgram(std::vector<std::string> argv) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e)
    if (std::strncmp(*e, "LSAN_OPTIONS=", 13) != 0) env.emplace_back(*e);
  env.push_back("LSAN_OPTIONS=malloc_context_size=2:suppressions=" + std::string(TOVIK_SOURCE_DIR) +
                "/oc-bridge/tests/lsan.supp");
  return lab::Program{.argv = std::move(argv),
                      .environment = std::move(env),
                      .input = lab::Stream::pipe,
                      .output = lab::Stream::pipe,
                      .errors = lab::Stream::pipe};
}

// The bridge in `mode` inside a lab namespace. Connect mode also gets a private /run (a tmpfs in the
// namespace's own mount namespace), where the vpnc-script keeps its state files.
inline lab::Program bridgeProgram(const std::string& mode) {
  lab::Program program = bridgeProgram(std::vector<std::string>{bridgePath(), mode});
  program.privateRun = mode == "connect";
  return program;
}

class BridgeHost {
 public:
  // The program in the host's namespace, outside any lab.
  explicit BridgeHost(const std::vector<std::string>& argv) : BridgeHost(lab::start(bridgeProgram(argv))) {}
  // The bridge in `mode` inside a namespace of `lab`.
  BridgeHost(lab::Lab& lab, const lab::NetworkNamespace& where, const std::string& mode)
      : BridgeHost(lab.start(where, bridgeProgram(mode))) {}

  explicit BridgeHost(lab::Process process) : process_(std::move(process)) {
    // A line sent to a bridge that has already exited must fail the write,
    // not end the test program with SIGPIPE.
    signal(SIGPIPE, SIG_IGN);
    errorReader_ = std::thread([this, fd = process_.errors()] {
      char buffer[4096];
      ssize_t got;
      while ((got = read(fd, buffer, sizeof buffer)) > 0) {
        std::lock_guard<std::mutex> lock(errorLock_);
        errors_.append(buffer, static_cast<size_t>(got));
      }
    });
  }

  ~BridgeHost() {
    process_.stop(std::chrono::seconds(0));
    closeInput();
    if (errorReader_.joinable()) errorReader_.join();
  }

  BridgeHost(const BridgeHost&) = delete;
  BridgeHost& operator=(const BridgeHost&) = delete;

  pid_t pid() const { return process_.pid(); }

  void sendRaw(const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
      ssize_t n = write(process_.input(), bytes.data() + done, bytes.size() - done);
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
  void closeInput() { process_.closeInput(); }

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
      struct pollfd p = {process_.output(), POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buffer[65536];
      ssize_t got = read(process_.output(), buffer, sizeof buffer);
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
    auto status = process_.wait(timeout);
    if (!status) return -2;
    // A bridge ended by a signal has no exit code of its own.
    return *status >= 128 ? -1 : *status;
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
  lab::Process process_;
  std::string pending_;
  std::vector<std::string> lines_;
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
