#include "TovikEngines/signin/DelegateChannel.hpp"

namespace tovik {

// The calls are built as named values outside any co_await expression: g++ 12
// mishandles a capturing lambda made as a temporary inside one. They hold the
// delegate itself, not the channel, which may be gone when the main thread
// runs them.

asio::awaitable<AuthAnswer> DelegateChannel::ask(AuthChallenge challenge) {
  std::function<void(Completion<AuthAnswer>)> call = [&delegate = delegate_,
                                                      challenge = std::move(challenge)](Completion<AuthAnswer> done) {
    delegate.ask(challenge, done);
  };
  return onMain<AuthAnswer>(std::move(call));
}

asio::awaitable<void> DelegateChannel::progress(ConnectionStage stage) {
  std::function<void(Completion<std::monostate>)> call = [&delegate = delegate_,
                                                          stage](Completion<std::monostate> done) {
    delegate.progress(stage, [done] { done(std::monostate{}); });
  };
  auto reported = onMain<std::monostate>(std::move(call));
  co_await std::move(reported);
}

asio::awaitable<void> DelegateChannel::log(LogEvent event) {
  std::function<void(Completion<std::monostate>)> call = [&delegate = delegate_,
                                                          event = std::move(event)](Completion<std::monostate> done) {
    delegate.log(event, [done] { done(std::monostate{}); });
  };
  auto logged = onMain<std::monostate>(std::move(call));
  co_await std::move(logged);
}

}  // namespace tovik
