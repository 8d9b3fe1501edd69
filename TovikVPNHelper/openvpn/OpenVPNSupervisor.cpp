// The OpenVPN supervisor: the process, the management connection and the
// dialogue, all on the supervised process's strand.
#include "TovikVPNHelper/openvpn/OpenVPNSupervisor.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "TovikVPNHelper/openvpn/ManagementChannel.hpp"
#include "TovikVPNHelper/openvpn/ManagementDialogue.hpp"
#include "TovikVPNHelper/openvpn/OpenVPNCommandLine.hpp"
#include "core/openvpn/OpenVPNConfig.hpp"
#include "core/system/ReadWhole.hpp"
#include "core/text/UTF8.hpp"

namespace tovik {

// Joins process, management connection and dialogue. Log lines and management lines go into the
// dialogue, which acts back through the private Effects overrides. Work posted to the strand holds
// a shared pointer, while callbacks stored in the listener, the channel and the timers hold weak
// ones, so that they do not keep this object alive.
class OpenVPNSupervisor::Impl : public std::enable_shared_from_this<Impl>, private ManagementDialogue::Effects {
 public:
  Impl(asio::any_io_executor executor, std::filesystem::path openvpn, std::filesystem::path dnsHook,
       OpenVPNStart start, std::string version, LogLevel logLevel, std::filesystem::path runFolder,
       SupervisorOutputHandler output, Timings timings)
      : runFolder_(std::move(runFolder)), timings_(timings), start_(start), dialogue_(std::move(start), *this) {
    // The configuration goes in through the input channel. Standard error is merged into standard
    // output, so the dialogue gets both as one sequence of log lines.
    SupervisedProcess::Configuration configuration;
    configuration.spawn.executable = openvpn.string();
    configuration.spawn.arguments =
        OpenVPN::arguments(runFolder_ / managementSocketName, dnsHook, version, logLevel);
    configuration.spawn.environment = ChildProcess::defaultEnvironment();
    configuration.spawn.input = SpawnRequest::Input::channel;
    configuration.spawn.output = SpawnRequest::Output::pipe;
    configuration.spawn.errors = SpawnRequest::Output::merged;
    configuration.outputLineLimit = 16384;
    configuration.stopPlan = SupervisedProcess::StopPlan::signals(timings_.killAfter, timings_.lastWait);

    // The handlers run on the strand while the process object exists, which
    // is never longer than this object.
    SupervisedProcess::Handlers handlers;
    // Each handler calls begin() first, since any of them may be the first event of the run: a log
    // line can come before the management connection, and openvpn can exit before either.
    handlers.outputLine = [this](const JSONLinesFramer::Result& line) {
      begin();
      if (const auto* text = std::get_if<std::string>(&line))
        dialogue_.handleLogLine(utf8::decodeReplacing(*text));
      else
        process_->deliver({SupervisorOutput::Diagnostic{"an over-long OpenVPN log line was dropped"}});
    };
    handlers.processExited = [this](std::int32_t) {
      begin();
      closeManagement();
    };
    handlers.finalOutputs = [this](std::int32_t status) {
      begin();
      return dialogue_.exitReport(status);
    };
    // The process comes before the timers because they run on its strand.
    process_.emplace(std::move(executor), std::move(configuration), std::move(handlers), std::move(output));
    acceptTimer_.emplace(process_->strand());
    holdTimer_.emplace(process_->strand());
  }

  // The order matters. The configuration is checked before anything on disk changes; the folder is
  // cleaned before the socket is bound, as bind fails on a leftover socket file; and the socket
  // listens before openvpn is spawned, so that its connection finds it.
  void start() {
    auto config = OpenVPNConfig::parse(start_.config, start_.secrets);
    std::string text = config.textWith(start_.secrets);
    prepareRunDirectory(runFolder_);
    const auto socketPath = runFolder_ / managementSocketName;
    UniqueFD listener = listenManagementSocket(socketPath);
    try {
      process_->start();
    } catch (...) {
      // No listener object has taken over the socket file yet, so it is removed here. The
      // descriptor closes as the exception leaves this function.
      std::error_code ignored;
      std::filesystem::remove(socketPath, ignored);
      throw;
    }
    // Set only once the process runs; until then stop() has no process to end.
    started_ = true;
    // openvpn reads its configuration up to the end of its input, so the input has to be closed
    // after the text.
    process_->write(std::move(text));
    process_->closeInput();
    // The listener and the timer belong to the strand, so accepting begins there. A connection
    // made in the meantime waits in the socket's backlog.
    asio::post(process_->strand(), [self = shared_from_this(), listener = std::make_shared<UniqueFD>(std::move(listener)),
                                    socketPath]() mutable {
      self->begin();
      self->acceptManagement(std::move(*listener), socketPath);
    });
  }

