// The helper's client side of a VICI connection to charon: one command at a
// time, event registration, and charon's events as a stream.
#pragma once

#include <asio.hpp>

#include <chrono>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "TovikVPNHelper/ipsec/VICIMessage.hpp"
#include "TovikVPNHelper/ipsec/VICIPacket.hpp"

namespace tovik {

namespace vici_detail {

// A completion handler behind an interface, resumed at most once on its own
// executor. The work guard keeps that executor's context alive while a
// request or an event read waits.
template <class... Args>
class Completion {
 public:
  virtual ~Completion() = default;
  virtual void complete(Args... args) = 0;
};

template <class Handler, class... Args>
class CompletionFor final : public Completion<Args...> {
 public:
  CompletionFor(Handler handler, const asio::any_io_executor& fallback)
      : work_(asio::get_associated_executor(handler, fallback)), handler_(std::move(handler)) {}

  void complete(Args... args) override {
    auto executor = work_.get_executor();
    asio::post(executor, [handler = std::move(handler_), ... args = std::move(args)]() mutable {
      std::move(handler)(std::move(args)...);
    });
    work_.reset();
  }

 private:
  asio::executor_work_guard<asio::associated_executor_t<Handler, asio::any_io_executor>> work_;
  Handler handler_;
};

template <class... Args, class Handler>
std::unique_ptr<Completion<Args...>> makeCompletion(Handler&& handler, const asio::any_io_executor& fallback) {
  return std::make_unique<CompletionFor<std::decay_t<Handler>, Args...>>(std::forward<Handler>(handler), fallback);
}

}  // namespace vici_detail

class VICIConnection {
 public:
  class ConnectionError : public std::exception {
   public:
    enum class Kind { cannotConnect, unknownCommand, unknownEvent, unexpected, closed, busy };

    static ConnectionError cannotConnect(int errorNumber);
    static ConnectionError unknownCommand(std::string command);
    static ConnectionError unknownEvent(std::string event);
    static ConnectionError unexpected(std::string what);
    static ConnectionError closed();
    static ConnectionError busy();

    Kind kind() const { return kind_; }
    // The error number of cannotConnect.
    int errorNumber() const { return errorNumber_; }
    // The command, event or text of the cases that carry one.
    const std::string& detail() const { return detail_; }
    // The case name with its payload in parentheses: cannotConnect(2),
    // unknownCommand("initiate"); closed and busy bare.
    const char* what() const noexcept override { return description_.c_str(); }

    bool operator==(const ConnectionError& other) const {
      return kind_ == other.kind_ && errorNumber_ == other.errorNumber_ && detail_ == other.detail_;
    }

   private:
    ConnectionError(Kind kind, int errorNumber, std::string detail);
    Kind kind_;
    int errorNumber_;
    std::string detail_;
    std::string description_;
  };

  struct Event {
    std::string name;
    VICIMessage message;
    bool operator==(const Event&) const = default;
  };

  // Socket paths up to this many bytes fit a Unix socket address with its
  // terminating zero.
  static const std::size_t maxPathLength;

