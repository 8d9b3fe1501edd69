// charon under supervision: the run folder, the spawn in charon's own mount
// namespace, the control dialogue over VICI, charon's lines and child-SA
// events, stages, failures and the report of the end.
#include "TovikVPNHelper/ipsec/IPsecSupervisor.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <system_error>

#include "TovikVPNHelper/ipsec/CharonNamespace.hpp"
#include "TovikVPNHelper/process/BridgeRunner.hpp"
#include "core/system/UniqueFD.hpp"
#include "core/text/UTF8.hpp"

namespace tovik {

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Code = ConnectionError::Code;
using Kind = CharonSignal::Kind;

constexpr std::size_t kLineLimit = 16384;
constexpr std::size_t kResolvConfLimit = 65536;

// The order the supervisor reports stages in; tls and disconnect are not in it.
constexpr std::array<ConnectionStage, 6> kStageOrder{ConnectionStage::resolve, ConnectionStage::auth,
                                                     ConnectionStage::config,  ConnectionStage::tunnel,
                                                     ConnectionStage::routesDNS, ConnectionStage::connected};

int position(ConnectionStage stage) {
  for (std::size_t i = 0; i < kStageOrder.size(); ++i)
    if (kStageOrder[i] == stage) return static_cast<int>(i);
  return -1;
}

const std::string* textAt(const VICIMessage& message, std::string_view key) {
  const auto* value = message.value(key);
  return value ? value->string() : nullptr;
}

// The reply of a command that must succeed.
void checkReply(const VICIMessage& reply, const std::string& command) {
  const std::string* success = textAt(reply, "success");
  if (success && *success == "yes") return;
  const std::string* reason = textAt(reply, "errmsg");
  throw IPsecSupervisor::ControlError(command, reason ? *reason : "no reason given");
}

// Creates the run folder or takes the one there, when it is a directory (not
// a link) of the effective user; leaves it 0700 and without the files of an
// earlier charon. The descriptor stays open for the bind into charon's /run.
UniqueFD prepareRunDirectory(const fs::path& folder) {
  auto unsafe = [&] { return IPsecSupervisor::SetupError::unsafeRunDirectory(folder.string()); };
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) throw unsafe();
  UniqueFD fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) throw unsafe();
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || st.st_uid != ::geteuid()) throw unsafe();
  if (::fchmod(fd.get(), 0700) != 0) throw unsafe();
  for (const char* stale : {"charon.pid", "charon.vici", "resolv.conf"}) ::unlinkat(fd.get(), stale, 0);
  return fd;
}

}  // namespace

IPsecSupervisor::SetupError::SetupError(std::string path)
    : TunnelProcessError(path + " is not a directory of the helper's own"), path_(std::move(path)) {}

IPsecSupervisor::SetupError IPsecSupervisor::SetupError::unsafeRunDirectory(std::string path) {
  return SetupError(std::move(path));
}

IPsecSupervisor::ControlError::ControlError(std::string command, std::string reason)
    : std::runtime_error("charon refused " + command + ": " + reason),
      command_(std::move(command)),
      reason_(std::move(reason)) {}

IPsecSupervisor::IPsecSupervisor(asio::any_io_executor executor, Settings settings, IPsecStart start,
                                 SupervisorOutputHandler output)
    : settings_(std::move(settings)),
      start_(std::move(start)),
      process_(std::move(executor), configuration(), handlers(), std::move(output)) {
  link_->owner = this;
}

IPsecSupervisor::~IPsecSupervisor() {
  {
    std::lock_guard guard(link_->lock);
    link_->owner = nullptr;
  }
  std::shared_ptr<VICIConnection> vici;
  {
    std::lock_guard guard(lock_);
    vici = std::move(vici_);
  }
  if (vici) vici->close();
}

SupervisedProcess::Configuration IPsecSupervisor::configuration() const {
  SupervisedProcess::Configuration c;
  c.spawn.executable = settings_.charon.string();
  c.spawn.environment = ChildProcess::defaultEnvironment();
  c.spawn.environment.push_back("STRONGSWAN_CONF=" + settings_.configuration.string());
  c.spawn.input = SpawnRequest::Input::null;
  c.spawn.output = SpawnRequest::Output::pipe;
  c.spawn.errors = SpawnRequest::Output::merged;
  c.outputLineLimit = kLineLimit;
  c.reportCutOffLine = false;
  c.stopPlan = settings_.stopPlan;
  c.drain = settings_.drain;
  return c;
}

