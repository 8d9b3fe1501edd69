// One sign-in engine's run for the connection coordinator: the engine's
// authenticate on a strand of the engines' executor, its delegate reached
// through a DelegateChannel on the main thread, and its result posted back
// to the main thread. Cancelling it is a terminal cancellation of the
// engine's operation, which then ends with asio::error::operation_aborted.
//
// The run keeps the delegate and the channel alive until its result has
// been handed over on the main thread, so the last of them goes there and
// never while the main thread is making a delegate call. What lives on the
// strand (the strand itself, the cancellation signal) goes with the engine's
// operation, so a result still queued on the main thread holds nothing of
// the engines' executor.
#pragma once

#include <memory>

#include <asio/any_io_executor.hpp>

#include "TovikEngines/signin/VPNEngine.hpp"

namespace tovik {

class EngineSignIn : public std::enable_shared_from_this<EngineSignIn> {
 public:
  // The engine must outlive the run; `done` is called once, on the main
  // thread, with the session or the engine's failure.
  static std::shared_ptr<EngineSignIn> start(const VPNEngine& engine, AuthenticationRequest request,
                                             std::unique_ptr<AuthenticationDelegate> delegate, MainExecutor& main,
                                             asio::any_io_executor executor, Completion<AuthenticatedSession> done);
  EngineSignIn(const EngineSignIn&) = delete;
  EngineSignIn& operator=(const EngineSignIn&) = delete;

  // Any thread; nothing once the engine has finished.
  void cancel();

 private:
  struct OnStrand;

  EngineSignIn(std::unique_ptr<AuthenticationDelegate> delegate, MainExecutor& main);

  std::unique_ptr<AuthenticationDelegate> delegate_;
  DelegateChannel channel_;
  std::weak_ptr<OnStrand> strand_;
};

}  // namespace tovik
