// The delegate as an engine's coroutines call it: each call is posted to the
// main thread, where the AuthenticationDelegate runs, and its answer is
// posted back to the calling coroutine's executor. Cancelling the awaiting
// operation (its cancellation slot) ends the wait at once with
// asio::error::operation_aborted; an answer that comes later is dropped, and
// a call the main thread has not made yet is not made at all, so no question
// is put to the user after the engine stopped waiting for it.
#pragma once

#include <exception>
#include <functional>
#include <variant>

#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/error.hpp>
#include <asio/system_error.hpp>
#include <asio/use_awaitable.hpp>

#include "TovikEngines/async/ForeignCompletion.hpp"
#include "TovikEngines/signin/AuthenticationDelegate.hpp"
#include "platform/mainthread/MainExecutor.hpp"

namespace tovik {

class DelegateChannel {
 public:
  // Both must outlive every call; the channel itself need only outlive the
  // waits (the main thread's part of a call never touches it).
  DelegateChannel(AuthenticationDelegate& delegate, MainExecutor& main) : delegate_(delegate), main_(main) {}

  asio::awaitable<AuthAnswer> ask(AuthChallenge challenge);
  asio::awaitable<void> progress(ConnectionStage stage);
  asio::awaitable<void> log(LogEvent event);

 private:
  // Runs `call` on the main thread and waits for the outcome it reports.
  template <class T>
  asio::awaitable<T> onMain(std::function<void(Completion<T>)> call);

  AuthenticationDelegate& delegate_;
  MainExecutor& main_;
};

template <class T>
asio::awaitable<T> DelegateChannel::onMain(std::function<void(Completion<T>)> call) {
  return asio::async_initiate<decltype(asio::use_awaitable), void(std::exception_ptr, T)>(
      [this](auto handler, std::function<void(Completion<T>)> call) {
        using Operation = ForeignCompletion<std::decay_t<decltype(handler)>, std::exception_ptr, T>;
        auto operation = Operation::start(std::move(handler), [] {
          return std::tuple<std::exception_ptr, T>(
              std::make_exception_ptr(asio::system_error(asio::error::operation_aborted)), T{});
        });
        main_.post([operation, call = std::move(call)] {
          if (!operation->pending()) return;  // cancelled before its turn came
          call([operation](Outcome<T> outcome) {
            if (outcome.hasValue())
              operation->complete(nullptr, std::move(outcome).value());
            else
              operation->complete(outcome.error(), T{});
          });
        });
      },
      asio::use_awaitable, std::move(call));
}

}  // namespace tovik
