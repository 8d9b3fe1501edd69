/*
 * Implements the service's clock on the system's clocks, as one shared instance built on first
 * use.
 */
#include "TovikVPNHelper/service/ServiceClock.hpp"

namespace tovik {

namespace {

class SystemClock final : public ServiceClock {
 public:
  Date now() const override { return std::chrono::system_clock::now(); }
  Monotonic::time_point monotonicNow() const override { return Monotonic::now(); }
  asio::awaitable<void> sleep(Monotonic::duration delay) override {
    // The timer takes the awaiting coroutine's executor, so the code after the wait resumes there
    // and no thread blocks meanwhile.
    asio::steady_timer timer(co_await asio::this_coro::executor, delay);
    co_await timer.async_wait(asio::use_awaitable);
  }
};

}  // namespace

std::shared_ptr<ServiceClock> ServiceClock::system() {
  static const auto clock = std::make_shared<SystemClock>();
  return clock;
}

}  // namespace tovik
