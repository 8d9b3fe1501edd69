// A private dbus-daemon with the fake systemd-resolved (tovik_fake_resolve1)
// on it, for one test: both run from construction to destruction, in a fresh
// temporary folder, and die with the test process even when it is killed
// (PR_SET_PDEATHSIG). calls() gives the resolve1 calls made so far, one JSON
// line each, in order.
#pragma once

#include <unistd.h>

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/support/PrivateBus.hpp"
#include "tests/support/TempDir.hpp"

namespace tovik {

class FakeResolved {
 public:
  static std::string program() { return std::string(TOVIK_BINARY_DIR) + "/platform/network/tovik_fake_resolve1"; }

  // Why it cannot run here; empty when it can.
  static std::string unavailableReason() {
    if (auto reason = PrivateBus::unavailableReason(); !reason.empty()) return reason;
    if (::access(program().c_str(), X_OK) != 0) return program() + " is missing";
    return {};
  }

  // `state` seeds the fake's links (see FakeResolve1.cpp); `failing` names a
  // method that answers an error.
  explicit FakeResolved(const std::string& state = "{}", const std::string& failing = "")
      : folder_("tovik-resolve1"), bus_(folder_.path(), folder_.path() / "bus") {
    std::ofstream(folder_.path() / "state.json") << state;
    std::ofstream{record()};
    std::vector<std::string> fake{program(),
                                  "--address",
                                  bus_.address(),
                                  "--record",
                                  record().string(),
                                  "--state",
                                  (folder_.path() / "state.json").string()};
    if (!failing.empty()) {
      fake.push_back("--fail");
      fake.push_back(failing);
    }
    resolved_ = TestChild(fake, bus_.log());
    if (const auto line = resolved_.readLine("fake resolve1"); line != "ready")
      throw std::runtime_error("fake resolve1 printed " + line);
  }

  ~FakeResolved() = default;
  FakeResolved(const FakeResolved&) = delete;
  FakeResolved& operator=(const FakeResolved&) = delete;

  const std::string& address() const { return bus_.address(); }
  const std::filesystem::path& folder() const { return folder_.path(); }
  // What the bus and the fake wrote to their standard error.
  std::string log() const {
    std::ifstream in(bus_.log());
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  std::vector<std::string> calls() const {
    std::ifstream in(record());
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  void clearCalls() const { std::ofstream{record(), std::ios::trunc}; }

 private:
  std::filesystem::path record() const { return folder_.path() / "calls.jsonl"; }

  TempDir folder_;
  // Declared after the folder so that they end before it is removed; the fake
  // after the bus so that it ends first.
  PrivateBus bus_;
  TestChild resolved_;
};

}  // namespace tovik
