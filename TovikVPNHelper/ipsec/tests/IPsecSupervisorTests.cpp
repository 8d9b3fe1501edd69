// The IPsec supervisor without a real charon: its run folder, the conformance
// suite every TunnelProcess passes (with the stand-in engines), charon's own
// mount namespace, and the ends it reports for engines that never speak VICI.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "TovikVPNHelper/ipsec/CharonNamespace.hpp"
#include "TovikVPNHelper/ipsec/IPsecSupervisor.hpp"
#include "TovikVPNHelper/process/BridgeRunner.hpp"
#include "TovikVPNHelper/process/tests/TunnelProcessConformance.hpp"

namespace tovik::testing {
namespace {

namespace fs = std::filesystem;

// A folder of the test's own, removed at the end of the program.
const fs::path& scratch() {
  // The folder is made on the first call and shared by all later ones, so each test picks a
  // subfolder name of its own. mkdtemp writes the final name over the X characters, which is why
  // it gets a writable array and not a string literal.
  static const fs::path folder = [] {
    char name[] = "/tmp/tovik-ipsec-XXXXXX";
    if (!::mkdtemp(name)) throw std::runtime_error("mkdtemp");
    return fs::path(name);
  }();
  return folder;
}

struct ScratchCleaner {
  ~ScratchCleaner() {
    std::error_code ignored;
    fs::remove_all(scratch(), ignored);
  }
} cleaner;

// Sets just the gateway and the key and leaves the rest at its defaults. The address is the one
// the scripted log line in kInitiating names.
IPsecStart anyStart() {
  IPsecStart start;
  start.gateway = "192.0.2.1";
  start.preSharedKey = "stand-in psk";
  return start;
}

// Stand-in engines have no compiled-in paths and touch no routing table.
IPsecSupervisor::Settings standInSettings(const std::string& executable, const fs::path& runDirectory) {
  IPsecSupervisor::Settings settings;
  settings.charon = executable;
  settings.configuration = "/dev/null";
  settings.runDirectory = runDirectory;
  // The private mount namespace is left out here, so these tests can run without root; the
  // CharonNamespace test at the end covers it.
  settings.ownMountNamespace = false;
  settings.routingTable.reset();
  // The two 300 ms steps add up to the 600 ms that target() hands to the conformance suite, so
  // change them together.
  settings.stopPlan = SupervisedProcess::StopPlan::signals(300ms, 300ms);
  return settings;
}

// The suite chooses the executable and the output handler, and this factory fills in the rest.
// Every supervisor it builds uses the same "conformance" run folder, so a start has to cope with a
// folder an earlier case has already used.
TunnelProcessTarget target() {
  return {"IPsecSupervisor",
          [](asio::any_io_executor executor, const std::string& executable,
             SupervisorOutputHandler output) -> std::unique_ptr<TunnelProcess> {
            return std::make_unique<IPsecSupervisor>(std::move(executor),
                                                     standInSettings(executable, scratch() / "conformance"),
                                                     anyStart(), std::move(output));
          },
          600ms};
}

INSTANTIATE_TEST_SUITE_P(IPsecSupervisor, TunnelProcessConformance, ::testing::Values(target()),
                         TunnelProcessConformance::name);

class IPsecSupervisorTest : public ::testing::Test {
 protected:
  // Ends the supervisor while the executor it runs on and the recorder it reports to still exist.
  // Declaring process_ after both gives the same order on plain destruction.
  void TearDown() override { process_.reset(); }

  std::unique_ptr<IPsecSupervisor> make(const std::string& standInName, const fs::path& runDirectory,
                                        std::function<void(IPsecSupervisor::Settings&)> change = {}) {
    // The change runs after the defaults are filled in, so a test can override any of them. The
    // scripted tests rely on this: they pass the name "unused" and then set charon themselves.
    auto settings = standInSettings(standIn(standInName), runDirectory);
    if (change) change(settings);
    return std::make_unique<IPsecSupervisor>(context_.executor(), settings, anyStart(), recorder_.handler());
  }

  // Every error event delivered, in order.
  std::vector<BridgeError> errors() const {
    // An error sits two variants deep, inside a BridgeEvent inside an output. Stages, logs and
    // tunnel infos are passed over, so an empty result means no error was reported, not that
    // nothing was.
    std::vector<BridgeError> found;
    for (const auto& output : recorder_.outputs())
      if (const auto* event = std::get_if<BridgeEvent>(&output.value))
        if (const auto* error = std::get_if<BridgeError>(&event->value)) found.push_back(*error);
    return found;
  }