SupervisedProcess::Handlers IPsecSupervisor::handlers() {
  SupervisedProcess::Handlers h;
  h.outputLine = [this](const JSONLinesFramer::Result& line) { outputLine(line); };
  h.processExited = [this](std::int32_t status) { processExited(status); };
  h.finalOutputs = [this](std::int32_t status) { return finalOutputs(status); };
  return h;
}

template <class F>
bool IPsecSupervisor::with(const std::shared_ptr<Link>& link, F&& action) {
  std::lock_guard guard(link->lock);
  if (!link->owner) return false;
  action(*link->owner);
  return true;
}

std::optional<std::int32_t> IPsecSupervisor::pid() const { return process_.pid(); }

void IPsecSupervisor::start() {
  UniqueFD runFolder = prepareRunDirectory(settings_.runDirectory);
  // A charon that died with the helper before it could clean up left its
  // rule and routes; the new one starts without them.
  std::vector<std::string> stale;
  if (settings_.routingTable) stale = removeRoutingTable(*settings_.routingTable);
  if (settings_.ownMountNamespace) {
    CharonMounts mounts;
    mounts.runFolder = runFolder.get();
    mounts.hidden = CharonMounts::foldersToHide();
    try {
      inCharonNamespace(mounts, [this] { process_.start(); });
    } catch (const std::system_error& e) {
      throw BridgeRunner::RunError::spawnFailed(e.code().value());
    }
  } else {
    process_.start();
  }
  auto link = link_;
  asio::post(process_.strand(), [link, stale = std::move(stale)] {
    with(link, [&](IPsecSupervisor& s) {
      s.announceStart();
      for (const auto& note : stale) s.process_.deliver(SupervisorOutput{SupervisorOutput::Diagnostic{note}});
    });
  });
  asio::co_spawn(process_.strand(),
                 runControl(link, settings_.runDirectory / "charon.vici", settings_.controlWait,
                            sharedSecretMessages(start_), connectionMessage(start_)),
                 asio::detached);
}

void IPsecSupervisor::send(const BridgeInput& input) {
  if (!std::holds_alternative<BridgeInput::Reconnect>(input.value)) return;
  auto link = link_;
  asio::post(process_.strand(), [link] { with(link, [](IPsecSupervisor& s) { s.reconnectRequested(); }); });
}

void IPsecSupervisor::stop(std::function<void()> done) {
  {
    std::lock_guard guard(lock_);
    asked_ = true;
  }
  process_.stop(std::move(done));
}

void IPsecSupervisor::deliver(BridgeEvent event) { process_.deliver(SupervisorOutput{std::move(event)}); }

void IPsecSupervisor::announceStart() {
  if (announced_) return;
  announced_ = true;
  deliver(BridgeEvent{ConnectionStage::resolve});
}

void IPsecSupervisor::outputLine(const JSONLinesFramer::Result& line) {
  announceStart();
  if (const auto* text = std::get_if<std::string>(&line))
    handleCharonLine(utf8::decodeReplacing(*text));
  else
    process_.deliver(SupervisorOutput{SupervisorOutput::Diagnostic{"an over-long charon log line was dropped"}});
}

