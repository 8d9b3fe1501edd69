// The bridge supervisor with stand-in bridges (small shell scripts that
// speak the bridge's side of the protocol) and with the real tovik-oc-bridge
// where no gateway is needed: the start line in answer to the hello, how the
// bridge's lines become outputs, the one failure, and the staged stop.
#include "TovikVPNHelper/bridge/BridgeSupervisor.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "TovikVPNHelper/process/BridgeRunner.hpp"
#include "TovikVPNHelper/process/tests/TunnelProcessConformance.hpp"
#include "core/bridge/BridgeMessage.hpp"
#include "tests/lab/Process.hpp"
#include "tests/support/TempDir.hpp"

namespace tovik::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr BridgeSupervisor::StopTimings kFast{300ms, 300ms, 300ms};

const char* kHello =
    R"({"v":1,"type":"hello","protocols":["anyconnect","gp"],"mode":"connect","bridge_version":"0.4.0",)"
    R"("engine_version":"v9.01"})";

std::string realBridge() { return std::string(TOVIK_BINARY_DIR) + "/libexec/tovik-oc-bridge"; }

ConnectStart connectStart() {
  return ConnectStart{
      .vpnProtocol = VPNProtocol::anyconnect,
      .connectURL = *URL::fromString("https://vpn.example.com/"),
      .cookie = SecretString("webvpn=planted-cookie-4f1b2c3d"),
      .serverCertPin = *CertificatePin::fromRaw("pin-sha256:AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA="),
      .vpncScript = "/usr/share/vpnc-scripts/vpnc-script",
      .reportedOS = ReportedOS::linux64};
}

SupervisorOutput eventOf(const std::string& line) { return {std::get<BridgeEvent>(BridgeMessage::decode(line).value)}; }

std::string fileText(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

template <class T>
std::size_t count(const std::vector<SupervisorOutput>& outputs) {
  std::size_t n = 0;
  for (const auto& output : outputs) n += std::holds_alternative<T>(output.value);
  return n;
}

std::size_t errorEvents(const std::vector<SupervisorOutput>& outputs) {
  std::size_t n = 0;
  for (const auto& output : outputs)
    if (const auto* event = std::get_if<BridgeEvent>(&output.value))
      n += std::holds_alternative<BridgeError>(event->value);
  return n;
}

class BridgeSupervisorTest : public ::testing::Test {
 protected:
  // A stand-in bridge: `body` after a shell prologue where $dir is the
  // test's folder and $hello the connect-mode hello line.
  std::string standIn(const std::string& body) {
    std::filesystem::path path = folder_.path() / ("bridge-" + std::to_string(++standIns_));
    std::ofstream(path) << "#!/bin/sh\ndir='" << folder_.path().string() << "'\nhello='" << kHello << "'\n" << body;
    chmod(path.c_str(), 0755);
    return path.string();
  }

  void run(const std::string& bridge, BridgeSupervisor::StopTimings timings = kFast) {
    make(context_.executor(), bridge, timings);
    supervisor_->start();
  }
  void make(asio::any_io_executor executor, const std::string& bridge, BridgeSupervisor::StopTimings timings) {
    supervisor_ = std::make_unique<BridgeSupervisor>(std::move(executor), bridge, start_, recorder_.handler(), timings);
  }

  // Waits for the bridge's group to be gone, then drops the supervisor:
  // nothing can be delivered afterwards.
  std::vector<SupervisorOutput> finish() {
    EXPECT_TRUE(recorder_.waitForExited(30s)) << "no exited";
    if (auto pid = supervisor_->pid()) lab::waitUntil([&] { return kill(-*pid, 0) != 0; }, 15s);
    supervisor_.reset();
    return recorder_.outputs();
  }

  // What the stand-in read from its input, one line each, as it appends them to $dir/input.
  std::vector<std::string> received() { return linesOf(fileText(folder_.path() / "input")); }

  ConnectStart start_ = connectStart();
  TempDir folder_{"tovik-bridge-supervisor"};
  RunningContext context_;
  OutputRecorder recorder_;
  Completions stops_;
  std::unique_ptr<BridgeSupervisor> supervisor_;
  int standIns_ = 0;
};

// Reads its input line by line into $dir/input, ends cleanly at a cancel as
// the bridge does.
const char* kRecordingBridge = R"(echo "$hello"
while read -r line; do
  printf '%s\n' "$line" >> "$dir/input"
  case "$line" in *'"type":"cancel"'*) echo '{"v":1,"type":"stage","stage":"disconnect"}'; exit 0 ;; esac
