// An asio operation whose result comes from outside asio (a thread of its
// own, the application's main thread): completed exactly once, by the first
// of its result and a cancellation through the handler's cancellation slot.
// The handler always runs on its own executor, whose context counts the
// operation as outstanding work until then. A result that arrives after a
// cancellation is dropped.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <tuple>
#include <utility>

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/cancellation_type.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/post.hpp>

namespace tovik {

template <class Handler, class... Args>
class ForeignCompletion : public std::enable_shared_from_this<ForeignCompletion<Handler, Args...>> {
 public:
  // Starts the operation: call from the initiation, on the handler's
  // executor. A cancellation completes it with the arguments `cancelled`
  // gives.
  static std::shared_ptr<ForeignCompletion> start(Handler handler, std::function<std::tuple<Args...>()> cancelled) {
    auto self = std::shared_ptr<ForeignCompletion>(new ForeignCompletion(std::move(handler)));
    auto slot = asio::get_associated_cancellation_slot(*self->handler_);
    if (slot.is_connected())
      slot.assign([weak = std::weak_ptr<ForeignCompletion>(self), cancelled = std::move(cancelled)](
                      asio::cancellation_type) {
        if (auto strong = weak.lock()) std::apply([&](auto&&... a) { strong->complete(std::move(a)...); }, cancelled());
      });
    return self;
  }

  // Whether nothing has completed the operation yet (a result or a
  // cancellation): work that only serves its result can be skipped when
  // not. Any thread.
  bool pending() const {
    std::lock_guard lock(mutex_);
    return handler_.has_value();
  }

  // Completes the operation unless it is complete already. Any thread.
  void complete(Args... args) {
    std::optional<Handler> handler;
    std::optional<Work> work;
    {
      std::lock_guard lock(mutex_);
      if (!handler_) return;
      handler.emplace(std::move(*handler_));
      handler_.reset();
      work.emplace(std::move(*work_));
      work_.reset();
    }
    auto executor = work->get_executor();
    asio::post(executor, [handler = std::move(*handler), work = std::move(*work),
                          args = std::make_tuple(std::move(args)...)]() mutable {
      asio::get_associated_cancellation_slot(handler).clear();
      std::apply([&](auto&&... a) { std::move(handler)(std::move(a)...); }, std::move(args));
    });
  }

 private:
  using Work = asio::executor_work_guard<asio::associated_executor_t<Handler>>;

  explicit ForeignCompletion(Handler handler)
      : handler_(std::move(handler)), work_(asio::make_work_guard(asio::get_associated_executor(*handler_))) {}

  mutable std::mutex mutex_;
  std::optional<Handler> handler_;
  std::optional<Work> work_;
};

}  // namespace tovik