void IPsecSupervisor::handleCharonLine(const std::string& line) {
  const std::string message(stripCharonPrefix(line));
  CharonSignal signal = classifyCharonLog(message);
  // In main mode a gateway that holds another pre-shared key answers the key
  // exchange and then cannot read (or we cannot read) what the key protects:
  // charon only gives up on its retransmits, which would read as a gateway
  // out of reach.
  if (message.starts_with("parsed ID_PROT response 0 [ KE ")) keyExchangeAnswered_ = true;
  if (keyExchangeAnswered_ && signal == CharonSignal::failure(Code::connectFailed) &&
      message.starts_with("giving up after "))
    signal = CharonSignal::failure(Code::pskRejected);

  BridgeLog log;
  log.message = line;
  if (signal.kind == Kind::failure) {
    log.level = LogLevel::error;
    log.code = std::string(rawValue(*signal.code));
  }
  deliver(BridgeEvent{std::move(log)});

  bool connected;
  {
    std::lock_guard guard(lock_);
    connected = stage_ == ConnectionStage::connected;
  }
  switch (signal.kind) {
    case Kind::initiating:
      advanceStage(ConnectionStage::auth);
      break;
    case Kind::xauthSucceeded:
      advanceStage(ConnectionStage::config);
      break;
    case Kind::ikeSADeleted:
      if (connected) fail(Code::serverTerminated, message);
      break;
    case Kind::dpdTimeout:
      if (connected) fail(Code::sessionNotResumed, message);
      break;
    case Kind::reauthenticating:
      fail(connected ? Code::sessionNotResumed : Code::connectFailed, message);
      break;
    case Kind::failure:
      if (!connected) fail(*signal.code, message);
      break;
    case Kind::none:
      break;
  }
}

void IPsecSupervisor::handleEvent(const VICIConnection::Event& event) {
  if (event.name != "child-updown") return;
  bool ignored;
  ConnectionStage stage;
  {
    std::lock_guard guard(lock_);
    ignored = failed_ || asked_;
    stage = stage_;
  }
  const std::string* up = textAt(event.message, "up");
  if (up && *up == "yes") {
    if (stage == ConnectionStage::connected || ignored) return;
    std::optional<TunnelInfo> info =
        tunnelInfo(event.message, resolvConfNameservers(readResolvConf()), settings_.interfaceFor);
    if (!info) {
      fail(Code::tunnelSetupFailed, "charon reported the tunnel without a virtual IPv4 address on an interface");
      return;
    }
    advanceStage(ConnectionStage::tunnel);
    deliver(BridgeEvent{std::move(*info)});
    advanceStage(ConnectionStage::routesDNS);
    advanceStage(ConnectionStage::connected);
    return;
  }
  if (stage != ConnectionStage::connected) return;
  {
    std::lock_guard guard(lock_);
    if (!failed_ && !asked_ && !fallback_) fallback_ = Fallback{Code::serverTerminated, "the gateway closed the tunnel"};
  }
  process_.terminate();
}

void IPsecSupervisor::advanceStage(ConnectionStage stage) {
  {
    std::lock_guard guard(lock_);
    if (failed_ || asked_) return;
    int current = position(stage_), next = position(stage);
    if (current < 0 || next < 0 || next <= current) return;
    stage_ = stage;
  }
  deliver(BridgeEvent{stage});
}

void IPsecSupervisor::fail(Code code, std::string message) {
  std::optional<ConnectionStage> stage;
  {
    std::lock_guard guard(lock_);
    if (!failed_ && !asked_) {
      failed_ = true;
      stage = stage_;
    }
  }
  if (stage) deliver(BridgeEvent{BridgeError{*stage, code, std::move(message)}});
  process_.terminate();
}

void IPsecSupervisor::initiateFailed(std::string reason) {
  {
    std::lock_guard guard(lock_);
    if (!failed_ && !asked_ && !fallback_) fallback_ = Fallback{std::nullopt, std::move(reason)};
  }
  process_.terminate();
}

void IPsecSupervisor::controlFailed(const std::string& text) { fail(Code::internal, text); }

void IPsecSupervisor::controlSocketDidNotOpen() {
  {
    std::lock_guard guard(lock_);
    if (exited_) return;
  }
  fail(Code::internal, "charon's control socket did not open");
}

void IPsecSupervisor::reconnectRequested() {
  {
    std::lock_guard guard(lock_);
    if (stage_ != ConnectionStage::connected) return;
  }
  fail(Code::sessionNotResumed, "the network changed; signing in again would ask for approval again");
}

void IPsecSupervisor::processExited(std::int32_t /*status*/) {
  announceStart();
  std::shared_ptr<VICIConnection> vici;
  {
    std::lock_guard guard(lock_);
    exited_ = true;
    vici = vici_;
  }
  if (vici) vici->close();
  if (settings_.routingTable)
    for (auto& note : removeRoutingTable(*settings_.routingTable))
      process_.deliver(SupervisorOutput{SupervisorOutput::Diagnostic{std::move(note)}});
}

