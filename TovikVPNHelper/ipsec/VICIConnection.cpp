// The VICI client connection: writes on the caller's thread, reads on the
// connection's strand, replies to the one waiting request, events to the
// stream.
#include "TovikVPNHelper/ipsec/VICIConnection.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <deque>
#include <mutex>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <fmt/format.h>

#include "TovikVPNHelper/ipsec/VICIFramer.hpp"

namespace tovik {

namespace {

using Error = VICIConnection::ConnectionError;

std::exception_ptr errorPointer(const Error& error) { return std::make_exception_ptr(error); }

// The switch has no default, so a compiler can point out a new kind that lacks a name; the return
// after it serves values outside the enum.
const char* kindName(Error::Kind kind) {
  switch (kind) {
    case Error::Kind::cannotConnect:
      return "cannotConnect";
    case Error::Kind::unknownCommand:
      return "unknownCommand";
    case Error::Kind::unknownEvent:
      return "unknownEvent";
    case Error::Kind::unexpected:
      return "unexpected";
    case Error::Kind::closed:
      return "closed";
    case Error::Kind::busy:
      return "busy";
  }
  return "unknown";
}

}  // namespace

// The unbounded first-in-first-out stream of a connection's events.
class VICIEventStream {
 public:
  using Waiter = std::unique_ptr<vici_detail::Completion<std::exception_ptr, std::optional<VICIConnection::Event>>>;

  // Hands the event straight to a parked waiter or else queues it; once finish() has run, it is
  // dropped.
  void yield(VICIConnection::Event event);
  void finish();
  void next(Waiter waiter);

 private:
  std::mutex lock_;
  // The queue and the waiter are not both filled: yield() queues only when nobody waits, and
  // next() parks a waiter only when the queue is empty. That is what keeps the events in order.
  std::deque<VICIConnection::Event> buffered_;
  Waiter waiter_;
  bool finished_ = false;
};

// A request parks its waiter in exchange(), writes on the caller's thread and is completed by
// readable() on the strand, or by close(). Where both locks are needed, writeLock_ is taken before
// lock_; the reverse order could deadlock. Waiters for replies are completed with lock_ released.
// Objects must be made by make_shared, as startReader() calls shared_from_this().
class VICIConnection::Impl : public std::enable_shared_from_this<Impl> {
 public:
  using Waiter = std::unique_ptr<vici_detail::Completion<std::exception_ptr, VICIPacket>>;

  Impl(asio::any_io_executor executor, int descriptor, std::chrono::milliseconds writeTimeout);

  // Reads the next bytes; the reader keeps the Impl alive until the end.
  void startReader();
  void request(std::string command, VICIMessage message,
               std::unique_ptr<vici_detail::Completion<std::exception_ptr, VICIMessage>> done);
  void registerEvent(std::string event, std::unique_ptr<vici_detail::Completion<std::exception_ptr>> done);
  void nextEvent(VICIEventStream::Waiter waiter) { events_.next(std::move(waiter)); }
  void close() noexcept;

 private:
  void exchange(const VICIBytes& frame, Waiter waiter);
  void write(const VICIBytes& frame);
  void readable(const asio::error_code& error, std::size_t count);
  void ended();

  struct State {
    // Keeps the bytes of an unfinished packet from one read to the next.
    VICIFramer framer;
    // The one request awaiting its reply. Whoever moves it out under lock_ has to complete it, so
    // readable() and close() cannot both do so.
    Waiter pending;
    // Set as soon as close() runs, while the descriptor is still open; descriptorClosed follows
    // only when the reader has ended.
    bool closed = false;
    // The reader closed the descriptor; its number may be reused.
    bool descriptorClosed = false;
  };

