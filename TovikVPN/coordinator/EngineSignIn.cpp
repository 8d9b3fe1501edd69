/*
 * Runs one engine sign-in on a fresh strand and hands its result to the main thread. start posts
 * to that strand, where co_spawn runs the engine's coroutine; the completion handler turns the
 * stored session or exception into one Outcome and posts it to the main executor. cancel goes
 * through the same strand, so starting, finishing and cancelling never overlap.
 */
#include "TovikVPN/coordinator/EngineSignIn.hpp"

#include <optional>
#include <utility>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>

namespace tovik {

// Touched only on the strand, apart from the strand itself.
struct EngineSignIn::OnStrand {
  explicit OnStrand(asio::any_io_executor executor) : strand(asio::make_strand(std::move(executor))) {}

  asio::strand<asio::any_io_executor> strand;
  asio::cancellation_signal cancel;
  bool finished = false;
};

namespace {

// Catches everything, so that the session (which has no empty form) never
// travels through co_spawn's completion.
asio::awaitable<void> authenticate(const VPNEngine& engine, AuthenticationRequest request, DelegateChannel& channel,
                                   std::shared_ptr<std::optional<AuthenticatedSession>> session,
                                   std::shared_ptr<std::exception_ptr> failure) {
  // The call itself sits inside the try, so an engine that throws before it returns its awaitable
  // also ends as a stored failure.
  try {
    auto signingIn = engine.authenticate(std::move(request), channel);
    session->emplace(co_await std::move(signingIn));
  } catch (...) {
    *failure = std::current_exception();
  }
}

}  // namespace

std::shared_ptr<EngineSignIn> EngineSignIn::start(const VPNEngine& engine, AuthenticationRequest request,
                                                  std::unique_ptr<AuthenticationDelegate> delegate, MainExecutor& main,
                                                  asio::any_io_executor executor,
                                                  Completion<AuthenticatedSession> done) {
  auto self = std::shared_ptr<EngineSignIn>(new EngineSignIn(std::move(delegate), main));
  auto onStrand = std::make_shared<OnStrand>(std::move(executor));
  // Set before the post and before the caller gets the run, so cancel can read it from another
  // thread without a lock.
  self->strand_ = onStrand;
  // Spawned from the strand itself, so that the cancellation slot is only
  // ever touched there.
  asio::post(onStrand->strand, [self, onStrand, &engine, &main, request = std::move(request),
                                done = std::move(done)]() mutable {
    auto session = std::make_shared<std::optional<AuthenticatedSession>>();
    auto failure = std::make_shared<std::exception_ptr>();
    auto finished = [self, onStrand, &main, session, failure, done = std::move(done)](std::exception_ptr error) {
      onStrand->finished = true;
      // An error from co_spawn itself wins; otherwise this takes the exception the coroutine
      // stored, which is null after a successful sign-in.
      if (!error) error = *failure;
      std::optional<Outcome<AuthenticatedSession>> outcome;
      if (*session && !error)
        outcome.emplace(std::move(**session));
      else
        outcome.emplace(error);
      main.post([self, done, outcome = std::move(*outcome)]() mutable { done(std::move(outcome)); });
    };
    asio::co_spawn(onStrand->strand, authenticate(engine, std::move(request), self->channel_, session, failure),
                   asio::bind_cancellation_slot(onStrand->cancel.slot(), std::move(finished)));
  });
  return self;
}

// delegate_ is declared before channel_, so it is filled when the channel is built from it and
// destroyed after it.
EngineSignIn::EngineSignIn(std::unique_ptr<AuthenticationDelegate> delegate, MainExecutor& main)
    : delegate_(std::move(delegate)), channel_(*delegate_, main) {}

void EngineSignIn::cancel() {
  auto onStrand = strand_.lock();
  if (!onStrand) return;
  // Queued behind start's own post, so even a cancel straight after start finds the slot
  // connected. The flag skips an emit that arrives once the operation is over.
  asio::post(onStrand->strand, [onStrand] {
    if (!onStrand->finished) onStrand->cancel.emit(asio::cancellation_type::terminal);
  });
}

}  // namespace tovik
