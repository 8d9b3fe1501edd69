// What the OpenVPN supervisor makes of everything openvpn says: its
// management lines (hold, states, password prompts, refusals, the up-down
// environment), its log, and the user's answers to the questions it asks.
// It keeps the tunnel's stage, its most telling failure and the open
// questions, and acts through Effects (report, write a command, terminate,
// read dns.json), so it runs and is tested without a process or a socket.
//
// Everything but takeAnswer() and stopAsked() runs on the supervisor's one
// serial context, one call at a time; those two may come from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "TovikVPNHelper/openvpn/OpenVPNManagement.hpp"
#include "TovikVPNHelper/openvpn/OpenVPNTunnelInfo.hpp"
#include "TovikVPNHelper/service/TunnelProcess.hpp"
#include "core/profile/TunnelCredentials.hpp"

namespace tovik {

class ManagementDialogue {
 public:
  struct Effects {
    virtual ~Effects() = default;
    virtual void output(SupervisorOutput output) = 0;
    // Writes to the management channel; nothing without one.
    virtual void send(std::string commands) = 0;
    // The same after `delay` on the serial context.
    virtual void sendLater(std::chrono::seconds delay, std::string commands) = 0;
    // SIGTERM now, SIGKILL of the group later; once.
    virtual void terminate() = 0;
    virtual std::optional<OpenVPN::DNSFile> readDNSFile() = 0;
  };

  // What an open question stands for.
  struct Question {
    struct Dynamic {  // a CRV1 challenge
      OpenVPN::DynamicChallenge challenge;
      friend bool operator==(const Dynamic&, const Dynamic&) = default;
    };
    struct NewCode {  // a one-time code or static-challenge answer for this account prompt
      OpenVPN::Prompt prompt;
      friend bool operator==(const NewCode&, const NewCode&) = default;
    };
    struct CRText {
      friend bool operator==(const CRText&, const CRText&) = default;
    };
    struct KeyPassword {
      friend bool operator==(const KeyPassword&, const KeyPassword&) = default;
    };
    std::variant<Dynamic, NewCode, CRText, KeyPassword> value;
    friend bool operator==(const Question&, const Question&) = default;
  };

  // The longest hold openvpn's own pause may make it wait for.
  static constexpr std::chrono::seconds longestHoldPause{300};
  // The most environment entries one "UP" may bring.
  static constexpr std::size_t environmentLimit = 4096;

  ManagementDialogue(OpenVPNStart start, Effects& effects);
  ManagementDialogue(const ManagementDialogue&) = delete;
  ManagementDialogue& operator=(const ManagementDialogue&) = delete;

  // Serial context.
  void begin();  // the first stage, resolve
  void handle(std::string_view line);
  void handleLogLine(std::string_view line);
  void reconnect();
  // The management connection never came although openvpn still runs.
  void managementMissing();
  void deliverAnswer(const Question& question, const std::optional<SecretString>& response);
  // What is reported right before `exited`.
  std::vector<SupervisorOutput> exitReport(std::int32_t status);

  // Any thread. Removes the question open under `id` and returns it, or
  // nothing when none is; the caller then queues deliverAnswer. A CRV1
  // answer is kept here at once, so that an account prompt handled before
  // deliverAnswer replies with it rather than with the plain password.
  std::optional<Question> takeAnswer(const std::string& id, const std::optional<SecretString>& response);
  // From now on nothing but the exit ends the tunnel.
  void stopAsked() { asked_ = true; }

  // Serial context: the supervisor's bookkeeping.
  void fail(ConnectionError::Code code, const std::string& message);
  void advance(ConnectionStage stage);
  void setStage(ConnectionStage stage);
  void recordFailure(ConnectionError::Code code, const std::string& message);
  ConnectionStage stage() const { return stage_; }

 private:
  enum class AccountReply { dynamic, wait, account };

  void handleState(const std::string& name, const std::string& description);
  void handlePrompt(const OpenVPN::Prompt& prompt);
  void handleVerificationFailed(const std::string& type, const std::optional<std::string>& reason);
  void handleInfoMessage(const std::string& text);
  void handleEnvironmentEnd();
  void handleHold(std::int64_t pauseSeconds);
  void sendAccount(const std::string& username, const std::string& password);
  void sendStartAccount(const OpenVPNStart& start, bool concatenate);
  // Builds and writes the commands in one write; a value openvpn cannot take
  // fails the tunnel and writes none of them.
  void sendCommands(const std::vector<std::pair<std::string, std::vector<std::string>>>& commands);
  void ask(Question question, TunnelChallenge::Kind kind, std::optional<std::string> text, bool echo);
  void report(BridgeEvent event);
  void log(LogLevel level, std::optional<ConnectionError::Code> code, std::string message);

  const OpenVPNStart start_;
  Effects& effects_;
  std::atomic<bool> asked_{false};

  // Shared with takeAnswer().
  std::mutex lock_;
  std::map<std::string, Question> questions_;
  std::optional<std::pair<OpenVPN::DynamicChallenge, std::optional<SecretString>>> dynamicAnswer_;

  // Serial context only.
  ConnectionStage stage_ = ConnectionStage::resolve;
  bool failed_ = false;
  std::optional<std::pair<ConnectionError::Code, std::string>> failure_;
  bool introduced_ = false;
  bool accountSent_ = false;
  std::int64_t questionCount_ = 0;
  std::optional<OpenVPN::Prompt> heldPrompt_;
  std::optional<std::map<std::string, std::string>> environment_;
  std::optional<TunnelInfo> tunnel_;
  bool openVPNConnected_ = false;
  // openvpn holds a session token from the server (">PASSWORD:Auth-Token:")
  // and signs in with it in place of the account.
  bool sessionToken_ = false;
};

}  // namespace tovik
