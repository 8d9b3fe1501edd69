// The tunnel service's time: the wall-clock moments its events and status
// carry, and the waits it makes on a monotonic clock (the network check one
// second after a tunnel connects, the orphan ending's checks). The helper uses
// the system's clocks; tests move a virtual clock instead of sleeping.
#pragma once

#include <chrono>
#include <memory>

#include <asio.hpp>

#include "core/json/TovikJSON.hpp"

namespace tovik {

class ServiceClock {
 public:
  using Monotonic = std::chrono::steady_clock;

  virtual ~ServiceClock() = default;

  virtual Date now() const = 0;
  virtual Monotonic::time_point monotonicNow() const = 0;
  // Completes on the awaiting coroutine's executor once `delay` has passed on
  // the monotonic clock.
  virtual asio::awaitable<void> sleep(Monotonic::duration delay) = 0;

  // The system's clocks, shared by every user.
  static std::shared_ptr<ServiceClock> system();
};

}  // namespace tovik