  // Looks at what has arrived so far and does not wait, so it can serve as a condition in
  // pollUntil.
  bool exited() const {
    for (const auto& output : recorder_.outputs())
      if (std::holds_alternative<SupervisorOutput::Exited>(output.value)) return true;
    return false;
  }

  static bool pollUntil(const std::function<bool()>& done) {
    auto deadline = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < deadline) {
      if (done()) return true;
      std::this_thread::sleep_for(10ms);
    }
    // One more look after the deadline, so a condition that came true during the last sleep still
    // counts.
    return done();
  }

  RunningContext context_;
  OutputRecorder recorder_;
  std::unique_ptr<IPsecSupervisor> process_;
};

TEST_F(IPsecSupervisorTest, RefusesARunFolderThatIsNotItsOwn) {
  const fs::path real = scratch() / "real-folder";
  fs::create_directories(real);
  const fs::path link = scratch() / "linked-folder";
  // The link points to a folder that would be acceptable by itself, so a refusal can only be due
  // to the link.
  fs::create_symlink(real, link);
  const fs::path file = scratch() / "plain-file";
  std::ofstream(file) << "x";
  // The last path lacks its parent as well, which shows that the supervisor does not build a whole
  // chain of folders.
  std::vector<fs::path> refused{link, file, scratch() / "missing-parent" / "folder"};
  // Giving a folder to another user takes root, so the case of a foreign owner is added only then.
  if (::geteuid() == 0) {
    const fs::path foreign = scratch() / "foreign-folder";
    fs::create_directories(foreign);
    ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
    refused.push_back(foreign);
  }
  for (const auto& folder : refused) {
    SCOPED_TRACE(folder.string());
    // Replaces the supervisor of the round before, which was refused and so has no process to end.
    process_ = make("Sleeper", folder);
    try {
      process_->start();
      ADD_FAILURE() << "started";
    } catch (const IPsecSupervisor::SetupError& e) {
      // The exception must carry the path as it was given, not the target of the link.
      EXPECT_EQ(e, IPsecSupervisor::SetupError::unsafeRunDirectory(folder.string()));
      EXPECT_EQ(std::string(e.what()), folder.string() + " is not a directory of the helper's own");
    }
    // The folder is checked before the spawn, so a refusal leaves no process that would have to be
    // stopped.
    EXPECT_EQ(process_->pid(), std::nullopt) << "nothing was spawned";
  }
  // All rounds share one recorder, so this single check covers each refused start.
  EXPECT_TRUE(recorder_.outputs().empty()) << "a refused start reports nothing";
}

TEST_F(IPsecSupervisorTest, TakesItsFolderBackTo0700WithoutStaleFiles) {
  const fs::path folder = scratch() / "stale";
  fs::create_directories(folder);
  ::chmod(folder.c_str(), 0755);
  // Each temporary stream closes at the end of its statement, so the old files are on disk before
  // the supervisor starts.
  for (const char* name : {"charon.pid", "charon.vici", "resolv.conf"}) std::ofstream(folder / name) << "old";
  std::ofstream(folder / "other") << "kept";
  process_ = make("ExitsAtOnce", folder);
  process_->start();
  // Looked at right after start() returns, without waiting: the mode and the stale files must be
  // dealt with inside start(), before the engine could meet them.
  struct stat st {};
  ASSERT_EQ(::stat(folder.c_str(), &st), 0);
  // The mask also keeps the setuid, setgid and sticky bits, so the mode must be exactly 0700 with
  // none of them set.
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  for (const char* name : {"charon.pid", "charon.vici", "resolv.conf"}) EXPECT_FALSE(fs::exists(folder / name)) << name;
  // Only the known names are removed; the folder is not emptied.
  EXPECT_TRUE(fs::exists(folder / "other"));
  ASSERT_TRUE(recorder_.waitForExited(10s));
}

TEST_F(IPsecSupervisorTest, ASpawnThatFailsIsASpawnError) {
  // The run folder is acceptable here, so the failure comes from the missing executable. start()
  // throws it to the caller and delivers nothing through the output handler.
  process_ = make("no-such-engine", scratch() / "spawn");
  try {
    process_->start();
    ADD_FAILURE() << "started";
  } catch (const BridgeRunner::RunError& e) {
    EXPECT_EQ(e.kind(), BridgeRunner::RunError::Kind::spawnFailed);
  }
  EXPECT_TRUE(recorder_.outputs().empty());
}

TEST_F(IPsecSupervisorTest, AnEngineWithoutControlSocketEndsAsInternal) {
  // Sleeper runs on but opens no socket, so the wait for it must run out; 500 ms keeps the test
  // short.
  process_ = make("Sleeper", scratch() / "silent", [](auto& s) { s.controlWait = 500ms; });
  process_->start();
  ASSERT_TRUE(recorder_.waitForExited(15s));
  auto outputs = recorder_.outputs();
  ASSERT_FALSE(outputs.empty());
  EXPECT_EQ(outputs.front(), SupervisorOutput{BridgeEvent{ConnectionStage::resolve}}) << "the first output";
  // The stage is still resolve because no log line has moved it on.
  EXPECT_EQ(errors(), (std::vector<BridgeError>{{ConnectionStage::resolve, ConnectionError::Code::internal,
                                                 "charon's control socket did not open"}}));
  // An end by signal is reported as 128 plus the signal number, here 128 + 15 = 143. That it is
  // SIGTERM shows the engine went at the polite signal and did not have to be killed.
  EXPECT_EQ(outputs.back(), SupervisorOutput{SupervisorOutput::Exited{128 + SIGTERM}});
}

TEST_F(IPsecSupervisorTest, AStopBeforeTheControlWaitEndsReportsNoFailure) {
  process_ = make("Sleeper", scratch() / "stopped", [](auto& s) { s.controlWait = 500ms; });
  process_->start();
  Completions stops;
  // Asked for while the supervisor is still waiting for the socket. The stop must also end that
  // wait, or its timer would report an internal error for an end that was wanted.
  process_->stop(stops.next());
  ASSERT_TRUE(recorder_.waitForExited(15s));
  EXPECT_TRUE(stops.waitFor(1, 15s));
  std::this_thread::sleep_for(700ms);  // past the control wait: still nothing
  EXPECT_TRUE(errors().empty());
  // Read after the sleep, so it also shows that nothing was delivered behind the exit.
  EXPECT_EQ(recorder_.outputs().back(), SupervisorOutput{SupervisorOutput::Exited{128 + SIGTERM}});
}

TEST_F(IPsecSupervisorTest, AnEngineThatExitsUnaskedReportsOnlyItsStatus) {
  process_ = make("ExitsAtOnce", scratch() / "exits");
  process_->start();
  ASSERT_TRUE(recorder_.waitForExited(10s));
  EXPECT_TRUE(errors().empty()) << "a nonzero status explains itself";
  // ExitsAtOnce ends with status 7. A nonzero status passes through without an error event, while
  // an unasked exit with 0 gets one, as the scripted crash case shows.
  EXPECT_EQ(recorder_.outputs().back(), SupervisorOutput{SupervisorOutput::Exited{7}});
}

TEST_F(IPsecSupervisorTest, SendIgnoresAllButReconnectAndReconnectBeforeConnected) {
  process_ = make("Sleeper", scratch() / "send");
  process_->start();
  // Sent right after the start, with no control socket and no connection, so neither input has
  // anything to act on and neither may turn into an error.
  process_->send(BridgeInput{BridgeInput::Cancel{}});
  process_->send(BridgeInput{BridgeInput::Reconnect{}});
  // False tells the caller that no question was waiting for this answer.
  EXPECT_FALSE(process_->answer("any", SecretString("x")));
  Completions stops;
  process_->stop(stops.next());
  ASSERT_TRUE(recorder_.waitForExited(15s));
  EXPECT_TRUE(errors().empty());
}

// Scripted charon (tests/standins/FakeCharon.cpp): what the supervisor makes
// of replies, events, lines and ends a real charon gives only by chance.
struct Script {
  // Also serves as folder name and test name, so it must be unique and made of letters, digits or
  // underscores.
  const char* name;
  std::vector<std::string> steps;  // after "socket"
  // The full list in order: a missing, repeated or extra stage fails the test.
  std::vector<ConnectionStage> stages;
  std::vector<BridgeError> errors;
  // 0 is what the fake charon ends with when the supervisor stops it; other values come from an
  // exit step.
  std::int32_t status = 0;
  // Needed where a script ends in "hold" and no error is expected: nothing else would end the
  // engine, and the wait for its exit would run out.
  bool stopOnceConnected = false;
  // One for a tunnel that comes up, even if "up" is played twice; scripts that fail earlier set 0.
  int tunnelInfos = 1;
};

// Lets a failing case show its name; without this gtest would print the bytes of the struct.
void PrintTo(const Script& s, std::ostream* out) { *out << s.name; }

class ScriptedCharon : public IPsecSupervisorTest, public ::testing::WithParamInterface<Script> {};

using Stage = ConnectionStage;
using Code = ConnectionError::Code;
// Stands before the message in a log line. Expected errors hold the message without it: "12[IKE]
// <tovik|1> received NO_PROPOSAL_CHOSEN error notify" comes back as "received NO_PROPOSAL_CHOSEN
// error notify". The strings below are built from it, so it has to be defined first.
const std::string kLinePrefix = "12[IKE] <tovik|1> ";
const std::string kInitiating = "print " + kLinePrefix + "initiating Main Mode IKE_SA tovik[1] to 192.0.2.1";
const std::string kXAuthDone = "print " + kLinePrefix + "XAuth authentication of 'alice' (myself) successful";
// The first value is the virtual address, which the test's interfaceFor maps to ipsec0; the second
// is the network expected in splitInclude.
const std::string kUp = "up 10.0.0.2 10.1.0.0/24";
// The stages without XAuth. The config stage is missing because it only appears after the line in
// kXAuthDone.
const std::vector<Stage> kConnected{Stage::resolve, Stage::auth, Stage::tunnel, Stage::routesDNS, Stage::connected};

// Runs one script and compares everything the supervisor reported. In the XAuth case the run
// begins in resolve, kInitiating leads to auth and kXAuthDone to config; the up event and the
// successful reply then bring tunnel, routesDNS and connected.
TEST_P(ScriptedCharon, Plays) {
  const Script& script = GetParam();
  const fs::path folder = scratch() / script.name;
  fs::create_directories(folder);
  const fs::path file = folder / "script";
  {
    // The inner block closes the stream, so the whole script is on disk before the engine reads
    // it.
    std::ofstream out(file);
    // This must be the path where the supervisor looks for the socket, charon.vici in its run
    // folder. That folder is not created here; the supervisor makes it at the start.
    out << "socket " << (folder / "run" / "charon.vici").string() << "\n";
    for (const auto& step : script.steps) out << step << "\n";
  }
  process_ = make("unused", folder / "run", [&](IPsecSupervisor::Settings& s) {
    s.charon = TOVIK_FAKE_CHARON;
    // The fake charon takes its script from the place of the configuration file.
    s.configuration = file;
    s.interfaceFor = [](const std::string& address) -> std::optional<std::string> {
      if (address == "10.0.0.2") return "ipsec0";
      return std::nullopt;
    };
  });
  process_->start();
  auto has = [&](Stage stage) {
    for (const auto& output : recorder_.outputs())
      if (output == SupervisorOutput{BridgeEvent{stage}}) return true;
    return false;
  };
  if (script.stopOnceConnected) {
    // Also stops waiting when the engine exits early; the comparison of stages below then reports
    // what was missing.
    ASSERT_TRUE(pollUntil([&] { return has(Stage::connected) || exited(); }));
    process_->stop({});
  }
  ASSERT_TRUE(recorder_.waitForExited(20s));
  auto outputs = recorder_.outputs();
  std::vector<Stage> stages;
  int infos = 0;
  for (const auto& output : outputs) {
    if (const auto* event = std::get_if<BridgeEvent>(&output.value)) {
      if (const auto* stage = std::get_if<Stage>(&event->value)) stages.push_back(*stage);
      if (const auto* info = std::get_if<TunnelInfo>(&event->value)) {
        ++infos;
        // These checks run only if a tunnel info arrives, so the count compared below is what
        // catches one that never came.
        EXPECT_EQ(info->ifname, "ipsec0");
        EXPECT_EQ(info->splitInclude, std::vector<std::string>{"10.1.0.0/24"});
      }
    }
  }
  EXPECT_EQ(stages, script.stages);
  EXPECT_EQ(errors(), script.errors);
  EXPECT_EQ(infos, script.tunnelInfos);
  EXPECT_EQ(outputs.back(), SupervisorOutput{SupervisorOutput::Exited{script.status}});
  // An error that explains the end comes right before it.
  if (!script.errors.empty() && outputs.size() >= 2) {
    // Together with the comparison of errors above this fixes the order at the end: first the
    // event, then the exit. The size test keeps the index from wrapping below zero.
    EXPECT_TRUE(std::holds_alternative<BridgeEvent>(outputs[outputs.size() - 2].value));
  }
}

// The trailing values of a script are status, stopOnceConnected and tunnelInfos. The same event
// can mean different things by stage: "reply no" without a reason gives resolveFailed in resolve
// but protocolError once kInitiating has led to auth. A gateway's DELETE is only logged before
// connected and ends the tunnel after it. Where a log line has already been classified as a
// failure, its code wins over the text of the refusal, as with proposalMismatch.
INSTANTIATE_TEST_SUITE_P(
    IPsecSupervisor, ScriptedCharon,
    ::testing::Values(
        Script{"WithoutXAuthConfigIsSkipped", {kInitiating, kUp, "reply yes", "hold"}, kConnected, {}, 0, true},
        Script{"WithXAuthConfigComesBetween",
               {kInitiating, kXAuthDone, kUp, "reply yes", "hold"},
               {Stage::resolve, Stage::auth, Stage::config, Stage::tunnel, Stage::routesDNS, Stage::connected},
               {},
               0,
               true},
        Script{"ASecondUpIsIgnoredAndADownEndsTheTunnelOnceCharonHasGone",
               {kInitiating, kUp, "reply yes", kUp, "down", "hold"},
               kConnected,
               {{Stage::connected, Code::serverTerminated, "the gateway closed the tunnel"}}},
        Script{"ADownBeforeConnectedIsIgnored", {kInitiating, "down", kUp, "reply yes", "hold"}, kConnected, {}, 0,
               true},
        Script{"InitiateRefusedWithoutReasonAtResolve",
               {"reply no", "hold"},
               {Stage::resolve},
               {{Stage::resolve, Code::resolveFailed, "charon could not establish the tunnel"}},
               0,
               false,
               0},
        Script{"InitiateRefusedWithoutReasonAtAuth",
               {kInitiating, "reply no", "hold"},
               {Stage::resolve, Stage::auth},
               {{Stage::auth, Code::protocolError, "charon could not establish the tunnel"}},
               0,
               false,
               0},
        Script{"InitiateRefusedWithReasonLater",
               {kInitiating, kXAuthDone, "reply no establishing CHILD_SA 'tovik' failed", "hold"},
               {Stage::resolve, Stage::auth, Stage::config},
               {{Stage::config, Code::tunnelSetupFailed, "establishing CHILD_SA 'tovik' failed"}},
               0,
               false,
               0},
        Script{"AClassifiedLineWinsOverTheRefusal",
               {kInitiating, "print " + kLinePrefix + "received NO_PROPOSAL_CHOSEN error notify",
                "reply no establishing CHILD_SA 'tovik' failed", "hold"},
               {Stage::resolve, Stage::auth},
               {{Stage::auth, Code::proposalMismatch, "received NO_PROPOSAL_CHOSEN error notify"}},
               0,
               false,
               0},
        Script{"UpWithoutVirtualAddress",
               {kInitiating, "up - 10.1.0.0/24", "reply yes", "hold"},
               {Stage::resolve, Stage::auth},
               {{Stage::auth, Code::tunnelSetupFailed,
                 "charon reported the tunnel without a virtual IPv4 address on an interface"}},
               0,
               false,
               0},
        Script{"UpWithAnAddressOnNoInterface",
               {kInitiating, "up 10.0.0.3 10.1.0.0/24", "reply yes", "hold"},
               {Stage::resolve, Stage::auth},
               {{Stage::auth, Code::tunnelSetupFailed,
                 "charon reported the tunnel without a virtual IPv4 address on an interface"}},
               0,
               false,
               0},
        Script{"ExitingByItselfWithZeroIsACrash",
               {kInitiating, kUp, "reply yes", "exit 0"},
               kConnected,
               {{Stage::connected, Code::engineCrashed, "charon stopped without being asked"}}},
        Script{"ExitingByItselfWithOneExplainsItself", {kInitiating, kUp, "reply yes", "exit 1"}, kConnected, {}, 1},
        Script{"AFailureLineWhileConnectedIsOnlyLoggedAGatewayDeleteEndsIt",
               {kInitiating, kUp, "reply yes",
                "print " + kLinePrefix + "calculated HASH does not match HASH payload",
                "print " + kLinePrefix + "received DELETE for IKE_SA tovik[1]", "hold"},
               kConnected,
               {{Stage::connected, Code::serverTerminated, "received DELETE for IKE_SA tovik[1]"}}},
        Script{"AGatewayDeleteBeforeConnectedIsOnlyLogged",
               {kInitiating, "print " + kLinePrefix + "received DELETE for IKE_SA tovik[1]", kUp, "reply yes", "hold"},
               kConnected,
               {},
               0,
               true},
        Script{"ReauthenticationBeforeConnected",
               {kInitiating, "print " + kLinePrefix + "reauthenticating IKE_SA tovik[1]", "hold"},
               {Stage::resolve, Stage::auth},
               {{Stage::auth, Code::connectFailed, "reauthenticating IKE_SA tovik[1]"}},
               0,
               false,
               0},
        Script{"DeadPeerWhileConnected",
               {kInitiating, kUp, "reply yes", "print " + kLinePrefix + "DPD check timed out, enforcing DPD action",
                "hold"},
               kConnected,
               {{Stage::connected, Code::sessionNotResumed, "DPD check timed out, enforcing DPD action"}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(IPsecSupervisorTest, AnOverLongLineIsDroppedWithANote) {
  const fs::path folder = scratch() / "long-line";
  fs::create_directories(folder);
  {
    std::ofstream out(folder / "script");
    out << "socket " << (folder / "run" / "charon.vici").string() << "\n"
        << "print 12[IKE] " << std::string(20000, 'x') << "\n"
        << "print 12[IKE] after the long line\n"
        << "exit 1\n";
  }
  process_ = make("unused", folder / "run", [&](IPsecSupervisor::Settings& s) {
    s.charon = TOVIK_FAKE_CHARON;
    s.configuration = folder / "script";
  });
  process_->start();
  ASSERT_TRUE(recorder_.waitForExited(20s));
  auto outputs = recorder_.outputs();
  EXPECT_NE(std::find(outputs.begin(), outputs.end(),
                      SupervisorOutput{SupervisorOutput::Diagnostic{"an over-long charon log line was dropped"}}),
            outputs.end());
  // A logged line keeps its "12[IKE]" prefix, unlike the message of an error.
  EXPECT_NE(std::find(outputs.begin(), outputs.end(),
                      SupervisorOutput{BridgeEvent{BridgeLog{LogLevel::info, std::nullopt, "12[IKE] after the long line"}}}),
            outputs.end());
  // No output may carry the long line, not even a cut piece above the limit.
  for (const auto& output : outputs) EXPECT_LT(longestText(output), 16385u);
}

// charon's mount namespace, as root: a /run of its own, where the helper's run
// folder appears at the fixed place, and hidden folders are empty.
TEST(CharonNamespace, GivesAPrivateRunWithTheRunFolderBoundIn) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  const fs::path folder = scratch() / "bound";
  const fs::path hidden = scratch() / "hidden";
  fs::create_directories(folder);
  fs::create_directories(hidden);
  // Gives the folder some content, so that finding it empty inside proves it was covered.
  std::ofstream(hidden / "resolvconf") << "#!/bin/sh\n";
  // Opened before entering the namespace and closed only after the call, so the folder can still
  // be bound when the old /run is no longer visible.
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  CharonMounts mounts;
  mounts.runFolder = fd;
  mounts.hidden = {hidden};
  std::vector<std::string> run;
  bool wrote = false, hiddenEmpty = false;
  // The callback stores its findings in locals by reference, so it has to run in this process and
  // be finished when the call returns. The checks are made afterwards, outside the namespace.
  inCharonNamespace(mounts, [&] {
    std::error_code ignored;
    for (const auto& entry : fs::directory_iterator("/run")) run.push_back(entry.path().filename());
    std::ofstream(fs::path(kCharonRunFolder) / "charon.vici") << "inside";
    // Says only that the callback got this far; the content read back below proves the write.
    wrote = true;
    hiddenEmpty = fs::is_empty(hidden, ignored);
  });
  ::close(fd);
  // Exactly one entry: the run folder is there and nothing of the host's /run shows through.
  EXPECT_EQ(run, std::vector<std::string>{"tovikvpn-strongswan"}) << "the namespace's /run is its own";
  EXPECT_TRUE(wrote);
  EXPECT_TRUE(hiddenEmpty);
  // Reads the same file by its host path, which works because the fixed place inside is a bind of
  // this folder and not a copy.
  std::ifstream written(folder / "charon.vici");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(written), {}), "inside") << "what charon writes lands in the helper's folder";
  // The cover over the hidden folder must stay inside the namespace; if the mount spread to the
  // host, this file would vanish there too.
  EXPECT_TRUE(fs::exists(hidden / "resolvconf")) << "the host sees its own folder";
  EXPECT_FALSE(fs::exists(fs::path(kCharonRunFolder) / "charon.vici")) << "the host's /run is untouched";
}

}  // namespace
}  // namespace tovik::testing