done
exit 65
)";

TEST_F(BridgeSupervisorTest, AnswersTheHelloWithOneStartLineBeforeTheHelloIsPassedOn) {
  run(standIn(kRecordingBridge));
  ASSERT_TRUE(lab::waitUntil([&] { return !recorder_.outputs().empty() && received().size() == 1; }, 10s));
  EXPECT_EQ(recorder_.outputs().front(), eventOf(kHello)) << "the hello is the first output";
  // Exactly the tunnel's start, cookie and all: the bridge needs it.
  EXPECT_EQ(BridgeMessage::decode(received()[0]), BridgeMessage{BridgeInput{BridgeStart{start_}}});

  supervisor_->send(BridgeInput{BridgeInput::Reconnect{}});
  ASSERT_TRUE(lab::waitUntil([&] { return received().size() == 2; }, 10s));
  EXPECT_EQ(received()[1], R"({"type":"reconnect","v":1})");

  supervisor_->stop(stops_.next());
  EXPECT_TRUE(stops_.waitFor(1, 10s));
  auto outputs = finish();
  EXPECT_EQ(received().size(), 3u);
  EXPECT_EQ(received().back(), R"({"type":"cancel","v":1})");
  EXPECT_EQ(outputs, (std::vector<SupervisorOutput>{eventOf(kHello),
                                                    eventOf(R"({"v":1,"type":"stage","stage":"disconnect"})"),
                                                    {SupervisorOutput::Exited{0}}}));
}

struct OutputCase {
  const char* name;
  std::string script;
  std::vector<SupervisorOutput> expected;  // exited last
};

void PrintTo(const OutputCase& c, std::ostream* out) { *out << c.name; }

// A log line of exactly the longest length the bridge's output may have.
OutputCase lineOfTheLimitExactly() {
  const std::string prefix = R"({"v":1,"type":"log","level":"info","message":")";
  const std::size_t padding = BridgeSupervisor::kOutputLineLimit - prefix.size() - 2;
  return {
      "LineOfTheLimitExactlyIsRead",
      "printf '%s' '" + prefix + "'; head -c " + std::to_string(padding) + " /dev/zero | tr '\\0' x; printf '\"}\\n'\n",
      {eventOf(prefix + std::string(padding, 'x') + "\"}"), {SupervisorOutput::Exited{0}}}};
}

class BridgeOutputTest : public BridgeSupervisorTest, public ::testing::WithParamInterface<OutputCase> {};

// Each case writes on one stream only: the order between the two streams is the system's.
TEST_P(BridgeOutputTest, BecomesTheseOutputs) {
  run(standIn(GetParam().script));
  EXPECT_EQ(finish(), GetParam().expected);
  if (GetParam().name == std::string("HelloOfAnotherMode")) {
    EXPECT_TRUE(received().empty()) << "a bridge in another mode was sent a start";
  }
}

using PE = SupervisorOutput::ProtocolError;
using D = SupervisorOutput::Diagnostic;
using X = SupervisorOutput::Exited;

const char* kStage = R"({"v":1,"type":"stage","stage":"tls"})";
const char* kFirstError = R"({"v":1,"type":"error","stage":"tls","code":"cert_pin_mismatch","message":"first"})";
const char* kSecondError = R"({"v":1,"type":"error","stage":"tls","code":"tls_failed","message":"second"})";

