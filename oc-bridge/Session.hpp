// The session machinery both working modes share: the session record, the
// host-command thread, stage lines without repeats, the wait for an answer,
// and the one recorded failure that ends a mode.
#pragma once

#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <cjson/cJSON.h>

#include "oc-bridge/Channel.hpp"

struct openconnect_info;

namespace tovik {

inline constexpr int kMaxAcceptedPins = 8;

struct tovik_session {
  tovik_io* channel = nullptr;
  int commandFd = -1;
  char endOfInputCommand = 'x';
  int logLevel = 1;
  const char* protocolForMessages = nullptr;
  unsigned challengeCounter = 0;
  const char* currentStage = nullptr;
  std::thread reader;

  // Guarded by mutex: the host-command thread writes them, the main thread waits on them.
  std::mutex mutex;
  std::condition_variable condition;
  cJSON* pendingAnswer = nullptr;
  bool cancelled = false;
  bool inputEnded = false;

  // The rest is touched by the main thread only.
  const char* failureStage = nullptr;
  const char* failureCode = nullptr;
  std::optional<std::string> failureMessage;
  std::optional<std::string> lastEngineError;
  std::optional<std::string> errorSinceAnswer;
  bool scriptRunning = false;
  std::optional<std::string> scriptFailure;
  bool reconnectRefused = false;
  std::optional<std::string> heldLine;
  bool heartbeatPending = false;
  int heartbeatCount = 0;
  openconnect_info* vpn = nullptr;

  // Auth mode.
  const char* protocol = nullptr;
  const char* username = nullptr;
  const char* authgroup = nullptr;
  bool tlsSeen = false;
  int answersGiven = 0;
  int rejections = 0;
  std::string acceptedPins[kMaxAcceptedPins];
  int acceptedPinCount = 0;

  // Connect mode.
  const char* serverCertPin = nullptr;
  const char* pinnedHost = nullptr;
  const char* pinnedAddress = nullptr;
  std::string scriptCommand;
  bool certificateChecked = false;
  bool tunnelUp = false;
  bool stopping = false;
};

// The one session record of the process; none when memory runs out.
tovik_session* tovik_new_session();
void tovik_session_init(tovik_session* session, tovik_io* channel, int level);
int tovik_log_level(const char* text);
int tovik_session_listen(tovik_session* session);
void tovik_session_command(tovik_session* session, char command);
int tovik_session_stage(tovik_session* session, const char* stage);
// Writes the challenge and waits for its answer; the caller owns the answer.
cJSON* tovik_session_ask(tovik_session* session, cJSON* challenge, const char* identifier);
const char* tovik_answer_action(const cJSON* answer);
bool tovik_session_cancelled(tovik_session* session);
void tovik_session_fail(tovik_session* session, const char* stage, const char* code, const char* message);
void tovik_session_clear_failure(tovik_session* session);
int tovik_session_report_failure(tovik_session* session, const char* fallbackCode);
// Records {"resolve", "resolve_failed", "cannot resolve NAME: REASON"} for a failed lookup.
void tovik_session_resolve_failed(tovik_session* session, const char* node, int lookupError);
// "c1", "c2", ... shared by certificate and form challenges.
std::string tovik_next_challenge_id(tovik_session* session);

// libopenconnect's progress callback; the context is the session record.
void tovik_session_progress(void* context, int level, const char* format, ...) __attribute__((format(printf, 3, 4)));
// The line with secret values masked.
std::string tovik_redacted(const std::string& line);

}  // namespace tovik
