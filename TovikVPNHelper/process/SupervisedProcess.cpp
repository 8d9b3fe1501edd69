// The supervised engine process on its strand: spawn, readers, exit watch
// through the pidfd, the 2-second drain, the one `exited`, queued input and
// the staged stop.
#include "TovikVPNHelper/process/SupervisedProcess.hpp"

#include <fcntl.h>
#include <signal.h>

#include <array>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <system_error>

#include "TovikVPNHelper/process/BridgeRunner.hpp"
#include "core/text/UTF8.hpp"

namespace tovik {

using namespace std::chrono_literals;

// Each step's time counts from the step before it, so the waits add up. With 15 s, 5 s and 5 s the
// command runs at 0 s, SIGTERM goes out at 15 s, the group is killed at 20 s and the stop gives up
// at 25 s.
SupervisedProcess::StopPlan SupervisedProcess::StopPlan::commandThenSignals(std::function<void()> command,
                                                                            Duration grace, Duration kill,
                                                                            Duration last) {
  StopPlan plan;
  plan.steps.push_back({0ms, StopStep::Action::command, std::move(command)});
  plan.steps.push_back({grace, StopStep::Action::terminate, {}});
  plan.steps.push_back({kill, StopStep::Action::killGroup, {}});
  plan.finalWait = last;
  return plan;
}

// With 10 s and 5 s: SIGTERM at 0 s, the group kill at 10 s, and the stop gives up at 15 s.
SupervisedProcess::StopPlan SupervisedProcess::StopPlan::signals(Duration kill, Duration last) {
  StopPlan plan;
  plan.steps.push_back({0ms, StopStep::Action::terminate, {}});
  plan.steps.push_back({kill, StopStep::Action::killGroup, {}});
  plan.finalWait = last;
  return plan;
}

// Every pending read, wait and timer holds a shared pointer to this object, so it can outlive its
// SupervisedProcess until the last of them has completed.
class SupervisedProcess::Impl : public std::enable_shared_from_this<Impl> {
 public:
  Impl(asio::any_io_executor executor, Configuration configuration, Handlers handlers,
       SupervisorOutputHandler output)
      : strand_(asio::make_strand(std::move(executor))),
        config_(std::move(configuration)),
        handlers_(std::move(handlers)),
        output_(std::move(output)),
        outputPipe_(strand_),
        errorPipe_(strand_),
        exitWatch_(strand_),
        input_(strand_),
        exitPoll_(strand_),
        drainTimer_(strand_),
        stopTimer_(strand_),
        outputFramer_(config_.outputLineLimit),
        errorFramer_(config_.errorLineLimit) {}

  // Declared first because members are built in declaration order and the pipes, the socket and
  // the timers below are built from it.
  const Strand strand_;

  void start();
  void detach();
  void closeAll();

  std::optional<std::int32_t> pid() const {
    std::lock_guard guard(lock_);
    return pid_;
  }
  std::optional<std::int32_t> status() const {
    std::lock_guard guard(lock_);
    return status_;
  }

  // Strand only, from here on.
  void deliverNow(SupervisorOutput output);
  void queueInput(std::string bytes);
  void closeInputAfterWrites();
  void beginStop();
  void addStopWaiter(std::function<void()> done);

 private:
  void readOutput();
  void outputRead(const std::error_code& error, std::size_t size);
  void readErrors();
  void errorsRead(const std::error_code& error, std::size_t size);
  void lineOut(const JSONLinesFramer::Result& line);
  void streamEnded();
  void watchExit();
  void exitSignalled(const std::error_code& error);
  void exitObserved(std::int32_t status);
  void maybeReport();
  void writeNext();
  void scheduleStep();
  void stepDue();
  void completeStops();
  // Reads the child's own status, which is strand-confined; status_ is the copy that other threads
  // may read under the lock.
  bool exited() const { return child_ && child_->status(); }

  // Runs one of the owner's functions unless the owner has gone, and lets
  // the owner's destructor wait until it has returned.
  template <class F>
  void callOut(F&& function) {
    {
      // The check and the count share one hold of the lock. So detach() either comes first and the
      // function is skipped, or it sees the count and waits.
      std::lock_guard guard(lock_);
      if (detached_) return;
      ++callouts_;
    }
    // A scope guard, so the count also drops if the function throws; otherwise detach() could wait
    // forever.
    struct Leave {
      Impl* impl;
      ~Leave() {
        {
          std::lock_guard guard(impl->lock_);
          --impl->callouts_;
        }
        impl->calloutEnded_.notify_all();
      }
    } leave{this};
    // Runs without the lock, so the function may call pid() or status(), which take it, without
    // deadlock.
    function();
  }