INSTANTIATE_TEST_SUITE_P(
    BridgeSupervisor, BridgeOutputTest,
    ::testing::Values(
        OutputCase{
            "HelloOfAnotherMode",
            R"(echo '{"v":1,"type":"hello","protocols":[],"mode":"auth","bridge_version":"0.4.0","engine_version":"v9.01"}'
read -r line || exit 65
printf '%s\n' "$line" >> "$dir/input"
exit 1
)",
            {{PE{"the bridge did not start in connect mode"}}, {X{65}}}},
        OutputCase{"OverLongLineThenANormalOne",
                   "head -c 262145 /dev/zero | tr '\\0' x; echo; echo '" + std::string(kStage) + "'\n",
                   {{PE{"lineTooLong(byteCount: 262145)"}}, eventOf(kStage), {X{0}}}},
        lineOfTheLimitExactly(),
        OutputCase{"OutputCutOffAtTheEnd", "printf '{\"v\":1,\"type\":\"stage\"'\n", {{PE{"truncatedLine"}}, {X{0}}}},
        OutputCase{"OverLongErrorLine",
                   "head -c 20000 /dev/zero | tr '\\0' y >&2; echo >&2; echo short >&2\n",
                   {{D{"an over-long stderr line was dropped"}}, {D{"short"}}, {X{0}}}},
        OutputCase{"ErrorLineThatIsNotUTF8",
                   "printf 'a\\377b\\n' >&2\n",
                   {{D{"a\xEF\xBF\xBD"
                       "b"}},
                    {X{0}}}},
        OutputCase{"InputMessageFromTheBridge",
                   "echo '{\"v\":1,\"type\":\"cancel\"}'\n",
                   {{PE{"the bridge sent an input message"}}, {X{0}}}},
        OutputCase{"NotJSON",
                   "echo 'not json'; echo '{\"v\":2,\"type\":\"stage\",\"stage\":\"tls\"}'\n",
                   {{PE{"malformedJSON"}}, {PE{"unsupportedVersion(2)"}}, {X{0}}}},
        OutputCase{"OnlyTheFirstError",
                   "echo '" + std::string(kFirstError) + "'; echo '" + kSecondError + "'; exit 69\n",
                   {eventOf(kFirstError), {X{69}}}},
        OutputCase{"KilledBySIGKILL", "kill -9 $$\n", {{X{128 + SIGKILL}}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(BridgeSupervisorTest, AnErrorTheBridgeReportsWhileBeingStoppedIsNotTheTunnelsFailure) {
  run(standIn(R"(echo "$hello"
while read -r line; do
  case "$line" in *'"type":"cancel"'*)
    echo '{"v":1,"type":"error","stage":"tls","code":"tls_failed","message":"cancelled mid-handshake"}'; exit 69 ;;
  esac
done
)"));
  ASSERT_TRUE(lab::waitUntil([&] { return !recorder_.outputs().empty(); }, 10s));
  supervisor_->stop(stops_.next());
  auto outputs = finish();
  EXPECT_EQ(errorEvents(outputs), 0u);
  EXPECT_EQ(outputs.back(), SupervisorOutput{X{69}});
}

struct EscalationCase {
  const char* name;
  const char* stage;                   // the last the bridge reported before it hung
  std::vector<SupervisorOutput> last;  // what ends the outputs
};

void PrintTo(const EscalationCase& c, std::ostream* out) { *out << c.name; }

class BridgeEscalationTest : public BridgeSupervisorTest, public ::testing::WithParamInterface<EscalationCase> {};

// The escalation on a bridge that acts neither on its cancel nor on SIGTERM,
// with a child of its own in its group: each step comes no sooner than its
// wait after the one before and the last reaches the whole group. Killed
// with its tunnel set up, the bridge is reported as killed; killed before,
// where libopenconnect hears no cancel and nothing of the system was changed
// yet, the end is the stop's, and a log line says how it came.
TEST_P(BridgeEscalationTest, GoesFromCancelToSIGTERMToKillingTheGroup) {
  constexpr BridgeSupervisor::StopTimings timings{1s, 1s, 1s};
  run(standIn(std::string(R"(trap 'echo "{\"v\":1,\"type\":\"log\",\"level\":\"info\",\"message\":\"SIGTERM\"}"' TERM
sleep 600 &
echo $! > "$dir/child"
echo "$hello"
echo '{"v":1,"type":"stage","stage":")") +
              GetParam().stage + R"("}'
while :; do
  if read -r line; then
    case "$line" in *'"type":"cancel"'*) echo '{"v":1,"type":"log","level":"info","message":"cancel"}' ;; esac
  fi
done
)"),
      timings);
  ASSERT_TRUE(lab::waitUntil([&] { return recorder_.outputs().size() == 2; }, 10s));
  pid_t child = std::stoi(fileText(folder_.path() / "child"));

  auto asked = Clock::now();
  supervisor_->stop(stops_.next());
  auto logAt = [&](const std::string& message, Clock::time_point& at) {
    return lab::waitUntil(
        [&] {
          for (const auto& output : recorder_.outputs())
            if (const auto* event = std::get_if<BridgeEvent>(&output.value))
              if (const auto* log = std::get_if<BridgeLog>(&event->value); log && log->message == message) {
                at = Clock::now();
                return true;
              }
          return false;
        },
        30s, 5ms);
  };
  Clock::time_point cancelled, terminated;
  ASSERT_TRUE(logAt("cancel", cancelled));
  ASSERT_TRUE(logAt("SIGTERM", terminated));
  ASSERT_TRUE(recorder_.waitForExited(30s));
  auto exited = Clock::now();
  EXPECT_TRUE(stops_.waitFor(1, 10s));

  EXPECT_LT(cancelled - asked, timings.grace) << "the cancel line goes out at once";
  EXPECT_GE(terminated - asked, timings.grace);
  EXPECT_GE(exited - asked, timings.grace + timings.kill);
  EXPECT_TRUE(lab::waitUntil([&] { return kill(child, 0) != 0; }, 5s)) << "the bridge's child outlived its group";
  auto outputs = finish();
  const auto& last = GetParam().last;
  ASSERT_GE(outputs.size(), last.size());
  EXPECT_EQ(std::vector<SupervisorOutput>(outputs.end() - last.size(), outputs.end()), last);
}

INSTANTIATE_TEST_SUITE_P(
    BridgeSupervisor, BridgeEscalationTest,
    ::testing::Values(
        EscalationCase{"InTheTLSHandshake",
                       "tls",
                       {{BridgeEvent{BridgeLog{LogLevel::warning, std::nullopt,
                                               "the bridge did not act on its cancel line before the tunnel was set "
                                               "up; the stop ended it with signal 9"}}},
                        {X{0}}}},
        EscalationCase{"WithItsTunnelSetUp",
                       "tunnel",
                       {eventOf(R"({"v":1,"type":"log","level":"info","message":"SIGTERM"})"), {X{128 + SIGKILL}}}}),
    [](const auto& info) { return std::string(info.param.name); });

// The real bridge, stopped before its hello could be answered: the start
// line never goes out, and neither does a cancel, which the bridge would
// refuse as its first line ("invalid_input"). The bridge sees its input end
// and the tunnel ends as the stop it is.
TEST_F(BridgeSupervisorTest, StopBeforeTheHelloWasAnsweredEndsAsAStop) {
  // The supervisor's context runs only once the stop was asked, so the hello
  // is read after it, however fast the bridge is.
  asio::io_context io;
  make(io.get_executor(), realBridge(), kFast);
  supervisor_->start();
  supervisor_->stop(stops_.next());
  std::thread runner([&] { io.run(); });
  struct Join {
    std::thread& thread;
    asio::io_context& io;
    ~Join() {
      io.stop();
      thread.join();
    }
  } join{runner, io};

  ASSERT_TRUE(recorder_.waitForExited(30s));
  EXPECT_TRUE(stops_.waitFor(1, 10s));
  auto outputs = finish();
  EXPECT_EQ(errorEvents(outputs), 0u);
  EXPECT_EQ(count<PE>(outputs), 0u);
  EXPECT_EQ(outputs.back(), SupervisorOutput{X{0}}) << "the stop ended the tunnel as a failure";
}

// The tunnel service may let go of a supervisor as soon as stop() returns:
// nothing the stop started may run on it afterwards. The bridges left behind
// see their input end and exit.
TEST_F(BridgeSupervisorTest, DroppedRightAfterAStopNothingRunsOnIt) {
  std::string bridge = standIn(kRecordingBridge);
  for (int round = 0; round < 20; ++round) {
    run(bridge);
    supervisor_->stop({});
    supervisor_.reset();
  }
}

TEST_F(BridgeSupervisorTest, SpawnFailureIsTheRunnersErrorAndDeliversNothing) {
  make(context_.executor(), (folder_.path() / "no-such-bridge").string(), kFast);
  try {
    supervisor_->start();
    FAIL() << "started a bridge that does not exist";
  } catch (const BridgeRunner::RunError& error) {
    EXPECT_EQ(error, BridgeRunner::RunError::spawnFailed(ENOENT));
    EXPECT_EQ(std::string(error.what()), "cannot start the bridge: No such file or directory");
  }
  EXPECT_FALSE(supervisor_->pid());
  supervisor_.reset();
  EXPECT_TRUE(recorder_.outputs().empty());
}

TunnelProcessTarget conformanceTarget() {
  return {"BridgeSupervisor",
          [](asio::any_io_executor executor, const std::string& executable,
             SupervisorOutputHandler output) -> std::unique_ptr<TunnelProcess> {
            return std::make_unique<BridgeSupervisor>(std::move(executor), executable, connectStart(),
                                                      std::move(output), kFast);
          },
          900ms};
}

INSTANTIATE_TEST_SUITE_P(BridgeSupervisor, TunnelProcessConformance, ::testing::Values(conformanceTarget()),
                         TunnelProcessConformance::name);

}  // namespace
}  // namespace tovik::testing
