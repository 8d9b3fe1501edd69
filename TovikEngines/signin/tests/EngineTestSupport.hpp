// What the tests of the three sign-in engines share: one sign-in run to its
// end with a scripted delegate, its failure as a ConnectionError, and the
// helper's own check of the start data it produced.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "TovikEngines/signin/VPNEngine.hpp"
#include "TovikEngines/signin/tests/SignInTestSupport.hpp"
#include "core/model/ConnectionError.hpp"
#include "helper-protocol/HelperReplies.hpp"
#include "helper-protocol/TunnelStartRequest.hpp"

namespace tovik {

struct SignInResult {
  bool finished = false;
  std::optional<AuthenticatedSession> session;
  std::exception_ptr failure;

  // The failure as a ConnectionError; a test failure when it is anything else.
  ConnectionError connectionError() const {
    if (session || !failure) {
      ADD_FAILURE() << (finished ? "the sign-in succeeded" : "the sign-in did not finish");
      return {};
    }
    try {
      std::rethrow_exception(failure);
    } catch (const ConnectionError& error) {
      return error;
    } catch (const std::exception& other) {
      ADD_FAILURE() << "not a ConnectionError: " << other.what();
    }
    return {};
  }
};

inline std::string describe(const ConnectionError& error) {
  return (error.stage ? std::string(rawValue(*error.stage)) : "-") + "/" + std::string(rawValue(error.code)) + " " +
         error.detail.value_or("<none>");
}

// One sign-in with `delegate` on a thread of its own (or `thread`), the
// main thread's tasks run meanwhile; `cancel` is emitted once `cancelWhen`
// holds.
inline SignInResult signIn(const VPNEngine& engine, AuthenticationRequest request, ScriptedDelegate& delegate,
                           EngineThread* thread = nullptr, asio::cancellation_signal* cancel = nullptr,
                           std::function<bool()> cancelWhen = {},
                           std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  ManualExecutor main;
  DelegateChannel channel(delegate, main);
  std::optional<EngineThread> own;
  if (!thread) thread = &own.emplace();
  auto outcome = thread->run<AuthenticatedSession>(main, engine.authenticate(std::move(request), channel), cancel,
                                                   std::move(cancelWhen), limit);
  SignInResult result;
  result.finished = outcome.has_value();
  if (outcome) {
    if (auto* session = std::get_if<AuthenticatedSession>(&*outcome))
      result.session = std::move(*session);
    else
      result.failure = std::get<std::exception_ptr>(*outcome);
  }
  return result;
}

// Why the helper refuses a tunnel start with these credentials; empty when
// it accepts them.
inline std::string helperRefusal(const TunnelCredentials& credentials) {
  TunnelStartRequest request{UUID::random(), std::nullopt, credentials, std::nullopt, false, LogLevel::info};
  try {
    request.validate();
  } catch (const HelperFailure& failure) {
    return failure.what();
  }
  return {};
}

// A form question's fields as "id:type:label", with ":rememberable" where so.
inline std::vector<std::string> formShape(const AuthChallenge& question) {
  std::vector<std::string> fields;
  for (const auto& field : std::get<AuthChallenge::Form>(question.content).fields)
    fields.push_back(field.id + ":" + std::string(rawValue(field.type)) + ":" + field.label +
                     (field.rememberable ? ":rememberable" : ""));
  return fields;
}

inline AuthAnswer submit(std::map<std::string, SecretString> values, bool remember = false) {
  return AuthAnswer{"not-compared", AuthAnswer::Action::submit, std::move(values), remember};
}

inline AuthAnswer closed() { return AuthAnswer{"not-compared", AuthAnswer::Action::cancel}; }

}  // namespace tovik
