// A private dbus-daemon with the fake systemd-logind (tovik_fake_login1) on
// it, for one test: the bus listens at the socket the test names (a helper
// under a temporary root finds it at Paths::systemBusSocket()) or in a fresh
// folder of its own. Each call makes the fake send its notice and returns
// once it is out.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>

#include "tests/support/PrivateBus.hpp"
#include "tests/support/TempDir.hpp"

namespace tovik {

class FakeLogin1 {
 public:
  static std::string program() { return std::string(TOVIK_BINARY_DIR) + "/platform/logind/tovik_fake_login1"; }

  static std::string unavailableReason() {
    if (auto reason = PrivateBus::unavailableReason(); !reason.empty()) return reason;
    if (::access(program().c_str(), X_OK) != 0) return program() + " is missing";
    return {};
  }

  explicit FakeLogin1(const std::optional<std::filesystem::path>& socket = std::nullopt)
      : folder_("tovik-login1"), bus_(folder_.path(), socket.value_or(folder_.path() / "bus")) {
    login1_ = TestChild({program(), "--address", bus_.address()}, bus_.log(), true);
    if (const auto line = login1_.readLine("fake login1"); line != "ready")
      throw std::runtime_error("fake login1 printed " + line);
  }

  const std::string& address() const { return bus_.address(); }

  void sleep() { command("sleep"); }
  void wake() { command("wake"); }
  // `id` becomes seat0's active session, of `uid` and of `sessionClass`
  // ("user", "greeter").
  void activate(const std::string& id, uid_t uid, const std::string& sessionClass = "user") {
    command("session " + id + " " + std::to_string(uid) + " " + sessionClass);
  }
  void deactivate() { command("nosession"); }

 private:
  void command(const std::string& line) {
    login1_.writeLine(line);
    if (const auto answer = login1_.readLine("fake login1"); answer != "ok")
      throw std::runtime_error("fake login1 could not do \"" + line + "\": " + answer);
  }

  TempDir folder_;
  PrivateBus bus_;
  TestChild login1_;
};

}  // namespace tovik