  const Configuration config_;
  const Handlers handlers_;
  const SupervisorOutputHandler output_;

  mutable std::mutex lock_;
  std::condition_variable calloutEnded_;
  // Behind lock_.
  std::optional<std::int32_t> pid_;
  std::optional<std::int32_t> status_;
  bool started_ = false;
  bool detached_ = false;
  // A count and not a flag: a handler that calls deliver() on the strand starts a second callout
  // inside its own.
  int callouts_ = 0;

  // Confined to the strand.
  std::optional<ChildProcess> child_;
  asio::posix::stream_descriptor outputPipe_;
  asio::posix::stream_descriptor errorPipe_;
  asio::posix::stream_descriptor exitWatch_;  // a duplicate of the child's pidfd
  asio::local::stream_protocol::socket input_;
  asio::steady_timer exitPoll_;
  asio::steady_timer drainTimer_;
  asio::steady_timer stopTimer_;
  JSONLinesFramer outputFramer_;
  JSONLinesFramer errorFramer_;
  std::array<char, 65536> outputBuffer_{};
  std::array<char, 16384> errorBuffer_{};
  // From 0 to 2: the pipes whose end still holds back the final report. The drain timer sets it to
  // 0 even while a pipe is open.
  int openStreams_ = 0;
  // Once true, no further line, diagnostic or delivered output goes out.
  bool reported_ = false;
  // The front string is the one being written. Adding to the back of a deque leaves that string
  // where it is, so asio's pointer into it stays valid.
  std::deque<std::string> pendingInput_;
  bool writing_ = false;
  bool closeAfterWrites_ = false;
  bool stopping_ = false;
  std::size_t nextStep_ = 0;
  std::vector<std::function<void()>> stopWaiters_;
};

void SupervisedProcess::Impl::start() {
  {
    std::lock_guard guard(lock_);
    if (started_) throw std::logic_error("a supervised process starts once");
    // Set before the spawn, so an attempt that fails also uses up the one start.
    started_ = true;
  }
  ChildProcess child = [&] {
    try {
      return ChildProcess::spawn(config_.spawn);
    } catch (const std::system_error& e) {
      throw BridgeRunner::RunError::spawnFailed(e.code().value());
    }
  }();
  try {
    // asio closes the descriptor it is given, so it gets a duplicate and the child keeps its own
    // pidfd for signals and reaping. The duplicate is numbered 3 or higher, clear of the standard
    // streams, and is closed on exec.
    int watch = fcntl(child.pidfd(), F_DUPFD_CLOEXEC, 3);
    if (watch < 0) throw std::system_error(errno, std::generic_category(), "fcntl");
    exitWatch_.assign(watch);
    // release() hands the descriptor over to asio, which closes it from then on; the same holds
    // for the two below.
    if (child.output()) outputPipe_.assign(child.output().release());
    if (child.errors()) errorPipe_.assign(child.errors().release());
    if (child.input()) input_.assign(asio::local::stream_protocol(), child.input().release());
  } catch (const std::system_error& e) {
    // Nothing watches the child yet; it must not outlive the failed start.
    child.signal(SIGKILL);
    child.reap();
    throw BridgeRunner::RunError::spawnFailed(e.code().value());
  }
  // Counts just the pipes that exist: 1 when the errors are merged into the output or discarded, 2
  // when they have a pipe of their own.
  openStreams_ = (outputPipe_.is_open() ? 1 : 0) + (errorPipe_.is_open() ? 1 : 0);
  {
    std::lock_guard guard(lock_);
    // Taken before the child is moved into child_.
    pid_ = child.pid();
  }
  child_.emplace(std::move(child));
  // Everything the handlers touch is in place before the first one can run.
  if (outputPipe_.is_open()) readOutput();
  if (errorPipe_.is_open()) readErrors();
  watchExit();
}

// After this no new callout starts. On another thread it also waits for those under way; on the
// strand that wait would never end, since the caller is itself inside one.
void SupervisedProcess::Impl::detach() {
  std::unique_lock guard(lock_);
  detached_ = true;
  // From inside a handler, the running callout is the caller itself.
  if (!strand_.running_in_this_thread()) calloutEnded_.wait(guard, [this] { return callouts_ == 0; });
}

// Closing or cancelling completes the pending operations with an error, which releases their hold
// on this object. Stop waiters are dropped without being called.
void SupervisedProcess::Impl::closeAll() {
  std::error_code ignored;
  outputPipe_.close(ignored);
  errorPipe_.close(ignored);
  exitWatch_.close(ignored);
  input_.close(ignored);
  exitPoll_.cancel();
  drainTimer_.cancel();
  stopTimer_.cancel();
  stopWaiters_.clear();
}

// One read is pending at a time, because all of them share outputBuffer_; the next starts after
// outputRead() has framed the last chunk.
void SupervisedProcess::Impl::readOutput() {
  outputPipe_.async_read_some(asio::buffer(outputBuffer_),
                              [self = shared_from_this()](const std::error_code& error, std::size_t size) {
                                self->outputRead(error, size);
                              });
}

// Frames the bytes first and looks at the error second, so data that came with the end is not
// lost. A line split over two reads is held in the framer until its rest arrives.
void SupervisedProcess::Impl::outputRead(const std::error_code& error, std::size_t size) {
  if (size > 0)
    for (const auto& line : outputFramer_.append(std::string_view(outputBuffer_.data(), size))) lineOut(line);
  if (!error) {
    readOutput();
    return;
  }
  // The end of the stream, a read error or a close: either way it is over.
  std::optional<BridgeProtocolError> cutOff = outputFramer_.finish();
  if (cutOff && config_.reportCutOffLine) lineOut(*cutOff);
  std::error_code ignored;
  outputPipe_.close(ignored);
  // Comes after the cut-off line, because this call may deliver `exited`, and after that lineOut()
  // drops everything.
  streamEnded();
}

void SupervisedProcess::Impl::readErrors() {
  errorPipe_.async_read_some(asio::buffer(errorBuffer_),
                             [self = shared_from_this()](const std::error_code& error, std::size_t size) {
                               self->errorsRead(error, size);
                             });
}

void SupervisedProcess::Impl::errorsRead(const std::error_code& error, std::size_t size) {
  if (size > 0) {
    for (const auto& line : errorFramer_.append(std::string_view(errorBuffer_.data(), size))) {
      // A framer result is either the line's text or a failure; a failure becomes the configured
      // note, so the reader learns that something was left out.
      if (const auto* text = std::get_if<std::string>(&line))
        deliverNow({SupervisorOutput::Diagnostic{utf8::decodeReplacing(*text)}});
      else
        deliverNow({SupervisorOutput::Diagnostic{config_.droppedErrorLine}});
    }
  }
  if (!error) {
    readErrors();
    return;
  }
  std::error_code ignored;
  errorPipe_.close(ignored);
  streamEnded();
}

// A reader can go on after the drain has run out, while a child of the engine still holds the
// pipe. Its lines are read and dropped here.
void SupervisedProcess::Impl::lineOut(const JSONLinesFramer::Result& line) {
  if (reported_ || !handlers_.outputLine) return;
  callOut([&] { handlers_.outputLine(line); });
}

void SupervisedProcess::Impl::streamEnded() {
  // After the drain the count is already 0 while a pipe may still be open; its later end must not
  // take the count below zero.
  if (openStreams_ > 0) --openStreams_;
  maybeReport();
}

// A pidfd becomes readable when its process ends. The wait consumes nothing, so the status is
// still there for tryReap().
void SupervisedProcess::Impl::watchExit() {
  exitWatch_.async_wait(asio::posix::descriptor_base::wait_read,
                        [self = shared_from_this()](const std::error_code& error) { self->exitSignalled(error); });
}

void SupervisedProcess::Impl::exitSignalled(const std::error_code& error) {
  // An aborted wait means that exitObserved() or closeAll() closed the watch, so there is nothing
  // left to look for.
  if (error == asio::error::operation_aborted || !child_) return;
  if (std::optional<std::int32_t> status = child_->tryReap()) {
    exitObserved(*status);
    return;
  }
  if (!error) {
    watchExit();
    return;
  }
  // The pidfd cannot be waited on: look again every 50 milliseconds.
  exitPoll_.expires_after(50ms);
  exitPoll_.async_wait([self = shared_from_this()](const std::error_code& pollError) {
    // Passing an error that is not an abort keeps the next round on this polling path until the
    // reap succeeds.
    if (!pollError) self->exitSignalled(asio::error::try_again);
  });
}

void SupervisedProcess::Impl::exitObserved(std::int32_t status) {
  {
    std::lock_guard guard(lock_);
    // Published before processExited runs, so a handler that asks status() already gets the value.
    status_ = status;
  }
  std::error_code ignored;
  exitWatch_.close(ignored);
  // No later step may signal a process that has been reaped.
  stopTimer_.cancel();
  stopping_ = false;
  if (handlers_.processExited) callOut([&] { handlers_.processExited(status); });
  // A child of the engine may hold its streams for as long as it likes;
  // the end is reported this long after the exit at the latest.
  drainTimer_.expires_after(config_.drain);
  drainTimer_.async_wait([self = shared_from_this()](const std::error_code& error) {
    if (error) return;
    self->openStreams_ = 0;
    self->maybeReport();
  });
  // Reports at once if the streams ended before the exit was seen, and then cancels the timer just
  // armed.
  maybeReport();
  // Last, so a waiter runs after `exited` when the streams were already closed. Otherwise it runs
  // first, and `exited` follows within the drain.
  completeStops();
}

// Reached from the end of a stream, from the exit and from the drain timer. Whichever comes last
// finds all conditions met, and reported_ stops a second report.
void SupervisedProcess::Impl::maybeReport() {
  if (reported_ || !exited() || openStreams_ > 0) return;
  std::int32_t status = *child_->status();
  std::vector<SupervisorOutput> last;
  // If the owner has gone, callOut() skips the handler and the list stays empty.
  if (handlers_.finalOutputs) callOut([&] { last = handlers_.finalOutputs(status); });
  for (SupervisorOutput& output : last) deliverNow(std::move(output));
  // Set after the last outputs, which deliverNow() would otherwise drop, and before `exited`, so
  // nothing the output handler delivers in response can follow it.
  reported_ = true;
  // Calls the output handler directly, because deliverNow() refuses an `exited`.
  callOut([&] { output_(SupervisorOutput{SupervisorOutput::Exited{status}}); });
  drainTimer_.cancel();
  // The engine's input ends with it; a write in flight fails and clears the queue.
  std::error_code ignored;
  input_.close(ignored);
}

void SupervisedProcess::Impl::deliverNow(SupervisorOutput output) {
  if (reported_ || std::holds_alternative<SupervisorOutput::Exited>(output.value)) return;
  callOut([&] { output_(std::move(output)); });
}

void SupervisedProcess::Impl::queueInput(std::string bytes) {
  if (!input_.is_open() || closeAfterWrites_) return;
  pendingInput_.push_back(std::move(bytes));
  if (!writing_) writeNext();
}

// When no write is running the queue is empty, since queueInput() starts writing at once, so the
// input can close now. Otherwise the write handler closes it after the last string.
void SupervisedProcess::Impl::closeInputAfterWrites() {
  closeAfterWrites_ = true;
  if (writing_) return;
  std::error_code ignored;
  input_.close(ignored);
}

void SupervisedProcess::Impl::writeNext() {
  writing_ = true;
  // asio sends on a socket with MSG_NOSIGNAL: a gone engine fails the write
  // with EPIPE and never raises SIGPIPE here.
  asio::async_write(input_, asio::buffer(pendingInput_.front()),
                    [self = shared_from_this()](const std::error_code& error, std::size_t) {
                      self->writing_ = false;
                      std::error_code ignored;
                      if (error) {
                        self->pendingInput_.clear();
                        self->input_.close(ignored);
                        return;
                      }
                      // Removed only once fully written: the asio buffer points into this string
                      // and owns no copy.
                      self->pendingInput_.pop_front();
                      if (!self->pendingInput_.empty())
                        self->writeNext();
                      else if (self->closeAfterWrites_)
                        self->input_.close(ignored);
                    });
}

void SupervisedProcess::Impl::beginStop() {
  // A second request during a stop changes nothing, so it neither restarts the waits nor repeats a
  // step.
  if (!child_ || exited() || stopping_) return;
  stopping_ = true;
  nextStep_ = 0;
  scheduleStep();
}

void SupervisedProcess::Impl::scheduleStep() {
  const auto& steps = config_.stopPlan.steps;
  // Past the last step the index equals the number of steps, and the final wait is used in place
  // of a step's time.
  stopTimer_.expires_after(nextStep_ < steps.size() ? steps[nextStep_].after : config_.stopPlan.finalWait);
  stopTimer_.async_wait([self = shared_from_this()](const std::error_code& error) {
    if (!error) self->stepDue();
  });
}

void SupervisedProcess::Impl::stepDue() {
  // A timer that had already expired when exitObserved() cancelled it can still run its handler.
  if (exited()) return;
  const auto& steps = config_.stopPlan.steps;
  if (nextStep_ >= steps.size()) {
    // The last wait is over and the process is still there: give up this stop.
    stopping_ = false;
    completeStops();
    return;
  }
  const StopStep& step = steps[nextStep_++];
  switch (step.action) {
    case StopStep::Action::command:
      if (step.command) callOut([&] { step.command(); });
      break;
    case StopStep::Action::terminate:
      child_->signal(SIGTERM);
      break;
    case StopStep::Action::killGroup:
      // The process itself too, should it have left its group.
      child_->signalGroup(SIGKILL);
      child_->signal(SIGKILL);
      break;
  }
  if (!exited()) scheduleStep();
}

void SupervisedProcess::Impl::addStopWaiter(std::function<void()> done) {
  // Nothing to wait for before the start or after the exit, so `done` runs at once.
  if (!child_ || exited()) {
    if (done) callOut(done);
    return;
  }
  if (done) stopWaiters_.push_back(std::move(done));
  beginStop();
}

void SupervisedProcess::Impl::completeStops() {
  std::vector<std::function<void()>> waiters;
  // The list is emptied first: a waiter may add a new one through stop(), which would disturb a
  // loop over the member itself.
  waiters.swap(stopWaiters_);
  for (auto& done : waiters) callOut(done);
}

SupervisedProcess::SupervisedProcess(asio::any_io_executor executor, Configuration configuration, Handlers handlers,
                                     SupervisorOutputHandler output)
    : impl_(std::make_shared<Impl>(std::move(executor), std::move(configuration), std::move(handlers),
                                   std::move(output))) {}

SupervisedProcess::~SupervisedProcess() {
  impl_->detach();
  // Posted and not dispatched: when a handler destroys the owner on the strand, the function that
  // called the handler finishes first, and what it arms last, such as the next stop timer, is
  // still cancelled.
  asio::post(impl_->strand_, [impl = impl_] { impl->closeAll(); });
}

const SupervisedProcess::Strand& SupervisedProcess::strand() const noexcept { return impl_->strand_; }

void SupervisedProcess::start() { impl_->start(); }

std::optional<std::int32_t> SupervisedProcess::pid() const { return impl_->pid(); }

std::optional<std::int32_t> SupervisedProcess::status() const { return impl_->status(); }

void SupervisedProcess::deliver(SupervisorOutput output) {
  // dispatch runs the call in place when already on the strand, and queues it otherwise. The
  // copied pointer keeps Impl alive until then.
  asio::dispatch(impl_->strand_,
                 [impl = impl_, output = std::move(output)]() mutable { impl->deliverNow(std::move(output)); });
}

void SupervisedProcess::write(std::string bytes) {
  asio::dispatch(impl_->strand_,
                 [impl = impl_, bytes = std::move(bytes)]() mutable { impl->queueInput(std::move(bytes)); });
}

void SupervisedProcess::closeInput() {
  asio::dispatch(impl_->strand_, [impl = impl_] { impl->closeInputAfterWrites(); });
}

void SupervisedProcess::terminate() {
  asio::dispatch(impl_->strand_, [impl = impl_] { impl->beginStop(); });
}

void SupervisedProcess::stop(std::function<void()> done) {
  asio::dispatch(impl_->strand_, [impl = impl_, done = std::move(done)]() mutable {
    impl->addStopWaiter(std::move(done));
  });
}

}  // namespace tovik
