// The callbacks of one sign-in, through which an engine reaches the user:
// questions, the stage reached, log lines. The connection coordinator
// implements them on the application's main thread; an engine, which runs
// on a background executor, calls them through a DelegateChannel.
#pragma once

#include <functional>

#include "core/logging/LogEvent.hpp"
#include "core/model/AuthChallenge.hpp"
#include "core/model/Enums.hpp"
#include "platform/mainthread/MainTask.hpp"

namespace tovik {

// Every operation is called on the main thread and answers through `done`,
// exactly once and on the main thread (it may do so before it returns).
// Within one sign-in the engine calls them one after another, never two at
// once, and none after the sign-in has ended.
class AuthenticationDelegate {
 public:
  virtual ~AuthenticationDelegate() = default;

  // The user's answer. A question the user closes, or one still open when
  // the user disconnects, is answered with action cancel and no values. It
  // fails only when the coordinator withdraws the question because another
  // replaces it; engines let that failure end the sign-in unchanged.
  virtual void ask(AuthChallenge challenge, Completion<AuthAnswer> done) = 0;
  // The stage to show while signing in. Cannot fail.
  virtual void progress(ConnectionStage stage, std::function<void()> done) = 0;
  // A line to redact, record and show. Cannot fail.
  virtual void log(LogEvent event, std::function<void()> done) = 0;
};

}  // namespace tovik