  std::optional<std::int32_t> pid() const { return process_->pid(); }
  const SupervisedProcess::Strand& strand() const { return process_->strand(); }

  void reconnect() {
    asio::post(process_->strand(), [self = shared_from_this()] {
      self->begin();
      self->dialogue_.reconnect();
    });
  }

  bool answer(const std::string& id, const std::optional<SecretString>& response) {
    // Taken on the caller's thread, so that the caller learns at once whether the answer is
    // accepted; only the delivery is posted to the strand.
    auto question = dialogue_.takeAnswer(id, response);
    if (!question) return false;
    asio::post(process_->strand(), [self = shared_from_this(), question = std::move(*question), response] {
      self->begin();
      self->dialogue_.deliverAnswer(question, response);
    });
    return true;
  }

  void stop(std::function<void()> done) {
    // The dialogue is told before the process is signalled, so it knows of the stop by the time
    // the exit is reported.
    dialogue_.stopAsked();
    // Without a process there is nothing to wait for, and done runs at once on the caller's
    // thread.
    if (!started_) {
      if (done) done();
      return;
    }
    process_->stop(std::move(done));
  }

  // On the strand, when the supervisor goes: nothing of ours waits any more.
  void closeAll() {
    closeManagement();
    holdTimer_->cancel();
  }

 private:
  // The first output of a run, before anything the run reports.
  void begin() {
    if (begun_) return;
    begun_ = true;
    dialogue_.begin();
  }

  void acceptManagement(UniqueFD listener, const std::filesystem::path& socketPath) {
    if (process_->status()) {
      // openvpn is gone before it connected; its exit says why.
      std::error_code ignored;
      std::filesystem::remove(socketPath, ignored);
      return;
    }
    // This object owns the listener and the timer; a shared pointer in their callbacks would form
    // a cycle.
    std::weak_ptr<Impl> weak = weak_from_this();
    listener_ = std::make_shared<ManagementListener>(
        process_->strand(), std::move(listener), socketPath, *process_->pid(),
        [weak](ManagementListener::Socket socket) {
          if (auto self = weak.lock()) self->accepted(std::move(socket));
        });
    listener_->start();
    acceptTimer_->expires_after(timings_.managementWait);
    acceptTimer_->async_wait([weak](const std::error_code& error) {
      auto self = weak.lock();
      // Cancelling cannot recall a wait that has already completed, so its callback may still come
      // without an error. accepted() and closeManagement() both empty listener_, which marks such
      // a late call.
      if (error || !self || !self->listener_) return;
      self->listener_->close();
      self->listener_.reset();
      // When openvpn has already exited, its exit report tells the failure instead.
      if (!self->process_->status()) self->dialogue_.managementMissing();
    });
  }

  void accepted(ManagementListener::Socket socket) {
    // The timer and listener_ are cleared before the channel exists, so the wait for a connection
    // cannot end as managementMissing() any more.
    acceptTimer_->cancel();
    listener_.reset();
    std::weak_ptr<Impl> weak = weak_from_this();
    channel_ = std::make_shared<ManagementChannel>(std::move(socket), [weak](std::string line) {
      if (auto self = weak.lock()) {
        self->begin();
        self->dialogue_.handle(line);
      }
    });
    channel_->start();
  }

  // Serves both the exit of the process and the end of the supervisor, in any state: before a
  // connection, during one or after an earlier call. Once channel_ is empty, send() drops what it
  // is given.
  void closeManagement() {
    acceptTimer_->cancel();
    if (listener_) listener_->close();
    listener_.reset();
    if (channel_) channel_->close();
    channel_.reset();
  }

