// The real root helper for one test: tovik-test-helper (libexec/TovikVPNHelper's
// start-up under a temporary root) started inside a lab namespace, from a
// bundle made for the test out of the build tree, and clients that speak the
// helper socket's frames to it.
//
//   lab::Lab lab;
//   auto& where = lab.addNamespace("helper");
//   testing::HelperLab helper(lab, where);            // bundle and root made, nothing started
//   helper.start();                                   // waits until the socket answers
//   auto client = helper.connect();                   // as root
//   auto hello = client.call<HelperHello>("hello");
//   auto info = client.call<HelperResponse<EngineInfo>>("engineInfo").get();
//   auto status = client.call<HelperResponse<TunnelStatus>>("startTunnel", XPCPayload::encode(request)).get();
//   auto event = client.nextEvent<TunnelEvent>(10s);  // after a "subscribe"
//
// The helper runs with a private /run, root()/run (so it logs to its standard
// error, which log() gives, and sees no system bus unless the test puts one at
// paths().systemBusSocket()), with every fixed path under root(): its socket,
// state, staged engines, log file, run folders and resolv.conf.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/TovikJSON.hpp"
#include "helper-protocol/XPCPayload.hpp"
#include "platform/link/LinkFrame.hpp"
#include "platform/paths/Paths.hpp"
#include "tests/lab/Lab.hpp"

namespace tovik::testing {

// How the helper of a HelperLab is set up.
struct HelperLabOptions {
  // Who besides root may connect (Info.json's TovikHelperClientGroup); the
  // group must exist for the helper to start.
  std::string clientGroup = "root";
  // The idle check's period (the helper leaves at the second idle check).
  std::chrono::milliseconds idleCheck = std::chrono::seconds(30);
  // Changes the bundle's Info.json before the helper starts.
  std::function<void(Json& info)> editInfo = {};
  // Added to the helper's environment ("NAME=value" each).
  std::vector<std::string> environment = {};
};

class HelperLab {
 public:
  using Options = HelperLabOptions;

  // Why it cannot run here (not root, no lab, the program or the build's
  // bundle missing); empty when it can.
  static std::string unavailableReason();

  // Makes the bundle (copies of the build tree's programs, engines and
  // resources, and its Info.json with the options applied) and the root.
  HelperLab(lab::Lab& lab, const lab::NetworkNamespace& where, Options options = {});
  HelperLab(const HelperLab&) = delete;
  HelperLab& operator=(const HelperLab&) = delete;

  // Starts the helper; with `waitUntilServing`, returns once a hello is
  // answered (throws lab::LabError when it is not within 30 seconds).
  void start(bool waitUntilServing = true);
  lab::Process& process() { return process_; }
  // Waits for the helper's end: its exit status, or none while it runs.
  std::optional<int> waitForExit(lab::Clock::duration timeout) { return process_.wait(timeout); }

  // A process's memory and the context switches of all its threads so far
  // (each is one wake-up of a thread that slept), from /proc.
  struct Usage {
    long residentKB = 0;      // RSS, shared library pages in full
    long proportionalKB = 0;  // PSS: shared pages divided among their sharers
    long privateKB = 0;       // its own pages alone
    long contextSwitches = 0;
  };
  static Usage usageOf(pid_t pid);
  Usage usage() { return usageOf(process_.pid()); }

  const std::filesystem::path& bundle() const { return bundle_; }
  const std::filesystem::path& root() const { return root_; }
  Paths paths() const { return Paths::under(root_, label_); }
  // What the helper wrote to its standard error.
  std::string log() const;
  // Writes the bundle's Info.json again (root's, mode 0644).
  void writeInfo(const Json& info) const;

  // One connection as the test's own user (root).
  class Client {
   public:
    explicit Client(const std::filesystem::path& socket);
    ~Client();
    Client(Client&& other) noexcept;
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    // Sends one request and returns its reply payload; events that arrive
    // meanwhile are kept for nextEvent(). Throws lab::LabError when the
    // connection ends first or no reply comes within `timeout`.
    std::string call(std::string_view op, const std::string& payload = {},
                     lab::Clock::duration timeout = std::chrono::seconds(30));
    template <class T>
    T call(std::string_view op, const std::string& payload = {},
           lab::Clock::duration timeout = std::chrono::seconds(30)) {
      return XPCPayload::decode<T>(call(op, payload, timeout));
    }
    // Sends a request without waiting for its reply.
    std::uint64_t send(std::string_view op, const std::string& payload = {});
    // The next pushed event's payload, or none within `timeout`.
    std::optional<std::string> nextEvent(lab::Clock::duration timeout);
    template <class T>
    std::optional<T> nextEvent(lab::Clock::duration timeout) {
      auto payload = nextEvent(timeout);
      if (!payload) return std::nullopt;
      return XPCPayload::decode<T>(*payload);
    }
    // Whether the helper has closed this connection (waits up to `timeout`).
    bool closedByHelper(lab::Clock::duration timeout);
    int fd() const { return fd_; }

   private:
    std::optional<LinkFrame> readFrame(lab::Clock::time_point deadline);

    int fd_ = -1;
    std::uint64_t lastID_ = 0;
    LinkFrameDecoder decoder_;
    std::vector<std::string> events_;
  };

  Client connect() const { return Client(paths().helperSocket()); }

  // One request from a forked child that runs as `uid`/`gid` (no
  // supplementary groups).
  struct CallAs {
    enum class Outcome { answered, hungUp, cannotConnect } outcome;
    std::string payload;  // the reply's, when answered
  };
  CallAs callAs(uid_t uid, gid_t gid, std::string_view op) const;

 private:
  lab::Lab& lab_;
  const lab::NetworkNamespace& where_;
  Options options_;
  std::filesystem::path bundle_;
  std::filesystem::path root_;
  std::string label_;
  lab::Process process_;
};

}  // namespace tovik::testing
