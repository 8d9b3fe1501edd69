/*
 * Launches the child, turns its two output pipes into one stream and keeps its exit status. start
 * spawns the child, gives its descriptors to a shared Running and sets three coroutines going on
 * one strand: a reader for each pipe and a watcher that reaps the child. The readers push into the
 * stream, which ends after the second of them; the watcher records the status that waitForExit
 * awaits. The other methods reach the child through running_, which stays null until the launch
 * has succeeded.
 */
#include "TovikEngines/bridge/BridgeProcess.hpp"

#include <fcntl.h>
#include <signal.h>

#include <array>
#include <system_error>

#include <asio/async_result.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/local/stream_protocol.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "TovikEngines/async/ForeignCompletion.hpp"
#include "core/bridge/JSONLinesFramer.hpp"
#include "core/text/UTF8.hpp"
#include "platform/process/ChildProcess.hpp"

namespace tovik {

// The waiters are moved out under the lock and called without it. A waiter whose wait was
// cancelled is still in the list, but its operation has no handler left, so calling it does
// nothing.
void ExitStatus::record(std::int32_t status) {
  std::vector<std::function<void(std::int32_t)>> waiters;
  {
    std::lock_guard lock(mutex_);
    if (status_) return;
    status_ = status;
    waiters.swap(waiters_);
  }
  for (auto& waiter : waiters) waiter(status);
}

std::optional<std::int32_t> ExitStatus::recorded() const {
  std::lock_guard lock(mutex_);
  return status_;
}

asio::awaitable<std::int32_t> ExitStatus::wait() {
  return asio::async_initiate<decltype(asio::use_awaitable), void(std::error_code, std::int32_t)>(
      [this](auto handler) {
        using Operation = ForeignCompletion<std::decay_t<decltype(handler)>, std::error_code, std::int32_t>;
        auto operation = Operation::start(std::move(handler), [] {
          return std::tuple<std::error_code, std::int32_t>(asio::error::operation_aborted, 0);
        });
        // Looking and queueing happen under one lock, so a status recorded at the same moment is
        // either seen here or finds the waiter in the list.
        std::unique_lock lock(mutex_);
        if (status_) {
          std::int32_t status = *status_;
          lock.unlock();
          operation->complete(std::error_code(), status);
          return;
        }
        waiters_.push_back([operation](std::int32_t status) { operation->complete(std::error_code(), status); });
      },
      asio::use_awaitable);
}

BridgeProcess::ProcessError::ProcessError(Kind kind)
    : std::logic_error(kind == Kind::alreadyStarted ? "alreadyStarted" : "notStarted"), kind_(kind) {}

const std::vector<std::string>& BridgeProcess::defaultEnvironment() { return ChildProcess::defaultEnvironment(); }

// The child and what watches it. The pipe readers and the exit watcher run on
// one strand and each hold a reference, so the child is reaped even after
// its BridgeProcess has gone.
struct BridgeProcess::Running {
  // The four descriptors are bound to the strand but stay closed until start assigns them.
  Running(const asio::any_io_executor& executor, ChildProcess spawned)
      : strand(asio::make_strand(executor)),
        child(std::move(spawned)),
        output(strand),
        errors(strand),
        exit(strand),
        input(strand) {}

  // Both pipes have ended, or were closed by the owner.
  void pipeEnded() {
    // Counts down from 2: the first pipe to end leaves 1 and the stream open, the second leaves 0
    // and ends it. Both readers run on the strand, so a plain int is enough.
    if (--openPipes == 0) stream->end();
  }

