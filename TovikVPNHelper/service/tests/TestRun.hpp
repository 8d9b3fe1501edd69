// Running the service's asio work step by step in tests: drain what is ready,
// move a virtual clock instead of sleeping, and follow an operation until it
// completes; and the small file helpers the service tests share.
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <exception>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <asio.hpp>
#include <gtest/gtest.h>

#include "TovikVPNHelper/service/ServiceClock.hpp"
#include "core/logging/LogFile.hpp"
#include "helper-protocol/HelperReplies.hpp"

namespace tovik::testing {

namespace fs = std::filesystem;

// Runs whatever is ready on `io` without waiting for anything.
inline void drain(asio::io_context& io) {
  io.restart();
  io.poll();
}

// Monotonic time moves only when the test says so; every sleep that falls due
// on the way wakes in due order, each at its own time.
class VirtualClock final : public ServiceClock {
 public:
  Date now() const override {
    return base_ + std::chrono::duration_cast<std::chrono::system_clock::duration>(elapsed_);
  }
  Monotonic::time_point monotonicNow() const override { return Monotonic::time_point(elapsed_); }
  asio::awaitable<void> sleep(Monotonic::duration delay) override {
    auto timer =
        std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
    sleepers_.emplace(elapsed_ + delay, timer);
    asio::error_code ignored;
    co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ignored));
  }

  void advance(Monotonic::duration by, asio::io_context& io) {
    const auto target = elapsed_ + by;
    for (;;) {
      drain(io);
      auto next = sleepers_.begin();
      if (next == sleepers_.end() || next->first > target) break;
      elapsed_ = next->first;
      auto timer = next->second.lock();
      sleepers_.erase(next);
      if (timer) timer->cancel();
    }
    elapsed_ = target;
    drain(io);
  }

 private:
  const Date base_ = Date(std::chrono::seconds(1'750'000'000));
  Monotonic::duration elapsed_{};
  std::multimap<Monotonic::duration, std::weak_ptr<asio::steady_timer>> sleepers_;
};

// The outcome of one service operation, as far as it has got.
template <class T>
struct Pending {
  bool done = false;
  std::optional<T> value;
  std::exception_ptr error;

  T get() const {
    if (!done) throw std::logic_error("the operation has not completed");
    if (error) std::rethrow_exception(error);
    return *value;
  }
  // The refusal the operation ended with; fails the test for anything else.
  HelperFailure failure() const {
    EXPECT_TRUE(done) << "the operation has not completed";
    if (!error) {
      ADD_FAILURE() << "the operation succeeded";
      return {};
    }
    try {
      std::rethrow_exception(error);
    } catch (const HelperFailure& failure) {
      return failure;
    } catch (const std::exception& other) {
      ADD_FAILURE() << "not a HelperFailure: " << other.what();
    }
    return {};
  }
};

template <class T>
std::shared_ptr<Pending<T>> launch(asio::io_context& io, asio::awaitable<T> operation) {
  auto pending = std::make_shared<Pending<T>>();
  asio::co_spawn(io, std::move(operation), [pending](std::exception_ptr error, T value) {
    pending->done = true;
    pending->error = error;
    if (!error) pending->value = std::move(value);
  });
  return pending;
}

inline std::shared_ptr<Pending<std::monostate>> launch(asio::io_context& io, asio::awaitable<void> operation) {
  auto pending = std::make_shared<Pending<std::monostate>>();
  asio::co_spawn(io, std::move(operation), [pending](std::exception_ptr error) {
    pending->done = true;
    pending->error = error;
    if (!error) pending->value = std::monostate{};
  });
  return pending;
}

inline std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The helper log's records once `done` holds for them; the service hands
// records to the log on a thread of its own.
template <class Predicate>
std::vector<LogEvent> helperLogRecords(LogFile& file, Predicate done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (;;) {
    auto records = file.recent(1000);
    if (done(records) || std::chrono::steady_clock::now() >= deadline) return records;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

inline mode_t fileMode(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

}  // namespace tovik::testing