  // ManagementDialogue::Effects, on the strand.
  void output(SupervisorOutput output) override { process_->deliver(std::move(output)); }

  void send(std::string commands) override {
    if (channel_) channel_->send(std::move(commands));
  }

  void sendLater(std::chrono::seconds delay, std::string commands) override {
    // There is one timer, so setting it again cancels the wait before it, whose callback then gets
    // an error and sends nothing: the latest delayed command replaces the earlier one. It goes out
    // through send(), so it is dropped if the connection has closed by then.
    holdTimer_->expires_after(delay);
    holdTimer_->async_wait(
        [weak = weak_from_this(), commands = std::move(commands)](const std::error_code& error) mutable {
          if (auto self = weak.lock(); self && !error) self->send(std::move(commands));
        });
  }

  void terminate() override { process_->terminate(); }

  std::optional<OpenVPN::DNSFile> readDNSFile() override {
    // Only the hook's file: a regular file of the helper's own user, never a
    // link, and never a named pipe, whose opening would hold the strand.
    UniqueFD file(::open((runFolder_ / dnsFileName).c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!file) return std::nullopt;
    struct stat status {};
    // The checks look at the opened descriptor, not at the path, so the file checked is the file
    // read even if the name is replaced in between.
    if (::fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode) || status.st_uid != ::geteuid())
      return std::nullopt;
    // The limit is 1 << 20, or 1048576 bytes. A file that cannot be opened, is refused or cannot
    // be read gives the same empty result.
    const auto text = readWhole(file.get(), dnsFileLimit);
    if (!text) return std::nullopt;
    return OpenVPN::parseDNSFile(*text);
  }

  const std::filesystem::path runFolder_;
  const Timings timings_;
  // A copy of its own, because start() needs the configuration and the secrets after the
  // constructor has moved its argument into dialogue_. It must stay declared before dialogue_:
  // members are initialised in this order, and the copy would otherwise be taken from a moved-from
  // value.
  const OpenVPNStart start_;
  ManagementDialogue dialogue_;
  // Atomic because it is used outside the strand, by start() and stop() on their callers' threads.
  std::atomic<bool> started_{false};

  // Strand only.
  bool begun_ = false;
  // Set only while a connection is awaited; channel_ takes over once it is there.
  std::shared_ptr<ManagementListener> listener_;
  std::shared_ptr<ManagementChannel> channel_;
  // Optional because the strand they need exists only once process_ has been built in the
  // constructor's body.
  std::optional<asio::steady_timer> acceptTimer_;
  std::optional<asio::steady_timer> holdTimer_;

  // Last, so that it goes first: once it has gone no handler runs.
  std::optional<SupervisedProcess> process_;
};

// Impl has to be owned by a shared_ptr before shared_from_this() works, so its constructor only
// builds and start() posts the first work.
OpenVPNSupervisor::OpenVPNSupervisor(asio::any_io_executor executor, std::filesystem::path openvpn,
                                     std::filesystem::path dnsHook, OpenVPNStart start, std::string version,
                                     LogLevel logLevel, std::filesystem::path runFolder,
                                     SupervisorOutputHandler output, Timings timings)
    : impl_(std::make_shared<Impl>(std::move(executor), std::move(openvpn), std::move(dnsHook), std::move(start),
                                   std::move(version), logLevel, std::move(runFolder), std::move(output),
                                   timings)) {}

// The posted copy of impl_ keeps Impl alive until the strand has closed the connection and the
// timers, even though this object is gone by then.
OpenVPNSupervisor::~OpenVPNSupervisor() {
  asio::post(impl_->strand(), [impl = impl_] { impl->closeAll(); });
}

std::optional<std::int32_t> OpenVPNSupervisor::pid() const { return impl_->pid(); }

void OpenVPNSupervisor::start() { impl_->start(); }

void OpenVPNSupervisor::send(const BridgeInput& input) {
  if (std::holds_alternative<BridgeInput::Reconnect>(input.value)) impl_->reconnect();
}

bool OpenVPNSupervisor::answer(const std::string& challengeID, const std::optional<SecretString>& response) {
  return impl_->answer(challengeID, response);
}

void OpenVPNSupervisor::stop(std::function<void()> done) { impl_->stop(std::move(done)); }

}  // namespace tovik