  // How long writing one command may take. Writes run on the requesting
  // thread, so a charon that stops reading would hold that thread for good;
  // at the deadline the connection is closed (the request fails with
  // closed, as for any failed write). The wait for the reply has no limit:
  // charon answers "initiate" only once the tunnel is up.
  static constexpr std::chrono::milliseconds defaultWriteTimeout{10'000};

  // Connects to charon's socket. Throws ConnectionError cannotConnect with
  // the error number of socket or connect, ENAMETOOLONG for a path longer
  // than maxPathLength and EINVAL for an empty path or one holding a zero
  // byte (which Linux would read as an abstract socket name).
  VICIConnection(asio::any_io_executor executor, std::string_view path,
                 std::chrono::milliseconds writeTimeout = defaultWriteTimeout);

  // Takes over a connected stream socket, such as one end of a socketpair.
  static VICIConnection adopt(asio::any_io_executor executor, int descriptor,
                              std::chrono::milliseconds writeTimeout = defaultWriteTimeout);

  // A moved-from connection fails every operation with closed. Assigning
  // over a connection closes it first.
  VICIConnection(VICIConnection&& other) noexcept;
  VICIConnection& operator=(VICIConnection&& other) noexcept;
  VICIConnection(const VICIConnection&) = delete;
  VICIConnection& operator=(const VICIConnection&) = delete;
  // Closes the connection.
  ~VICIConnection();

  // Sends a command and completes with charon's response message, or fails
  // with ConnectionError unknownCommand, unexpected, closed or busy. An
  // encoding failure (VICIMessage::CodingError) fails it before anything is
  // sent. Signature: void(std::exception_ptr, VICIMessage).
  template <class Token>
  auto asyncRequest(std::string command, VICIMessage message, Token&& token);

  // Registers for an event; completes with nothing, or with unknownEvent,
  // unexpected, closed or busy (or a CodingError for an invalid name). Not
  // called "register", which C++ keeps as a keyword. Signature:
  // void(std::exception_ptr).
  template <class Token>
  auto asyncRegister(std::string event, Token&& token);

  // The next event in arrival order; none once the connection has closed
  // and every buffered event was read. One reader at a time; a second
  // concurrent one gets busy. Signature: void(std::exception_ptr,
  // std::optional<Event>).
  template <class Token>
  auto asyncNextEvent(Token&& token);

  asio::awaitable<VICIMessage> request(std::string command, VICIMessage message);
  asio::awaitable<void> registerEvent(std::string event);
  asio::awaitable<std::optional<Event>> nextEvent();

  // Shuts the socket down and fails a waiting request with closed; the
  // event stream ends once the reader has seen the end. Never fails; may
  // be called more than once and from any thread.
  void close() noexcept;

 private:
  class Impl;
  using RequestDone = std::unique_ptr<vici_detail::Completion<std::exception_ptr, VICIMessage>>;
  using RegisterDone = std::unique_ptr<vici_detail::Completion<std::exception_ptr>>;
  using EventDone = std::unique_ptr<vici_detail::Completion<std::exception_ptr, std::optional<Event>>>;

  VICIConnection(asio::any_io_executor executor, std::shared_ptr<Impl> impl)
      : executor_(std::move(executor)), impl_(std::move(impl)) {}
  // Without an Impl (moved from) these fail with closed.
  static void startRequest(const std::shared_ptr<Impl>& impl, std::string command, VICIMessage message,
                           RequestDone done);
  static void startRegister(const std::shared_ptr<Impl>& impl, std::string event, RegisterDone done);
  static void startNextEvent(const std::shared_ptr<Impl>& impl, EventDone done);

  asio::any_io_executor executor_;
  std::shared_ptr<Impl> impl_;
};

template <class Token>
auto VICIConnection::asyncRequest(std::string command, VICIMessage message, Token&& token) {
  return asio::async_initiate<Token, void(std::exception_ptr, VICIMessage)>(
      [impl = impl_, executor = executor_](auto handler, std::string command, VICIMessage message) {
        startRequest(impl, std::move(command), std::move(message),
                     vici_detail::makeCompletion<std::exception_ptr, VICIMessage>(std::move(handler), executor));
      },
      token, std::move(command), std::move(message));
}

template <class Token>
auto VICIConnection::asyncRegister(std::string event, Token&& token) {
  return asio::async_initiate<Token, void(std::exception_ptr)>(
      [impl = impl_, executor = executor_](auto handler, std::string event) {
        startRegister(impl, std::move(event),
                      vici_detail::makeCompletion<std::exception_ptr>(std::move(handler), executor));
      },
      token, std::move(event));
}

template <class Token>
auto VICIConnection::asyncNextEvent(Token&& token) {
  return asio::async_initiate<Token, void(std::exception_ptr, std::optional<Event>)>(
      [impl = impl_, executor = executor_](auto handler) {
        startNextEvent(
            impl, vici_detail::makeCompletion<std::exception_ptr, std::optional<Event>>(std::move(handler), executor));
      },
      token);
}

}  // namespace tovik
