// The bridge session shared by auth and connect mode.
#include "oc-bridge/Session.hpp"

#include <netdb.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>

namespace tovik {

namespace {

// The body of the reader thread, which passes host lines on to the main thread through the
// session. A null line with an error text is one bad line and is skipped with a warning; a null
// line without one is the end of the input and ends the loop.
void readInput(tovik_session* session) {
  for (;;) {
    const char* error = nullptr;
    cJSON* line = tovik_read(session->channel, &error);
    if (line == nullptr && error != nullptr) {
      tovik_write_log(session->channel, "warning", "invalid_input", error);
      continue;
    }
    if (line == nullptr) {
      {
        std::lock_guard<std::mutex> lock(session->mutex);
        session->inputEnded = true;
      }
      // The flag is set under the mutex and the lock dropped before waking, so a waiter in
      // tovik_session_ask cannot miss the change and can take the lock at once.
      session->condition.notify_all();
      tovik_session_command(session, session->endOfInputCommand);
      return;
    }
    const char* type = tovik_type(line);
    // The kinds are worked out before the line is handed over: once an answer sits in
    // pendingAnswer the main thread may take and free it, so the line is not read after that.
    bool isAnswer = strcmp(type, "answer") == 0;
    bool isCancel = strcmp(type, "cancel") == 0;
    bool isReconnect = strcmp(type, "reconnect") == 0;
    {
      std::lock_guard<std::mutex> lock(session->mutex);
      if (isAnswer) {
        // At most one answer is held. One that was not collected yet is freed here, and the newer
        // one takes its place.
        cJSON_Delete(session->pendingAnswer);
        session->pendingAnswer = line;
      } else if (isCancel) {
        session->cancelled = true;
      }
    }
    session->condition.notify_all();
    if (isCancel) {
      tovik_session_command(session, 'x');
    } else if (isReconnect) {
      tovik_session_command(session, 'p');
    } else if (!isAnswer) {
      tovik_write_log(session->channel, "warning", "invalid_input", "unexpected message type");
    }
    // An answer belongs to the session by now, or to whoever took it from there; the other kinds
    // are still owned here.
    if (!isAnswer) cJSON_Delete(line);
  }
}

}  // namespace

tovik_session* tovik_new_session() {
  // Never freed, and reachable from here until exit: libopenconnect's session
  // and the host-command thread live as long as the process.
  static tovik_session* session = new (std::nothrow) tovik_session();
  return session;
}

void tovik_session_init(tovik_session* session, tovik_io* channel, int level) {
  session->channel = channel;
  session->commandFd = -1;
  session->endOfInputCommand = 'x';
  // Only the upper end is limited: 5 becomes 2, while 1 stays 1.
  session->logLevel = level > 2 ? 2 : level;
}

// Gives 0 to 2, with no text counting as "info". An unknown name gives -1, and the comparison is
// case-sensitive.
int tovik_log_level(const char* text) {
  if (text == nullptr || strcmp(text, "info") == 0) return 1;
  if (strcmp(text, "error") == 0 || strcmp(text, "warning") == 0) return 0;
  if (strcmp(text, "debug") == 0 || strcmp(text, "trace") == 0) return 2;
  return -1;
}

int tovik_session_listen(tovik_session* session) {
  // std::thread throws when no thread can be started; callers get that as -1.
  try {
    session->reader = std::thread(readInput, session);
    // The thread may sit in read() until the process exits; nothing joins it.
    session->reader.detach();
  } catch (...) {
    return -1;
  }
  return 0;
}

void tovik_session_command(tovik_session* session, char command) {
  // Without a command descriptor the byte is dropped. A cancel is still seen, since readInput sets
  // the flag first.
  if (session->commandFd < 0) return;
  ssize_t written;
  do {
    written = ::write(session->commandFd, &command, 1);
  } while (written < 0 && errno == EINTR);
  if (written != 1) {
    tovik_write_log(session->channel, "warning", nullptr, "could not pass a command to libopenconnect");
  }
}

int tovik_session_stage(tovik_session* session, const char* stage) {
  // Stages are compared by text, but only the pointer is kept, so the caller's text must outlive
  // the session, as a literal does.
  if (session->currentStage != nullptr && strcmp(session->currentStage, stage) == 0) return 0;
  session->currentStage = stage;
  return tovik_write_stage(session->channel, stage);
}

cJSON* tovik_session_ask(tovik_session* session, cJSON* challenge, const char* identifier) {
  if (tovik_write(session->channel, challenge) != 0) return nullptr;
  std::unique_lock<std::mutex> lock(session->mutex);
  if (session->cancelled) return nullptr;
  // The state is checked under the lock before each wait, so an answer that came right after the
  // challenge was written is found. While "c2" is asked, an answer for "c1" is freed and the wait
  // goes on. End of input wins over a waiting answer.
  for (;;) {
    if (session->inputEnded) return nullptr;
    if (session->pendingAnswer != nullptr) {
      cJSON* answer = session->pendingAnswer;
      session->pendingAnswer = nullptr;
      const cJSON* id = cJSON_GetObjectItemCaseSensitive(answer, "id");
      if (cJSON_IsString(id) && strcmp(id->valuestring, identifier) == 0) return answer;
      cJSON_Delete(answer);  // an answer to an older challenge
    }
    session->condition.wait(lock);
    if (session->cancelled) return nullptr;
  }
}

// The text belongs to the answer, so it must be used before the answer is deleted. A missing or
// non-string action gives an empty text.
const char* tovik_answer_action(const cJSON* answer) {
  const cJSON* action = cJSON_GetObjectItemCaseSensitive(answer, "action");
  return cJSON_IsString(action) ? action->valuestring : "";
}

bool tovik_session_cancelled(tovik_session* session) {
  std::lock_guard<std::mutex> lock(session->mutex);
  return session->cancelled || session->inputEnded;
}

void tovik_session_fail(tovik_session* session, const char* stage, const char* code, const char* message) {
  // The first failure stands until it is cleared, so later errors that follow from it cannot hide
  // the cause. Stage and code are kept as pointers; the message is copied.
  if (session->failureCode != nullptr) return;
  session->failureStage = stage;
  session->failureCode = code;
  session->failureMessage = message == nullptr ? std::nullopt : std::optional<std::string>(message);
}

void tovik_session_clear_failure(tovik_session* session) {
  session->failureStage = nullptr;
  session->failureCode = nullptr;
  session->failureMessage.reset();
}

int tovik_session_report_failure(tovik_session* session, const char* fallbackCode) {
  if (session->failureCode == nullptr) {
    // A cancel also makes the engine's work fail, so it is looked at before the fallback code and
    // the engine's last error text.
    if (tovik_session_cancelled(session)) {
      tovik_session_fail(session, session->currentStage, "auth_cancelled", "cancelled by the host");
    } else {
      tovik_session_fail(session, session->currentStage, fallbackCode,
                         session->lastEngineError ? session->lastEngineError->c_str() : nullptr);
    }
  }
  return tovik_write_error(session->channel, session->failureStage, session->failureCode,
                           session->failureMessage ? session->failureMessage->c_str() : "");
}

void tovik_session_resolve_failed(tovik_session* session, const char* node, int lookupError) {
  char message[1024];
  snprintf(message, sizeof message, "cannot resolve %s: %s", node != nullptr ? node : "?", gai_strerror(lookupError));
  tovik_session_fail(session, "resolve", "resolve_failed", message);
}

std::string tovik_next_challenge_id(tovik_session* session) {
  char id[16];
  // The counter starts at 0 and is raised first, so the first id is "c1".
  snprintf(id, sizeof id, "c%u", ++session->challengeCounter);
  return id;
}

}  // namespace tovik