  // The socket's reads and their handling run on this strand, one
  // readability call at a time, so packets are handled in arrival order.
  asio::strand<asio::any_io_executor> strand_;
  asio::local::stream_protocol::socket socket_;
  // The same descriptor that socket_ owns, kept as a number so that send, poll and shutdown can
  // run off the strand without touching the asio object.
  int descriptor_;
  std::chrono::milliseconds writeTimeout_;
  std::mutex lock_;
  State state_;
  // Held by a write from start to end, and by the reader while it closes
  // the descriptor, so a write never meets a reused descriptor number.
  std::mutex writeLock_;
  VICIEventStream events_;
  // Filled by one read at a time: the next read starts only after the packets of the last one are
  // handled.
  std::array<std::uint8_t, 65'536> readBuffer_{};
};

// One byte is kept for the terminating zero; on Linux, where sun_path has 108 bytes, this gives
// 107.
const std::size_t VICIConnection::maxPathLength = sizeof(sockaddr_un::sun_path) - 1;

VICIConnection::ConnectionError::ConnectionError(Kind kind, int errorNumber, std::string detail)
    : kind_(kind), errorNumber_(errorNumber), detail_(std::move(detail)) {
  // A failed connect shows its errno, as in "cannotConnect(2)" for a missing socket file on Linux,
  // and the other kinds with a detail show it quoted.
  switch (kind) {
    case Kind::cannotConnect:
      description_ = fmt::format("{}({})", kindName(kind), errorNumber);
      break;
    case Kind::closed:
    case Kind::busy:
      description_ = kindName(kind);
      break;
    default:
      // Uses the member, since the parameter of nearly the same name has been moved from.
      description_ = fmt::format("{}({})", kindName(kind), quotedForDescription(detail_));
  }
}

Error Error::cannotConnect(int errorNumber) { return {Kind::cannotConnect, errorNumber, {}}; }
Error Error::unknownCommand(std::string command) { return {Kind::unknownCommand, 0, std::move(command)}; }
Error Error::unknownEvent(std::string event) { return {Kind::unknownEvent, 0, std::move(event)}; }
Error Error::unexpected(std::string what) { return {Kind::unexpected, 0, std::move(what)}; }
Error Error::closed() { return {Kind::closed, 0, {}}; }
Error Error::busy() { return {Kind::busy, 0, {}}; }

VICIConnection::VICIConnection(asio::any_io_executor executor, std::string_view path,
                               std::chrono::milliseconds writeTimeout) {
  int descriptor = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (descriptor < 0) throw Error::cannotConnect(errno);
  // A constructor that throws gets no destructor call, so the descriptor has to be closed by hand.
  // The error number is passed as an argument and thus read before ::close can change errno.
  auto fail = [&](int number) {
    ::close(descriptor);
    return Error::cannotConnect(number);
  };
  if (path.size() > maxPathLength) throw fail(ENAMETOOLONG);
  // A zero byte would cut the path short, or, in first place, select Linux's abstract namespace
  // instead of a file.
  if (path.empty() || path.find('\0') != std::string_view::npos) throw fail(EINVAL);
  // Zero-initialised, so the copied path is terminated without further work; the length check
  // above leaves room for that.
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.data(), path.size());
  int result;
  // A signal that interrupts connect is not a failure of the socket, so the call is repeated.
  do {
    result = ::connect(descriptor, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  } while (result < 0 && errno == EINTR);
  if (result < 0) throw fail(errno);
  executor_ = executor;
  // From here on the descriptor belongs to the Impl, whose constructor closes it if it cannot be
  // assigned to the asio socket.
  impl_ = std::make_shared<Impl>(std::move(executor), descriptor, writeTimeout);
  // Started here and not in the Impl's constructor, because shared_from_this() works only once the
  // shared pointer exists.
  impl_->startReader();
}

// Takes over a descriptor that is already connected; the caller must not close it afterwards. It
// is marked close-on-exec so that programs spawned later do not inherit the connection.
VICIConnection VICIConnection::adopt(asio::any_io_executor executor, int descriptor,
                                     std::chrono::milliseconds writeTimeout) {
  ::fcntl(descriptor, F_SETFD, FD_CLOEXEC);
  auto impl = std::make_shared<Impl>(executor, descriptor, writeTimeout);
  impl->startReader();
  return VICIConnection(std::move(executor), std::move(impl));
}

void VICIConnection::startRequest(const std::shared_ptr<Impl>& impl, std::string command, VICIMessage message,
                                  RequestDone done) {
  // A moved-from connection has no Impl; its requests complete with closed at once, within this
  // call.
  if (!impl) return done->complete(errorPointer(Error::closed()), {});
  impl->request(std::move(command), std::move(message), std::move(done));
}

void VICIConnection::startRegister(const std::shared_ptr<Impl>& impl, std::string event, RegisterDone done) {
  if (!impl) return done->complete(errorPointer(Error::closed()));
  impl->registerEvent(std::move(event), std::move(done));
}

void VICIConnection::startNextEvent(const std::shared_ptr<Impl>& impl, EventDone done) {
  // Without an Impl the stream simply looks finished: no event and no error.
  if (!impl) return done->complete(nullptr, std::nullopt);
  impl->nextEvent(std::move(done));
}

// The executor is copied, not moved, so the source keeps a usable one while its missing Impl makes
// it behave as closed.
VICIConnection::VICIConnection(VICIConnection&& other) noexcept
    : executor_(other.executor_), impl_(std::move(other.impl_)) {}

VICIConnection& VICIConnection::operator=(VICIConnection&& other) noexcept {
  if (this != &other) {
    // The old connection has to be closed explicitly: its pending read holds a reference to the
    // Impl, so dropping this pointer alone would leave it running.
    close();
    executor_ = other.executor_;
    impl_ = std::move(other.impl_);
  }
  return *this;
}

// Only shuts the socket down. The Impl lives on until the reader's handler has seen the end and
// closed the descriptor.
VICIConnection::~VICIConnection() {
  if (impl_) impl_->close();
}

void VICIConnection::close() noexcept {
  if (impl_) impl_->close();
}

// The arguments are taken by value because an awaitable starts only when it is awaited, by which
// time a caller's temporaries could be gone.
asio::awaitable<VICIMessage> VICIConnection::request(std::string command, VICIMessage message) {
  co_return co_await asyncRequest(std::move(command), std::move(message), asio::use_awaitable);
}

asio::awaitable<void> VICIConnection::registerEvent(std::string event) {
  co_await asyncRegister(std::move(event), asio::use_awaitable);
}

asio::awaitable<std::optional<VICIConnection::Event>> VICIConnection::nextEvent() {
  co_return co_await asyncNextEvent(asio::use_awaitable);
}

void VICIEventStream::yield(VICIConnection::Event event) {
  Waiter waiter;
  {
    std::lock_guard guard(lock_);
    if (finished_) return;
    if (!waiter_) {
      buffered_.push_back(std::move(event));
      return;
    }
    // Moved out under the lock and completed after it, so that a completion may call next() again
    // without deadlocking.
    waiter = std::move(waiter_);
  }
  waiter->complete(nullptr, std::move(event));
}

void VICIEventStream::finish() {
  Waiter waiter;
  {
    std::lock_guard guard(lock_);
    // Events already queued stay readable; only a waiter parked now is told of the end. A second
    // call finds no waiter and changes nothing.
    finished_ = true;
    waiter = std::move(waiter_);
  }
  if (waiter) waiter->complete(nullptr, std::nullopt);
}

void VICIEventStream::next(Waiter waiter) {
  std::optional<VICIConnection::Event> event;
  {
    std::lock_guard guard(lock_);
    if (waiter_) {
      waiter->complete(errorPointer(Error::busy()), std::nullopt);
      return;
    }
    // The queue is looked at before the finished flag, so events that arrived before the end are
    // still handed out, one per call. When the queue is empty and the stream finished, `event`
    // stays empty, which marks the end.
    if (!buffered_.empty()) {
      event = std::move(buffered_.front());
      buffered_.pop_front();
    } else if (!finished_) {
      waiter_ = std::move(waiter);
      return;
    }
  }
  waiter->complete(nullptr, std::move(event));
}

VICIConnection::Impl::Impl(asio::any_io_executor executor, int descriptor, std::chrono::milliseconds writeTimeout)
    : strand_(asio::make_strand(executor)), socket_(strand_), descriptor_(descriptor), writeTimeout_(writeTimeout) {
  asio::error_code error;
  socket_.assign(asio::local::stream_protocol(), descriptor, error);
  if (error) {
    ::close(descriptor);
    throw Error::cannotConnect(error.value());
  }
}

void VICIConnection::Impl::startReader() {
  // The handler's shared pointer keeps the Impl and its buffer alive while the read is
  // outstanding, even after the VICIConnection is gone.
  socket_.async_read_some(asio::buffer(readBuffer_),
                          asio::bind_executor(strand_, [self = shared_from_this()](auto error, auto count) {
                            self->readable(error, count);
                          }));
}

void VICIConnection::Impl::request(std::string command, VICIMessage message,
                                   std::unique_ptr<vici_detail::Completion<std::exception_ptr, VICIMessage>> done) {
  VICIBytes frame;
  try {
    // Encoding comes before anything is parked, so a message that cannot be encoded fails on its
    // own and leaves the connection usable.
    frame = VICIPacket(VICIPacket::Request{command, std::move(message)}).encode();
  } catch (const VICIMessage::CodingError&) {
    done->complete(std::current_exception(), {});
    return;
  }
  // The answer is checked by a small waiter that turns the packet into the
  // request's result.
  struct Answer final : vici_detail::Completion<std::exception_ptr, VICIPacket> {
    std::string command;
    std::unique_ptr<vici_detail::Completion<std::exception_ptr, VICIMessage>> done;
    void complete(std::exception_ptr error, VICIPacket packet) override {
      // The error is tested first because the packet that comes with one is only a filler.
      if (error) return done->complete(error, {});
      // A response is a result whatever it says: its message is passed on unread, so a command
      // that charon reports as failed must be recognised by the caller.
      if (auto response = packet.as<VICIPacket::Response>())
        return done->complete(nullptr, std::move(response->message));
      if (packet.as<VICIPacket::UnknownCommand>())
        return done->complete(errorPointer(Error::unknownCommand(command)), {});
      done->complete(errorPointer(Error::unexpected("an answer to " + command + " that is not a response")), {});
    }
  };
  auto answer = std::make_unique<Answer>();
  answer->command = std::move(command);
  answer->done = std::move(done);
  exchange(frame, std::move(answer));
}

void VICIConnection::Impl::registerEvent(std::string event,
                                         std::unique_ptr<vici_detail::Completion<std::exception_ptr>> done) {
  VICIBytes frame;
  try {
    frame = VICIPacket(VICIPacket::Register{event}).encode();
  } catch (const VICIMessage::CodingError&) {
    done->complete(std::current_exception());
    return;
  }
  struct Answer final : vici_detail::Completion<std::exception_ptr, VICIPacket> {
    std::string event;
    std::unique_ptr<vici_detail::Completion<std::exception_ptr>> done;
    void complete(std::exception_ptr error, VICIPacket packet) override {
      if (error) return done->complete(error);
      // Only a confirmation completes without an error; the events themselves arrive later through
      // the stream, not through this waiter.
      if (packet.as<VICIPacket::Confirm>()) return done->complete(nullptr);
      if (packet.as<VICIPacket::UnknownEvent>()) return done->complete(errorPointer(Error::unknownEvent(event)));
      done->complete(
          errorPointer(Error::unexpected("an answer to registering for " + event + " that is not a confirmation")));
    }
  };
  auto answer = std::make_unique<Answer>();
  answer->event = std::move(event);
  answer->done = std::move(done);
  exchange(frame, std::move(answer));
}

void VICIConnection::Impl::exchange(const VICIBytes& frame, Waiter waiter) {
  {
    std::unique_lock guard(lock_);
    if (state_.closed) {
      guard.unlock();
      waiter->complete(errorPointer(Error::closed()), VICIPacket::Confirm{});
      return;
    }
    // VICI replies carry no request number and can be matched only by order, so a second request
    // is refused with busy rather than queued.
    if (state_.pending) {
      guard.unlock();
      waiter->complete(errorPointer(Error::busy()), VICIPacket::Confirm{});
      return;
    }
    // Parked before the frame is written, since the reply may reach the strand before write() has
    // returned.
    state_.pending = std::move(waiter);
  }
  // Called with lock_ released, because write() takes it again and the mutex is not recursive.
  write(frame);
}

// Blocks the calling thread until the frame is out, the write timeout passes or the connection is
// shut down. The result is not returned: a failure reaches the request through close(), which
// completes the parked waiter.
void VICIConnection::Impl::write(const VICIBytes& frame) {
  bool failed = false;
  {
    std::lock_guard writing(writeLock_);
    {
      std::lock_guard guard(lock_);
      // A close has already failed the waiter.
      if (state_.closed || state_.descriptorClosed) return;
    }
    // One deadline for the whole frame, so a charon that takes a byte now
    // and then cannot stretch it either.
    const auto deadline = std::chrono::steady_clock::now() + writeTimeout_;
    // A send may take only part of the frame: after 60 of 100 bytes the next one starts at offset
    // 60.
    std::size_t offset = 0;
    while (offset < frame.size()) {
      // No SIGPIPE on Linux through the flag on each send, and never a
      // blocking send: a full socket buffer waits in poll, until the
      // deadline or a shutdown by close().
      ssize_t written =
          ::send(descriptor_, frame.data() + offset, frame.size() - offset, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (written > 0) {
        offset += std::size_t(written);
        continue;
      }
      if (written < 0 && errno == EINTR) continue;
      if (written < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        // Rounded up, so that a remaining 0.4 ms becomes a wait of 1 ms and not 0, which would
        // give up before the deadline.
        auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() > 0) {
          pollfd wait{descriptor_, POLLOUT, 0};
          // The cap keeps the wait within poll's int argument; with a longer timeout the loop
          // comes round again as long as the deadline is ahead.
          int ready = ::poll(&wait, 1, int(std::min<std::int64_t>(left.count(), 60'000)));
          // Poll also wakes on a hang-up or an error; the next send then reports it and ends the
          // loop.
          if (ready > 0 || (ready < 0 && errno == EINTR)) continue;
          if (ready == 0 && std::chrono::steady_clock::now() < deadline) continue;
        }
      }
      // Part of the frame may already be out, and anything sent after it would be misread, so the
      // connection is given up instead of reused.
      failed = true;
      break;
    }
  }
  // Runs after writeLock_ is released, so the waiter's completion does not run while other writers
  // are held up.
  if (failed) close();
}

void VICIConnection::Impl::readable(const asio::error_code& error, std::size_t count) {
  std::vector<VICIPacket> packets;
  bool end = error || count == 0;
  if (!end) {
    std::lock_guard guard(lock_);
    try {
      // One read may complete several packets or none; with none, the loop below does nothing and
      // reading goes on.
      packets = state_.framer.feed(std::span(readBuffer_.data(), count));
    } catch (const VICIMessage::CodingError&) {
      // Bytes that cannot be framed end the connection; the waiting
      // request sees closed, as for any other end.
      end = true;
      packets.clear();
    }
  }
  if (end) return ended();
  for (auto& packet : packets) {
    // Events may arrive between a request and its reply; they go to the stream and leave the
    // waiting request untouched.
    if (auto event = packet.as<VICIPacket::Event>()) {
      events_.yield({std::move(event->event), std::move(event->message)});
      continue;
    }
    Waiter waiter;
    {
      std::lock_guard guard(lock_);
      // Taking the waiter clears the slot before it is completed, so the completion can start the
      // next request at once without meeting busy.
      waiter = std::move(state_.pending);
    }
    // A reply nobody waits for is dropped.
    if (waiter) waiter->complete(nullptr, std::move(packet));
  }
  // Reading goes on even if close() has run meanwhile: the shut-down socket then ends this read,
  // and that leads to ended(), where the descriptor is closed.
  startReader();
}

void VICIConnection::Impl::ended() {
  // Must come before writeLock_ is taken: the shutdown wakes a writer waiting in poll, which
  // otherwise could hold that lock until its deadline.
  close();
  {
    std::lock_guard writing(writeLock_);
    std::lock_guard guard(lock_);
    state_.descriptorClosed = true;
    asio::error_code ignored;
    socket_.close(ignored);
  }
  // Comes last, so whoever sees the end of the stream finds the descriptor already closed.
  events_.finish();
}

// May be called repeatedly and from any thread; only the first call takes the waiting request and
// fails it. It shuts the socket down instead of closing it, which ends the outstanding read and
// leaves the actual closing to the reader.
void VICIConnection::Impl::close() noexcept {
  Waiter waiter;
  {
    std::lock_guard guard(lock_);
    if (!state_.closed) {
      state_.closed = true;
      waiter = std::move(state_.pending);
    }
    // Under the lock, so the reader cannot close the descriptor between
    // the check and the call.
    if (!state_.descriptorClosed) ::shutdown(descriptor_, SHUT_RDWR);
  }
  if (waiter) waiter->complete(errorPointer(Error::closed()), VICIPacket::Confirm{});
}

}  // namespace tovik
