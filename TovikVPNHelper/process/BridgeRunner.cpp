// The one-shot runner: spawn, read with a deadline, kill at the deadline,
// reap; and the bridge's version probe on top of it.
#include "TovikVPNHelper/process/BridgeRunner.hpp"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "core/bridge/BridgeMessage.hpp"
#include "core/text/UTF8.hpp"
#include "platform/process/ChildProcess.hpp"

namespace tovik::BridgeRunner {
namespace {

constexpr std::size_t readSize = 4096;
constexpr std::size_t outputLimit = 65536;
constexpr std::size_t shownCharacters = 200;

// The first `count` code points of a well-formed UTF-8 text.
std::string firstCharacters(const std::string& text, std::size_t count) {
  std::size_t at = 0;
  for (std::size_t taken = 0; taken < count && at < text.size(); ++taken) {
    char32_t ignored;
    std::size_t length = utf8::sequenceLength(text, at, ignored);
    at += length == 0 ? 1 : length;
  }
  return text.substr(0, at);
}

int millisecondsUntil(std::chrono::steady_clock::time_point deadline) {
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  return static_cast<int>(std::clamp<std::int64_t>(left.count(), 0, 1 << 30));
}

}  // namespace

RunError::RunError(Kind kind, std::int32_t number, std::string text, const std::string& description)
    : TunnelProcessError(description), kind_(kind), number_(number), text_(std::move(text)) {}

RunError RunError::spawnFailed(std::int32_t errorNumber) {
  return RunError(Kind::spawnFailed, errorNumber, "",
                  "cannot start the bridge: " + std::generic_category().message(errorNumber));
}

RunError RunError::exited(std::int32_t status) {
  return RunError(Kind::exited, status, "", "the bridge exited with status " + std::to_string(status));
}

RunError RunError::unexpectedOutput(std::string text) {
  std::string description = "unexpected bridge output: " + firstCharacters(text, shownCharacters);
  return RunError(Kind::unexpectedOutput, 0, std::move(text), description);
}

RunError RunError::timedOut() { return RunError(Kind::timedOut, 0, "", "the bridge did not answer in time"); }

Result run(const std::string& executable, const std::vector<std::string>& arguments,
           std::chrono::duration<double> timeout) {
  using namespace std::chrono;
  const auto limit = std::clamp<duration<double>>(timeout, duration<double>(0), hours(24 * 365));
  const auto deadline = steady_clock::now() + duration_cast<steady_clock::duration>(limit);

  SpawnRequest request{executable, arguments, ChildProcess::defaultEnvironment()};
  request.output = SpawnRequest::Output::pipe;
  std::optional<ChildProcess> spawned;
  try {
    spawned.emplace(ChildProcess::spawn(request));
  } catch (const std::system_error& e) {
    throw RunError::spawnFailed(e.code().value());
  }
  ChildProcess& child = *spawned;

  // Read until the end of the output and the exit, or the deadline. A
  // program that has exited while a child of its own still holds the pipe is
  // read until the deadline too, and then reaped with its own status. Once
  // reading stops the pipe is closed, so a program still writing meets a
  // closed pipe instead of blocking.
  std::string collected;
  bool exited = false;
  char buffer[readSize];
  while ((child.output() || !exited) && steady_clock::now() < deadline) {
    // poll skips a negative descriptor: the pidfd once seen, the pipe once closed.
    pollfd watches[2] = {{exited ? -1 : child.pidfd(), POLLIN, 0}, {child.output().get(), POLLIN, 0}};
    int ready = poll(watches, 2, millisecondsUntil(deadline));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) break;
    if (watches[0].revents != 0) exited = true;
    if (watches[1].revents == 0) continue;
    ssize_t got = read(child.output().get(), buffer, sizeof buffer);
    if (got > 0) collected.append(buffer, static_cast<std::size_t>(got));
    if ((got > 0 && collected.size() >= outputLimit) || got == 0 || (got < 0 && errno != EINTR))
      child.output().reset();
  }
  if (!exited) child.signal(SIGKILL);
  child.output().reset();
  std::int32_t status = child.reap();
  if (status == 128 + SIGKILL) throw RunError::timedOut();
  return {status, utf8::decodeReplacing(collected)};
}

BridgeHello version(const std::string& bridge, std::chrono::duration<double> timeout) {
  Result result = run(bridge, {"version"}, timeout);
  if (result.status != 0) throw RunError::exited(result.status);
  std::string line = result.output.substr(0, result.output.find('\n'));
  try {
    BridgeMessage message = BridgeMessage::decode(line);
    if (const auto* event = std::get_if<BridgeEvent>(&message.value))
      if (const auto* hello = std::get_if<BridgeHello>(&event->value)) return *hello;
  } catch (const BridgeProtocolError&) {
  }
  throw RunError::unexpectedOutput(std::move(line));
}

}  // namespace tovik::BridgeRunner
