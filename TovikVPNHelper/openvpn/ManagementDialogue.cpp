// The management dialogue: each line, each answer, the stages and the end.
#include "TovikVPNHelper/openvpn/ManagementDialogue.hpp"

#include <algorithm>

#include "TovikVPNHelper/openvpn/OpenVPNLog.hpp"
#include "core/text/Base64.hpp"
#include "core/text/UTF8.hpp"

namespace tovik {

namespace {

using Code = ConnectionError::Code;

// The stages advance() walks, in order.
constexpr ConnectionStage kStages[] = {ConnectionStage::resolve, ConnectionStage::tls,    ConnectionStage::auth,
                                       ConnectionStage::config,  ConnectionStage::tunnel, ConnectionStage::routesDNS,
                                       ConnectionStage::connected};

// Index of a stage in kStages, so that two stages compare by place. ConnectionStage::disconnect is
// not in the list and gives nothing, which makes advance() ignore it.
std::optional<std::size_t> position(ConnectionStage stage) {
  auto it = std::find(std::begin(kStages), std::end(kStages), stage);
  if (it == std::end(kStages)) return std::nullopt;
  return static_cast<std::size_t>(it - std::begin(kStages));
}

// What a non-zero exit says about a run that reported nothing better.
Code codeByStage(ConnectionStage stage) {
  // exitReport() comes here only when no failure was recorded. An exit with status 1 while the
  // stage is still tls thus reads as connectFailed, and one after connected as reconnectTimeout.
  switch (stage) {
    case ConnectionStage::resolve:
      return Code::resolveFailed;
    case ConnectionStage::tls:
      return Code::connectFailed;
    case ConnectionStage::tunnel:
    case ConnectionStage::routesDNS:
      return Code::tunnelSetupFailed;
    case ConnectionStage::connected:
    case ConnectionStage::disconnect:
      return Code::reconnectTimeout;
    case ConnectionStage::auth:
    case ConnectionStage::config:
      return Code::protocolError;
  }
  return Code::protocolError;
}

// openvpn keeps at most this many bytes of a password (USER_PASS_LEN less
// its terminating NUL).
constexpr std::size_t kLongestPassword = 127;

// Shown to the user as it stands, so it leaves out the value, which may be a password.
const std::string kNotPassable =
    "a value for OpenVPN is too long or holds a line break or NUL character, which OpenVPN cannot take";

}  // namespace

// `effects` is held by reference and has to outlive the dialogue.
ManagementDialogue::ManagementDialogue(OpenVPNStart start, Effects& effects)
    : start_(std::move(start)), effects_(effects) {}

// stage_ starts out as resolve, and advance() reports only later stages, so the first one is
// reported directly.
void ManagementDialogue::begin() { report({stage_}); }

void ManagementDialogue::report(BridgeEvent event) { effects_.output({std::move(event)}); }

void ManagementDialogue::log(LogLevel level, std::optional<ConnectionError::Code> code, std::string message) {
  std::optional<std::string> raw;
  if (code) raw = std::string(rawValue(*code));
  report({BridgeLog{level, std::move(raw), std::move(message)}});
}

// The first failure is the one reported, with the stage it happened in; later ones, and those
// after stopAsked(), stay silent. terminate() is called in each case, so Effects has to bear
// repeated calls.
void ManagementDialogue::fail(ConnectionError::Code code, const std::string& message) {
  if (!failed_ && !asked_) {
    failed_ = true;
    report({BridgeError{stage_, code, message}});
  }
  effects_.terminate();
}

// Moves forward only, and stages jumped over are not reported. From tls (1), config (3) is taken
// and auth (2) left out; an AUTH state arriving afterwards changes nothing.
void ManagementDialogue::advance(ConnectionStage stage) {
  if (failed_ || asked_) return;
  auto current = position(stage_), next = position(stage);
  if (!current || !next || *next <= *current) return;
  stage_ = stage;
  report({stage});
}

// Unlike advance() this may go back, which a reconnection needs: from connected it returns to tls,
// and advance() can then climb again.
void ManagementDialogue::setStage(ConnectionStage stage) {
  if (failed_ || asked_ || stage == stage_) return;
  stage_ = stage;
  report({stage});
}

// Keeps the weightiest failure, and the earlier of two with equal weight. After connectFailed (2),
// tlsFailed (3) replaces it, and a later resolveFailed (1) does not. Nothing ends here: openvpn
// may still recover, and exitReport() uses the record if it does not.
void ManagementDialogue::recordFailure(ConnectionError::Code code, const std::string& message) {
  if (!failure_ || OpenVPN::failurePriority(code) > OpenVPN::failurePriority(failure_->first))
    failure_ = std::pair{code, message};
}

void ManagementDialogue::handleLogLine(std::string_view line) {
  auto [level, message] = OpenVPN::parseLogLine(line);
  auto code = OpenVPN::errorCode(message);
  // A line with a known failure code is logged as an error even where openvpn's own flags rate it
  // lower.
  log(code ? LogLevel::error : level, code, message);
  if (code) recordFailure(*code, message);
}

void ManagementDialogue::handle(std::string_view text) {
  OpenVPN::Line line = OpenVPN::parseLine(text);
  using L = OpenVPN::Line;
  if (const auto* hold = std::get_if<L::Hold>(&line.value)) {
    handleHold(hold->pauseSeconds);
  } else if (const auto* state = std::get_if<L::State>(&line.value)) {
    handleState(state->name, state->description);
  } else if (const auto* prompt = std::get_if<OpenVPN::Prompt>(&line.value)) {
    handlePrompt(*prompt);
  } else if (const auto* failed = std::get_if<L::VerificationFailed>(&line.value)) {
    handleVerificationFailed(failed->type, failed->reason);
  } else if (const auto* info = std::get_if<L::InfoMessage>(&line.value)) {
    handleInfoMessage(info->text);
  } else if (const auto* upDown = std::get_if<L::UpDown>(&line.value)) {
    // "UP" opens an empty environment, dropping one left unfinished. Other texts leave none open,
    // so the entries and the end line that follow them are ignored.
    if (upDown->text == "UP")
      environment_.emplace();
    else
      environment_.reset();
  } else if (const auto* entry = std::get_if<L::Environment>(&line.value)) {
    // At the limit nothing more is stored, not even a new value for a name already there: the
    // 4096th name goes in, the next entry is dropped.
    if (environment_ && environment_->size() < environmentLimit) (*environment_)[entry->name] = entry->value;
  } else if (std::holds_alternative<L::EnvironmentEnd>(line.value)) {
    handleEnvironmentEnd();
  } else if (const auto* notify = std::get_if<L::Notify>(&line.value)) {
    log(LogLevel::info, std::nullopt, "the server says: " + notify->text);
    // A halt replaces a failure recorded before it, in line with its top weight in
    // failurePriority(). A repeated halt leaves the record alone.
    if (notify->text.find("server-pushed-halt") != std::string::npos &&
        !(failure_ && failure_->first == Code::serverTerminated))
      failure_ = std::pair{Code::serverTerminated, std::string("the server ended the connection")};
  } else if (const auto* fatal = std::get_if<L::Fatal>(&line.value)) {
    log(LogLevel::error, std::nullopt, fatal->text);
    // Only recorded, not passed to fail(): the report waits for the exit, where a weightier
    // failure may stand in its place.
    if (auto code = OpenVPN::errorCode(fatal->text)) recordFailure(*code, fatal->text);
  } else if (const auto* error = std::get_if<L::Error>(&line.value)) {
    // A refused command does not end the tunnel.
    log(LogLevel::warning, std::nullopt, "OpenVPN refused a command: " + error->text);
  } else if (std::holds_alternative<L::AuthToken>(line.value)) {
    // Read and cleared by handleVerificationFailed(), which takes the next refusal as one of the
    // token.
    sessionToken_ = true;
  }
}

void ManagementDialogue::handleHold(std::int64_t pauseSeconds) {
  std::string introduction;
  // Sent once, ahead of the first release: openvpn starts connecting when released, and state
  // lines have to be switched on by then for the stages to be seen.
  if (!introduced_) {
    introduced_ = true;
    introduction = *OpenVPN::managementCommand("version", {"5"}) + *OpenVPN::managementCommand("state", {"on"});
    effects_.send(std::move(introduction));
  }
  // openvpn hands its pause between connection attempts to whoever holds
  // it; releasing at once would spend its connect-retry-max attempts within
  // milliseconds (a TCP server restarting refuses every one of them).
  auto release = *OpenVPN::managementCommand("hold", {"release"});
  // A pause of 5 is kept, 1000 becomes 300, and zero or less releases at once.
  auto pause = std::min(std::chrono::seconds(pauseSeconds), longestHoldPause);
  if (pause.count() <= 0)
    effects_.send(std::move(release));
  else
    effects_.sendLater(pause, std::move(release));
}

void ManagementDialogue::handleState(const std::string& name, const std::string& description) {
  // The names map to stages through advance(), so a state that repeats or comes late is harmless.
  // During a reconnection the stage is tls already, and RESOLVE does not take it back.
  if (name == "RESOLVE") {
    advance(ConnectionStage::resolve);
  } else if (name == "TCP_CONNECT" || name == "WAIT") {
    advance(ConnectionStage::tls);
  } else if (name == "AUTH" || name == "AUTH_PENDING") {
    advance(ConnectionStage::auth);
  } else if (name == "GET_CONFIG") {
    advance(ConnectionStage::config);
  } else if (name == "ASSIGN_IP") {
    advance(ConnectionStage::tunnel);
  } else if (name == "ADD_ROUTES") {
    advance(ConnectionStage::routesDNS);
  } else if (name == "CONNECTED") {
    openVPNConnected_ = true;
    // What went wrong on the way is no reason for the end of a tunnel that came up.
    failure_.reset();
    // Connected needs both this state and the tunnel's addresses, which may come in either order;
    // handleEnvironmentEnd() covers the other one. The stages between are walked so that each is
    // reported even if openvpn named none of them. tunnel_ stays set through a reconnection, so no
    // second "UP" is needed then.
    if (tunnel_) {
      advance(ConnectionStage::tunnel);
      advance(ConnectionStage::routesDNS);
      advance(ConnectionStage::connected);
    }
  } else if (name == "RECONNECTING") {
    // Cleared first, so that an environment ending during the reconnection does not count as
    // connected.
    openVPNConnected_ = false;
    // Before the tunnel was up this is just another attempt, and the stage stays where it is.
    if (stage_ != ConnectionStage::connected) return;
    if (start_.reconnect)
      setStage(ConnectionStage::tls);
    else
      fail(Code::sessionNotResumed,
           "the connection dropped (" + description + "), and the profile does not reconnect by itself");
  }
}

void ManagementDialogue::handlePrompt(const OpenVPN::Prompt& prompt) {
  // openvpn is being ended: it gets no secret any more.
  if (failed_ || asked_) return;
  using Need = OpenVPN::Prompt::Need;
  const std::string cannotAnswer = "OpenVPN asked for " + prompt.type + ", which Tovik VPN cannot answer";
  // A prompt for the user name alone gets an empty one if the profile has none.
  if (prompt.need == Need::username) {
    if (prompt.type != "Auth") return fail(Code::protocolError, cannotAnswer);
    return sendCommands({{"username", {"Auth", start_.username.value_or("")}}});
  }
  if (prompt.need == Need::password) {
    // The passphrase of the private key is asked of the user without echo; the answer returns
    // through deliverAnswer().
    if (prompt.type != "Private Key") return fail(Code::protocolError, cannotAnswer);
    return ask({Question::KeyPassword{}}, TunnelChallenge::Kind::keyPassword, std::nullopt, false);
  }
  if (prompt.type != "Auth") return fail(Code::protocolError, cannotAnswer);

  AccountReply reply = AccountReply::account;
  std::optional<std::pair<OpenVPN::DynamicChallenge, SecretString>> dynamic;
  {
    // takeAnswer() may run on another thread. The answer is moved out under the lock and used
    // once; sending happens after the lock is released.
    std::lock_guard guard(lock_);
    if (dynamicAnswer_ && dynamicAnswer_->second) {
      dynamic.emplace(std::move(dynamicAnswer_->first), std::move(*dynamicAnswer_->second));
      dynamicAnswer_.reset();
      reply = AccountReply::dynamic;
    } else if (dynamicAnswer_ || std::any_of(questions_.begin(), questions_.end(), [](const auto& entry) {
                 return std::holds_alternative<Question::Dynamic>(entry.second.value);
               })) {
      // The CRV1 question is still open, or was dismissed and the tunnel is
      // about to fail: openvpn waits for this answer until then.
      reply = AccountReply::wait;
    }
  }
  switch (reply) {
    case AccountReply::dynamic:
      // The answer takes the password's place, together with the server's state: state "abc" and
      // answer "123456" give "CRV1::abc::123456".
      return sendAccount(dynamic->first.username,
                         "CRV1::" + dynamic->first.state + "::" + dynamic->second.revealed());
    case AccountReply::wait:
      // deliverAnswer() replays this prompt once the answer is in. Only one is held; a newer
      // prompt takes its place.
      heldPrompt_ = prompt;
      return;
    case AccountReply::account:
      break;
  }
  const auto& challenge = prompt.staticChallenge;
  // The first account prompt is answered from the start values, code included. Later ones with a
  // one-time code or a challenge need a fresh answer, since the first was used up here.
  if (!accountSent_) {
    accountSent_ = true;
    return sendStartAccount(start_, challenge && challenge->concatenate);
  }
  // openvpn forgets the password after each use (--auth-nocache) and asks
  // again after a refusal and at every reconnection.
  if (start_.otpMode == OpenVPNOptions::OTP::none && !challenge) return sendStartAccount(start_, false);
  if (challenge)
    ask({Question::NewCode{prompt}}, TunnelChallenge::Kind::question, challenge->text, challenge->echo);
  else
    ask({Question::NewCode{prompt}}, TunnelChallenge::Kind::oneTimeCode, std::nullopt, true);
}

void ManagementDialogue::sendStartAccount(const OpenVPNStart& start, bool concatenate) {
  // `start` is either start_ or the copy deliverAnswer() filled with a new code. `concatenate`
  // passes on how the static challenge wants password and answer joined.
  auto password = start.managementPassword(concatenate);
  if (!password) return fail(Code::invalidInput, "OpenVPN asks for a password, and the profile has none");
  sendAccount(start.username.value_or(""), password->revealed());
}

void ManagementDialogue::sendAccount(const std::string& username, const std::string& password) {
  // Counts bytes, not characters: 127 pass, 128 fail, and an accented letter in UTF-8 takes two or
  // more. Failing here keeps openvpn from signing in with a cut-off password. CRV1 answers pass
  // through this check too.
  if (password.size() > kLongestPassword)
    return fail(Code::invalidInput, "the password, as OpenVPN would send it, is longer than " +
                                        std::to_string(kLongestPassword) + " bytes");
  sendCommands({{"username", {"Auth", username}}, {"password", {"Auth", password}}});
}

void ManagementDialogue::sendCommands(
    const std::vector<std::pair<std::string, std::vector<std::string>>>& commands) {
  std::string text;
  // All lines are built before anything is written, so a bad password does not leave a lone user
  // name with openvpn.
  for (const auto& [command, arguments] : commands) {
    auto line = OpenVPN::managementCommand(command, arguments);
    if (!line) return fail(Code::invalidInput, kNotPassable);
    text += *line;
  }
  effects_.send(std::move(text));
}

void ManagementDialogue::handleVerificationFailed(const std::string& type, const std::optional<std::string>& reason) {
  // A wrong key passphrase ends up here and ends the tunnel; it is not asked for again.
  if (type != "Auth") return fail(Code::authFailed, "OpenVPN could not use the " + type + " password");
  auto challenge = reason ? OpenVPN::parseDynamicChallenge(*reason) : std::nullopt;
  // With a session token in hand openvpn signed in with the token, not the
  // account: on a refusal (a server restarted since, or the token expired)
  // it drops the token and asks for the account again.
  if (std::exchange(sessionToken_, false) && !challenge) {
    // The condition has cleared the flag, so if the account is refused next, with no new token in
    // between, that counts as a real failure.
    log(LogLevel::info, std::nullopt,
        "the server refused the session token" + (reason ? " (" + *reason + ")" : std::string()) +
            "; OpenVPN signs in with the account again");
    return;
  }
  if (!reason) return fail(Code::authFailed, "the server refused the username or password");
  if (challenge) {
    // Both go back to openvpn with the answer; a line break in either, or a
    // user name too long for one command line, would let the server add
    // management commands of its own.
    if (!OpenVPN::managementCommand("username", {"Auth", challenge->username}) ||
        !OpenVPN::isManagementArgument(challenge->state))
      return fail(Code::protocolError,
                  "the server's challenge is too long or holds a line break or NUL character, which OpenVPN cannot "
                  "take");
    // Copied first, because the call below moves the challenge away and the order in which its
    // arguments are evaluated is not fixed.
    auto text = challenge->text;
    auto echo = challenge->echo;
    // No failure: openvpn asks for the account again at once, and that
    // prompt waits for the answer.
    return ask({Question::Dynamic{std::move(*challenge)}}, TunnelChallenge::Kind::question, std::move(text), echo);
  }
  // An openvpn 2.6 server refuses a client without a shared data cipher
  // this way; that is no sign-in failure.
  auto code = OpenVPN::errorCode(*reason) == Code::proposalMismatch ? Code::proposalMismatch : Code::authFailed;
  fail(code, "the server refused the sign-in: " + *reason);
}

void ManagementDialogue::handleInfoMessage(const std::string& text) {
  // The parsed pair holds the echo flag first and the text second.
  if (auto challenge = OpenVPN::parseCRText(text))
    return ask({Question::CRText{}}, TunnelChallenge::Kind::question, challenge->second, challenge->first);
  // rfind() from position 0 matches only at the start of the text.
  if (text.rfind("WEB_AUTH:", 0) == 0 || text.rfind("OPEN_URL:", 0) == 0)
    return fail(Code::samlUnsupported,
                "the server asks for a sign-in in a web browser, which Tovik VPN does not offer for OpenVPN yet");
  log(LogLevel::info, std::nullopt, "the server says: " + text);
}

void ManagementDialogue::handleEnvironmentEnd() {
  // No environment is open when the block that ends did not begin with "UP".
  if (!environment_) return;
  auto environment = std::move(*environment_);
  environment_.reset();
  auto info = OpenVPN::tunnelInfo(environment, effects_.readDNSFile());
  if (!info) return fail(Code::tunnelSetupFailed, "OpenVPN reported the tunnel without an address on a tun interface");
  // Copied before the report moves `info` away.
  tunnel_ = *info;
  report({std::move(*info)});
  if (openVPNConnected_) {
    advance(ConnectionStage::tunnel);
    advance(ConnectionStage::routesDNS);
    advance(ConnectionStage::connected);
  }
}

void ManagementDialogue::ask(Question question, TunnelChallenge::Kind kind, std::optional<std::string> text,
                             bool echo) {
  // Numbers are not reused, so a late answer to an old question cannot hit a newer one.
  std::string id = "question-" + std::to_string(++questionCount_);
  {
    // Stored before it is shown, so that even an immediate answer finds it. The lock is released
    // before output(), which may then lead straight into takeAnswer() without a deadlock.
    std::lock_guard guard(lock_);
    questions_.insert_or_assign(id, std::move(question));
  }
  effects_.output({TunnelChallenge{id, kind, std::move(text), echo}});
}

std::optional<ManagementDialogue::Question> ManagementDialogue::takeAnswer(
    const std::string& id, const std::optional<SecretString>& response) {
  // Finding and erasing under one lock means that of two answers to the same question only the
  // first gets it.
  std::lock_guard guard(lock_);
  auto it = questions_.find(id);
  if (it == questions_.end()) return std::nullopt;
  Question question = std::move(it->second);
  questions_.erase(it);
  // Kept under the same lock as the removal, so handlePrompt() sees either the open question or
  // its answer, with no gap in which it would send the plain password. A dismissal is kept as an
  // empty answer, which makes the prompt wait.
  if (const auto* dynamic = std::get_if<Question::Dynamic>(&question.value))
    dynamicAnswer_ = std::pair{dynamic->challenge, response};
  return question;
}

void ManagementDialogue::deliverAnswer(const Question& question, const std::optional<SecretString>& response) {
  // A dismissed question of whatever kind ends the tunnel.
  if (!response) return fail(Code::authCancelled, "the question was not answered");
  if (failed_ || asked_) return;
  const std::string& answer = response->revealed();
  // Without a held prompt nothing is sent now; the next account prompt picks the answer up. The
  // held prompt is cleared before it is handled, since handlePrompt() may hold it again.
  if (std::holds_alternative<Question::Dynamic>(question.value)) {
    // takeAnswer() kept the answer; a prompt that waited for it goes now.
    if (auto held = std::exchange(heldPrompt_, std::nullopt)) handlePrompt(*held);
  } else if (const auto* code = std::get_if<Question::NewCode>(&question.value)) {
    // The new code goes into a copy, so start_ keeps its original values and a used code is not
    // sent again at the next prompt.
    OpenVPNStart start = start_;
    bool concatenate = false;
    if (const auto& challenge = code->prompt.staticChallenge) {
      start.challengeResponse = *response;
      concatenate = challenge->concatenate;
    } else {
      start.otp = *response;
    }
    sendStartAccount(start, concatenate);
  } else if (std::holds_alternative<Question::KeyPassword>(question.value)) {
    sendCommands({{"password", {"Private Key", answer}}});
  } else {
    // Left over is the CR_TEXT question. Base64 keeps line breaks and quotes in the answer out of
    // the command line: "123456" is sent as "MTIzNDU2".
    sendCommands({{"cr-response", {base64::encode(answer)}}});
  }
}

void ManagementDialogue::reconnect() {
  // In the other stages openvpn is already connecting, and a signal would only start that over.
  if (stage_ != ConnectionStage::connected) return;
  if (!start_.reconnect)
    return fail(Code::sessionNotResumed, "the network changed, and the profile does not reconnect by itself");
  // SIGUSR1 restarts the connection inside the running process. The stage changes only when
  // openvpn answers with RECONNECTING.
  effects_.send(*OpenVPN::managementCommand("signal", {"SIGUSR1"}));
}

void ManagementDialogue::managementMissing() {
  fail(Code::internal, "OpenVPN did not connect to its management socket");
}

std::vector<SupervisorOutput> ManagementDialogue::exitReport(std::int32_t status) {
  // Either fail() has reported the error already, or the end was asked for and is no error.
  if (failed_ || asked_) return {};
  // Stands when openvpn exits with status 0 and no failure was recorded. A recorded failure comes
  // before the status, and the stage alone decides only for a non-zero one.
  BridgeError error{stage_, Code::engineCrashed, std::string("OpenVPN stopped without being asked")};
  if (failure_) {
    error.code = failure_->first;
    error.message = failure_->second;
  } else if (status != 0) {
    error.code = codeByStage(stage_);
    error.message = "OpenVPN gave up without saying why";
  }
  return {SupervisorOutput{BridgeEvent{std::move(error)}}};
}

}  // namespace tovik
