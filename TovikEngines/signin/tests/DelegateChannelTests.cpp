// The delegate channel: calls reach the delegate on the main thread, answers
// and failures come back to the engine's coroutine on its own thread, and a
// cancelled wait ends at once while a later answer is dropped.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <thread>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include "TovikEngines/signin/DelegateChannel.hpp"
#include "TovikEngines/signin/tests/SignInTestSupport.hpp"

namespace tovik {
namespace {

AuthChallenge formQuestion(std::string id) {
  return AuthChallenge{std::move(id), "Sign in", std::nullopt, std::nullopt, false, AuthChallenge::Form{{}}};
}

TEST(DelegateChannelTests, CallsRunOnTheMainThreadAndAnswersReturnToTheEngine) {
  ManualExecutor main;
  ScriptedDelegate delegate;
  EngineThread engine;
  DelegateChannel channel(delegate, main);
  AuthAnswer answer{"c1", AuthAnswer::Action::submit, {{"password", SecretString("hunter2")}}, true};
  delegate.answers.push_back(answer);

  std::thread::id resumedOn;
  auto flow = [&]() -> asio::awaitable<AuthAnswer> {
    co_await channel.progress(ConnectionStage::auth);
    auto got = co_await channel.ask(formQuestion("c1"));
    resumedOn = std::this_thread::get_id();
    LogEvent line;
    line.message = "asked";
    co_await channel.log(line);
    co_return got;
  };
  auto result = engine.run<AuthAnswer>(main, flow());
  ASSERT_TRUE(result);
  ASSERT_TRUE(std::holds_alternative<AuthAnswer>(*result));
  EXPECT_EQ(std::get<AuthAnswer>(*result), answer);
  EXPECT_EQ(resumedOn, engine.id());
  EXPECT_FALSE(delegate.calledOffMain);
  EXPECT_EQ(delegate.stages, std::vector<ConnectionStage>{ConnectionStage::auth});
  ASSERT_EQ(delegate.asked.size(), 1u);
  EXPECT_EQ(delegate.asked[0].id, "c1");
  ASSERT_EQ(delegate.logged.size(), 1u);
  EXPECT_EQ(delegate.logged[0].message, "asked");
}

TEST(DelegateChannelTests, WithdrawnQuestionFailsTheCallUnchanged) {
  ManualExecutor main;
  ScriptedDelegate delegate;
  EngineThread engine;
  DelegateChannel channel(delegate, main);
  delegate.answers.push_back(Outcome<AuthAnswer>(std::make_exception_ptr(std::runtime_error("replaced"))));

  auto result = engine.run<AuthAnswer>(main, channel.ask(formQuestion("c1")));
  ASSERT_TRUE(result);
  ASSERT_TRUE(std::holds_alternative<std::exception_ptr>(*result));
  EXPECT_THROW(std::rethrow_exception(std::get<std::exception_ptr>(*result)), std::runtime_error);
}

TEST(DelegateChannelTests, CancelledWaitEndsAtOnceAndALateAnswerIsDropped) {
  ManualExecutor main;
  ScriptedDelegate delegate;  // no answers: the question stays open
  EngineThread engine;
  DelegateChannel channel(delegate, main);
  asio::cancellation_signal cancel;

  auto result = engine.run<AuthAnswer>(main, channel.ask(formQuestion("c1")), &cancel,
                                       [&] { return !delegate.open.empty(); });
  ASSERT_TRUE(result) << "the cancel ended the wait";
  ASSERT_TRUE(std::holds_alternative<std::exception_ptr>(*result));
  try {
    std::rethrow_exception(std::get<std::exception_ptr>(*result));
  } catch (const asio::system_error& error) {
    EXPECT_EQ(error.code(), asio::error::operation_aborted);
  }
  // The coordinator answers the closed question afterwards, as it does.
  ASSERT_EQ(delegate.open.size(), 1u);
  delegate.open[0](AuthAnswer{"c1", AuthAnswer::Action::cancel});
  main.runPending();
}

// The engine gives up on a question before the main thread has put it: the
// question is never put, and the main thread's task, run after the channel
// has gone with the sign-in, touches nothing of it.
TEST(DelegateChannelTests, QuestionCancelledBeforeTheMainThreadAsksIsNeverAsked) {
  ManualExecutor main;
  ScriptedDelegate delegate;
  delegate.answers.push_back(AuthAnswer{"c1", AuthAnswer::Action::submit});
  EngineThread engine;
  auto channel = std::make_unique<DelegateChannel>(delegate, main);
  asio::cancellation_signal cancel;
  std::atomic<bool> done{false};
  std::exception_ptr failure;

  asio::co_spawn(engine.io(), channel->ask(formQuestion("c1")),
                 asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr e, AuthAnswer) {
                   failure = e;
                   done = true;
                 }));
  // Runs on the engine thread after the call has been posted to the main thread.
  asio::post(engine.io(), [&] { cancel.emit(asio::cancellation_type::terminal); });
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!done && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_TRUE(done);
  ASSERT_TRUE(failure);
  EXPECT_THROW(std::rethrow_exception(failure), asio::system_error);

  channel.reset();
  main.runPending();
  EXPECT_TRUE(delegate.asked.empty()) << "a question the engine no longer waits for was put to the user";
  EXPECT_EQ(delegate.answers.size(), 1u);
}

}  // namespace
}  // namespace tovik