  // Must stay above the descriptors, which are constructed from it.
  asio::strand<asio::any_io_executor> strand;
  ChildProcess child;
  asio::posix::stream_descriptor output;
  asio::posix::stream_descriptor errors;
  asio::posix::stream_descriptor exit;  // a duplicate of the child's pidfd
  asio::local::stream_protocol::socket input;
  std::shared_ptr<BridgeOutputStream> stream = std::make_shared<BridgeOutputStream>();
  ExitStatus status;
  int openPipes = 2;  // on the strand
};

namespace {

// Standard output: every line a bridge message, or the reason it is none.
struct OutputLines {
  static constexpr std::int64_t maxLine = BridgeProcess::maxOutputLine;
  // A line that fails to decode becomes an item of its own, so the reader goes on with the next
  // line.
  static BridgeOutput line(const std::string& bytes) {
    try {
      return BridgeOutput{BridgeMessage::decode(bytes)};
    } catch (const BridgeProtocolError& error) {
      return BridgeOutput{error};
    }
  }
  static BridgeOutput failure(const BridgeProtocolError& error) { return BridgeOutput{error}; }
  static std::optional<BridgeOutput> end(std::optional<BridgeProtocolError> rest) {
    if (!rest) return std::nullopt;
    return BridgeOutput{std::move(*rest)};
  }
};

// Standard error: diagnostic lines; a last line cut off by the end is
// dropped without a note.
struct ErrorLines {
  static constexpr std::int64_t maxLine = BridgeProcess::maxErrorLine;
  static BridgeOutput line(const std::string& bytes) {
    return BridgeOutput{BridgeOutput::Diagnostic{utf8::decodeReplacing(bytes)}};
  }
  static BridgeOutput failure(const BridgeProtocolError& error) {
    return BridgeOutput{BridgeOutput::Diagnostic{"stderr line dropped: " + error.description()}};
  }
  static std::optional<BridgeOutput> end(std::optional<BridgeProtocolError>) { return std::nullopt; }
};

// Reads one pipe to its end (or until its owner closes it), in order.
template <class Lines, class Handle>
asio::awaitable<void> readLines(std::shared_ptr<Handle> running, asio::posix::stream_descriptor Handle::*pipe) {
  // Kept across the reads, because a line may span several: one of 262144 bytes and its line feed
  // takes at least five reads of 65536.
  JSONLinesFramer framer(Lines::maxLine);
  std::vector<char> buffer(65536);
  for (;;) {
    std::error_code ec;
    std::size_t size = co_await ((*running).*pipe)
                           .async_read_some(asio::buffer(buffer), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      // An owner closing the pipe shows as operation_aborted, and the unfinished rest is then left
      // out. Other errors, the end of the pipe among them, let Lines::end decide about that rest.
      if (ec != asio::error::operation_aborted)
        if (auto last = Lines::end(framer.finish())) running->stream->push(std::move(*last));
      break;
    }
    for (auto& result : framer.append(std::string_view(buffer.data(), size))) {
      if (auto* failure = std::get_if<BridgeProtocolError>(&result))
        running->stream->push(Lines::failure(*failure));
      else
        running->stream->push(Lines::line(std::get<std::string>(result)));
    }
  }
  // Both the end of the pipe and an abort come through here; without this call the stream would
  // never end.
  running->pipeEnded();
}

// A pidfd turns readable when its process ends. If tryReap has no status yet, the loop waits
// again.
template <class Handle>
asio::awaitable<void> watchExit(std::shared_ptr<Handle> running) {
  for (;;) {
    std::error_code ec;
    co_await running->exit.async_wait(asio::posix::descriptor_base::wait_read,
                                      asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;  // the executor is going away
    if (auto status = running->child.tryReap()) {
      running->status.record(*status);
      co_return;
    }
  }
}

}  // namespace

BridgeProcess::BridgeProcess(std::filesystem::path executable, std::vector<std::string> arguments,
                             std::vector<std::string> environment)
    : executable_(std::move(executable)), arguments_(std::move(arguments)), environment_(std::move(environment)) {}

// The closing is posted because the readers use these descriptors on the strand, and the captured
// reference keeps them alive until then. Pending reads abort and both readers finish. The exit
// descriptor is left open, so watchExit can still reap the child.
BridgeProcess::~BridgeProcess() {
  auto running = running_;
  if (!running) return;
  asio::post(running->strand, [running] {
    std::error_code ignored;
    running->output.close(ignored);
    running->errors.close(ignored);
    running->input.close(ignored);
  });
}

// Throws before start, but returns null once start was called and no child is there, as after a
// failed launch. Callers have to check for null.
std::shared_ptr<BridgeProcess::Running> BridgeProcess::running() const {
  std::lock_guard lock(mutex_);
  if (!started_) throw ProcessError(ProcessError::Kind::notStarted);
  return running_;
}

asio::awaitable<std::shared_ptr<BridgeOutputStream>> BridgeProcess::start() {
  {
    std::lock_guard lock(mutex_);
    if (started_) throw ProcessError(ProcessError::Kind::alreadyStarted);
    // Set before the spawn, so a second call fails even while the first is under way.
    started_ = true;
  }
  auto executor = co_await asio::this_coro::executor;

  SpawnRequest request;
  request.executable = executable_.string();
  request.arguments = arguments_;
  request.environment = environment_;
  request.input = SpawnRequest::Input::channel;
  request.output = SpawnRequest::Output::pipe;
  request.errors = SpawnRequest::Output::pipe;
  auto running = std::make_shared<Running>(executor, ChildProcess::spawn(request));

  // The stream descriptor closes what it is given, so it gets a duplicate. The 3 is the lowest
  // number allowed, which keeps clear of the standard streams.
  int pidfd = fcntl(running->child.pidfd(), F_DUPFD_CLOEXEC, 3);
  if (pidfd < 0) {
    // Without a way to see its exit the child cannot be watched: end it.
    int error = errno;
    // errno was saved first, as these calls may change it.
    running->child.signalGroup(SIGKILL);
    running->child.reap();
    throw std::system_error(error, std::generic_category(), "fcntl");
  }
  running->exit.assign(pidfd);
  running->output.assign(running->child.output().release());
  running->errors.assign(running->child.errors().release());
  running->input.assign(asio::local::stream_protocol(), running->child.input().release());

  asio::co_spawn(running->strand, readLines<OutputLines>(running, &Running::output), asio::detached);
  asio::co_spawn(running->strand, readLines<ErrorLines>(running, &Running::errors), asio::detached);
  asio::co_spawn(running->strand, watchExit(running), asio::detached);
  {
    // Published last, when every descriptor is assigned, so send and closeInput never find a
    // Running that is half set up.
    std::lock_guard lock(mutex_);
    running_ = running;
  }
  co_return running->stream;
}

asio::awaitable<void> BridgeProcess::send(BridgeInput input) {
  auto running = this->running();
  if (!running) throw asio::system_error(asio::error::broken_pipe);  // the launch failed
  // The line lives in the coroutine's frame, since the buffer only refers to it and must stay
  // valid until the write completes.
  std::string line = BridgeMessage{std::move(input)}.encodedLine();
  co_await asio::async_write(running->input, asio::buffer(line), asio::use_awaitable);
}

void BridgeProcess::closeInput() {
  auto running = this->running();
  if (!running) return;
  std::error_code ec;
  running->input.close(ec);
  if (ec) throw std::system_error(ec);
}

// Reads running_ directly, because running() throws before start and this method must not.
void BridgeProcess::terminate() noexcept {
  std::shared_ptr<Running> running;
  {
    std::lock_guard lock(mutex_);
    running = running_;
  }
  if (running && !running->status.recorded()) running->child.signal(SIGTERM);
}

// After a failed launch no status would ever come, so this throws instead of waiting. The local
// reference keeps the status alive for the whole wait.
asio::awaitable<std::int32_t> BridgeProcess::waitForExit() {
  auto running = this->running();
  if (!running) throw ProcessError(ProcessError::Kind::notStarted);
  co_return co_await running->status.wait();
}

// Empty before the launch and after a failed one; running_ is not cleared when the child exits.
std::optional<pid_t> BridgeProcess::pid() const {
  std::lock_guard lock(mutex_);
  if (!running_) return std::nullopt;
  return running_->child.pid();
}

}  // namespace tovik
