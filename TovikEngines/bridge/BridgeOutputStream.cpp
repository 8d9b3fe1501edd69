/*
 * Carries outputs from producers on any thread to one awaiting reader. push and end change the
 * state under the mutex, take the stored wake-up and call it after unlocking. next looks at the
 * queue and, when it is empty and not ended, waits in change and then looks again.
 */
#include <asio/async_result.hpp>
#include <asio/error.hpp>
#include <asio/use_awaitable.hpp>

#include "TovikEngines/async/ForeignCompletion.hpp"
#include "TovikEngines/bridge/BridgeTransport.hpp"

namespace tovik {

void BridgeOutputStream::push(BridgeOutput item) {
  std::function<void()> wake;
  {
    std::lock_guard lock(mutex_);
    if (ended_) return;
    items_.push_back(std::move(item));
    // Taking the wake-up out leaves wake_ empty, so one wait is woken once.
    wake = std::exchange(wake_, nullptr);
  }
  if (wake) wake();
}

void BridgeOutputStream::end() {
  std::function<void()> wake;
  {
    std::lock_guard lock(mutex_);
    ended_ = true;
    wake = std::exchange(wake_, nullptr);
  }
  if (wake) wake();
}

asio::awaitable<std::optional<BridgeOutput>> BridgeOutputStream::next() {
  for (;;) {
    std::optional<BridgeOutput> item;
    bool ended = false;
    {
      std::lock_guard lock(mutex_);
      if (!items_.empty()) {
        item.emplace(std::move(items_.front()));
        items_.pop_front();
      }
      ended = ended_;
    }
    // An item goes before the end: with two left after end(), the reader gets both, then none.
    if (item || ended) co_return item;
    co_await change();
  }
}

// A wake-up, not a hand-over: the reader takes the item from the queue
// itself, so a wait that was cancelled in the meantime loses nothing.
asio::awaitable<void> BridgeOutputStream::change() {
  return asio::async_initiate<decltype(asio::use_awaitable), void(std::error_code)>(
      [this](auto handler) {
        using Operation = ForeignCompletion<std::decay_t<decltype(handler)>, std::error_code>;
        auto operation = Operation::start(std::move(handler),
                                          [] { return std::tuple<std::error_code>(asio::error::operation_aborted); });
        // Looked at again under the lock: an item pushed since next() released it found no wake_
        // to call.
        std::unique_lock lock(mutex_);
        if (!items_.empty() || ended_) {
          lock.unlock();
          operation->complete(std::error_code());
          return;
        }
        wake_ = [operation] { operation->complete(std::error_code()); };
      },
      asio::use_awaitable);
}

}  // namespace tovik