std::vector<SupervisorOutput> IPsecSupervisor::finalOutputs(std::int32_t status) {
  std::lock_guard guard(lock_);
  vici_.reset();
  if (failed_ || asked_) return {};
  if (fallback_) {
    Code code = fallback_->code.value_or(stage_ == ConnectionStage::resolve ? Code::resolveFailed
                                         : stage_ == ConnectionStage::auth  ? Code::protocolError
                                                                            : Code::tunnelSetupFailed);
    return {SupervisorOutput{BridgeEvent{BridgeError{stage_, code, fallback_->message}}}};
  }
  if (status != 0) return {};
  return {SupervisorOutput{BridgeEvent{BridgeError{stage_, Code::engineCrashed, "charon stopped without being asked"}}}};
}

std::string IPsecSupervisor::readResolvConf() const {
  UniqueFD fd(::open((settings_.runDirectory / "resolv.conf").c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return {};
  std::string text(kResolvConfLimit, '\0');
  std::size_t size = 0;
  while (size < text.size()) {
    ssize_t n = ::read(fd.get(), text.data() + size, text.size() - size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    size += static_cast<std::size_t>(n);
  }
  text.resize(size);
  return utf8::decodeReplacing(text);
}

asio::awaitable<void> IPsecSupervisor::runControl(std::shared_ptr<Link> link, fs::path socket,
                                                  std::chrono::milliseconds wait, std::vector<VICIMessage> secrets,
                                                  VICIMessage connection) {
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor);
  const auto deadline = std::chrono::steady_clock::now() + wait;
  std::shared_ptr<VICIConnection> vici;
  for (;;) {
    bool running = false;
    if (!with(link, [&](IPsecSupervisor& s) {
          std::lock_guard guard(s.lock_);
          running = !s.exited_;
        }) ||
        !running)
      co_return;
    try {
      vici = std::make_shared<VICIConnection>(executor, socket.string());
      break;
    } catch (const VICIConnection::ConnectionError&) {
    }
    if (std::chrono::steady_clock::now() >= deadline) break;
    timer.expires_after(100ms);
    std::error_code ignored;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
  }
  if (!vici) {
    with(link, [](IPsecSupervisor& s) { s.controlSocketDidNotOpen(); });
    co_return;
  }
  bool stored = false;
  with(link, [&](IPsecSupervisor& s) {
    std::lock_guard guard(s.lock_);
    if (s.exited_) return;
    s.vici_ = vici;
    stored = true;
  });
  if (!stored) {
    vici->close();
    co_return;
  }
  listen(link, vici);

  std::optional<std::string> failure;
  try {
    co_await vici->registerEvent("child-updown");
    for (auto& secret : secrets) checkReply(co_await vici->request("load-shared", std::move(secret)), "load-shared");
    checkReply(co_await vici->request("load-conn", std::move(connection)), "load-conn");
    VICIMessage reply = co_await vici->request("initiate", initiateMessage());
    const std::string* success = textAt(reply, "success");
    if (success && *success == "yes") co_return;
    const std::string* reason = textAt(reply, "errmsg");
    std::string text = reason ? *reason : "charon could not establish the tunnel";
    with(link, [&](IPsecSupervisor& s) { s.initiateFailed(std::move(text)); });
    co_return;
  } catch (const VICIConnection::ConnectionError& e) {
    // A closed connection means charon has gone: its end explains itself.
    if (e.kind() == VICIConnection::ConnectionError::Kind::closed) co_return;
    failure = e.what();
  } catch (const std::exception& e) {
    failure = e.what();
  }
  with(link, [&](IPsecSupervisor& s) { s.controlFailed(*failure); });
}

// A completion rather than a coroutine: what waits in the connection's event
// stream holds the connection weakly, so that the two never keep each other
// alive once nothing else wants them.
void IPsecSupervisor::listen(std::shared_ptr<Link> link, std::weak_ptr<VICIConnection> connection) {
  std::shared_ptr<VICIConnection> vici = connection.lock();
  if (!vici) return;
  vici->asyncNextEvent([link, connection](std::exception_ptr error, std::optional<VICIConnection::Event> event) {
    if (error || !event) return;
    if (!with(link, [&](IPsecSupervisor& s) { s.handleEvent(*event); })) return;
    listen(link, connection);
  });
}

}  // namespace tovik
