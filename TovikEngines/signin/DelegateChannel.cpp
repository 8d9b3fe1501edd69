#include "TovikEngines/signin/DelegateChannel.hpp"

namespace tovik {

// The calls are built as named values outside any co_await expression: g++ 12
// mishandles a capturing lambda made as a temporary inside one.

asio::awaitable<AuthAnswer> DelegateChannel::ask(AuthChallenge challenge) {
  std::function<void(Completion<AuthAnswer>)> call = [this, challenge = std::move(challenge)](
                                                         Completion<AuthAnswer> done) { delegate_.ask(challenge, done); };
  return onMain<AuthAnswer>(std::move(call));
}

asio::awaitable<void> DelegateChannel::progress(ConnectionStage stage) {
  std::function<void(Completion<std::monostate>)> call = [this, stage](Completion<std::monostate> done) {
    delegate_.progress(stage, [done] { done(std::monostate{}); });
  };
  auto reported = onMain<std::monostate>(std::move(call));
  co_await std::move(reported);
}

asio::awaitable<void> DelegateChannel::log(LogEvent event) {
  std::function<void(Completion<std::monostate>)> call = [this, event = std::move(event)](
                                                             Completion<std::monostate> done) {
    delegate_.log(event, [done] { done(std::monostate{}); });
  };
  auto logged = onMain<std::monostate>(std::move(call));
  co_await std::move(logged);
}

}  // namespace tovik
