// The tunnel service over a scripted engine process and a recording network
// guard: its requests and their refusals, who sees which event, how engine
// outputs become events, how a tunnel ends, the network check after
// connecting, and the reactions to network and console-user changes.
#include <gtest/gtest.h>

#include "TovikVPNHelper/service/tests/ServiceTestKit.hpp"
#include "TovikVPNHelper/service/Overloaded.hpp"

namespace tovik {
namespace {

using namespace tovik::testing;
using Level = SystemLogger::Level;

// Turns an event into one line, so that a test can compare a whole run as a list of strings. The
// visitor must handle each alternative of the variant: a new kind of event does not compile until
// it has a line here.
std::string describe(const TunnelEvent::Kind& kind) {
  return std::visit(Overloaded{
                        [](ConnectionStage stage) { return "stage " + std::string(rawValue(stage)); },
                        [](const TunnelInfo& info) { return "tunnelInfo " + info.ifname; },
                        [](const LogEvent& log) {
                          // The order is level, source, code, message, with "-" for a missing
                          // code: "log debug helper -: bridge 1.4.0, v9.01".
                          return "log " + std::string(rawValue(log.level)) + " " + std::string(rawValue(log.source)) +
                                 " " + log.code.value_or("-") + ": " + log.message;
                        },
                        [](const TunnelChallenge& challenge) { return "challenge " + challenge.id; },
                        [](const TunnelEvent::Ended& ended) {
                          // A tunnel that ended as asked is the bare word. With an error, the code
                          // and detail follow, and a missing detail leaves a trailing space.
                          if (!ended.error) return std::string("ended");
                          return "ended " + std::string(rawValue(ended.error->code)) + " " +
                                 ended.error->detail.value_or("");
                        },
                    },
                    kind);
}

std::vector<std::string> described(const std::vector<TunnelEvent>& events) {
  std::vector<std::string> out;
  for (const auto& event : events) out.push_back(describe(event.kind));
  return out;
}

// The numbers count the events of all tunnels in a run of the service, whoever owns them. A gap in
// a subscriber's list therefore stands for events it was not shown.
std::vector<std::int64_t> sequence(const std::vector<TunnelEvent>& events) {
  std::vector<std::int64_t> out;
  for (const auto& event : events) out.push_back(event.seq);
  return out;
}

class TunnelServiceTest : public ServiceFixture {
 protected:
  // Every event of the run, as a subscriber of `owner` that came first sees it.
  std::shared_ptr<RecordingSubscriber> watcher(uid_t owner = kOwner) { return subscribe(owner); }

  std::string id(const TunnelStartRequest& request) { return request.sessionID.uuidString(); }
};

TEST_F(TunnelServiceTest, StartBuildsTheBridgeRecordsItAndReturnsTheStatus) {
  auto events = watcher();
  auto request = openConnectRequest();
  // Awaiting the start returns before the engine has reported anything, so the status below holds
  // the values every tunnel begins with: stage resolve, no tunnel information, no connection time,
  // and 0 as the last event.
  auto status = await(service()->start(request, kOwner));

  EXPECT_EQ(status, (TunnelStatus{request.sessionID, request.profileID, ConnectionStage::resolve, std::nullopt,
                                  std::nullopt, 0}));
  EXPECT_TRUE(await(service()->hasSession()));
  EXPECT_TRUE(events->events.empty()) << "a start emits no event of its own";

  ASSERT_EQ(connectStarts.size(), 1u);
  // The sign-in result travels in the request as its credentials. The checks below follow its
  // fields into the start data for the bridge, where the fingerprint arrives as the certificate
  // pin; script and helper paths come from the staged folder instead.
  const auto& result = std::get<AuthResult>(request.credentials);
  const ConnectStart& start = connectStarts[0];
  EXPECT_EQ(start.vpnProtocol, VPNProtocol::gp);
  EXPECT_EQ(start.connectURL, result.connectURL);
  EXPECT_EQ(start.cookie, result.cookie);
  EXPECT_EQ(start.serverCertPin, result.fingerprint);
  EXPECT_EQ(start.resolve, result.resolve);
  EXPECT_EQ(start.vpncScript, (stagedRoot() / "Resources/vpnc-script").string());
  EXPECT_EQ(start.reportedOS, ReportedOS::linux64);
  EXPECT_EQ(start.mtu, 1400);
  EXPECT_EQ(start.disableUDP, true);
  EXPECT_EQ(start.reconnectTimeout, std::nullopt) << "the bridge uses its own default";
  EXPECT_EQ(start.logLevel, LogLevel::debug);
  EXPECT_EQ(executables[0], std::vector<fs::path>{stagedRoot() / "Helpers/tovik-oc-bridge"});

  // Written before the engine starts, so that a crash in between still
  // leaves the network to restore; the engine is added once it runs.
  ASSERT_EQ(stateAtStart.size(), 1u);
  ASSERT_TRUE(stateAtStart[0]) << "no state file when the engine was started";
  // Comparing the whole contents also shows what is still absent at this moment: neither an engine
  // nor tunnel information.
  EXPECT_EQ(*stateAtStart[0], (StateFile::Contents{request.sessionID, kOwner, network->snapshotValue}));

  auto contents = stateFile();
  ASSERT_TRUE(contents);
  EXPECT_EQ(contents->sessionID, request.sessionID);
  EXPECT_EQ(contents->owner, kOwner);
  EXPECT_EQ(contents->snapshot, network->snapshotValue);
  EXPECT_EQ(contents->tunnel, std::nullopt) << "no tunnel information until the engine reports it";
  ASSERT_TRUE(contents->bridge);
  // The pid of the scripted process. It can be recorded only after the engine runs, which is why
  // the file is written a second time.
  EXPECT_EQ(contents->bridge->pid, 4242);
  EXPECT_EQ(contents->bridge->path, (stagedRoot() / "Helpers/tovik-oc-bridge").string());
  EXPECT_EQ(contents->bridge->engine, EngineKind::openconnect);
  EXPECT_EQ(fileMode(paths.tunnelStateFile()), 0600);

  EXPECT_TRUE(logger->has(Level::notice, "tunnel " + id(request) + " starting for uid 501"));
}

// The kind of credentials in the request chooses the engine. Each round runs a full tunnel and
// checks the files that were staged, the engine that was recorded and, after the loop, the start
// data that was handed over.
TEST_F(TunnelServiceTest, EachKindOfStartDataBuildsItsOwnEngine) {
  struct Case {
    const char* name;
    TunnelStartRequest request;
    std::vector<fs::path> executables;
    EngineKind engine;
  };
  const Case cases[] = {
      {"openconnect", openConnectRequest(), {"Helpers/tovik-oc-bridge"}, EngineKind::openconnect},
      {"ipsec", ipsecRequest(), {"Helpers/charon", "Resources/strongswan.conf"}, EngineKind::strongswan},
      {"openvpn", openVPNRequest(), {"Helpers/openvpn", "Helpers/tovik-ovpn-dns"}, EngineKind::openvpn},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto process = startTunnel(c.request);
    std::vector<fs::path> expected;
    // The table gives paths relative to the staged root, which is known only through the fixture.
    // The order matters: the first is the program that runs, the others are files it needs.
    for (const auto& relative : c.executables) expected.push_back(stagedRoot() / relative);
    EXPECT_EQ(executables.back(), expected);
    ASSERT_TRUE(stateFile() && stateFile()->bridge);
    EXPECT_EQ(stateFile()->bridge->engine, c.engine);
    // Only the program itself goes into the state file. The configuration file and the DNS helper
    // are staged with it but are not processes to look for after a crash.
    EXPECT_EQ(stateFile()->bridge->path, expected[0].string());
    // Ends the tunnel before the next round, whose start would otherwise be refused as busy.
    process->exited(0);
    run();
  }
  ASSERT_EQ(ipsecStarts.size(), 1u);
  // The start data must arrive unchanged, so it is compared with the credentials of the very
  // request in the table. For OpenVPN the log level travels beside it as a separate value.
  EXPECT_EQ(ipsecStarts[0], std::get<IPsecStart>(cases[1].request.credentials));
  ASSERT_EQ(openVPNStarts.size(), 1u);
  EXPECT_EQ(openVPNStarts[0].first, std::get<OpenVPNStart>(cases[2].request.credentials));
  EXPECT_EQ(openVPNStarts[0].second, LogLevel::debug);
}

TEST_F(TunnelServiceTest, AProcessWithoutAPidIsRecordedWithoutAnEngine) {
  // The start still succeeds and the file is still written. After a crash such a file restores the
  // network, but gives the recovery no process to end.
  nextScript.pid = std::nullopt;
  auto request = openConnectRequest();
  startTunnel(request);
  auto contents = stateFile();
  ASSERT_TRUE(contents);
  EXPECT_EQ(contents->sessionID, request.sessionID);
  EXPECT_EQ(contents->bridge, std::nullopt);
}

TEST_F(TunnelServiceTest, ASecondStartIsRefusedAsBusyAndChangesNothing) {
  auto first = openConnectRequest();
  startTunnel(first);
  const auto before = slurp(paths.tunnelStateFile());

  // The second round repeats the running tunnel's own request. A start with the same identifier is
  // refused like any other and not taken as a repetition that returns the present status.
  for (const auto& second : {openConnectRequest(), first}) {
    auto failure = refusal(service()->start(second, kOwner));
    EXPECT_EQ(failure, HelperFailure("tunnel_busy", "another tunnel is running"));
  }
  // The slot is shared by all users: another uid is refused too, although a status request would
  // tell it of no tunnel.
  EXPECT_EQ(refusal(service()->start(openConnectRequest(), kOther)).code, "tunnel_busy");

  EXPECT_EQ(processes.size(), 1u);
  EXPECT_EQ(stagings, 1) << "the busy check comes before staging";
  // The file must still describe the first tunnel byte for byte, or a crash now would be recovered
  // with the wrong engine or snapshot.
  EXPECT_EQ(slurp(paths.tunnelStateFile()), before);
  auto status = await(service()->status(kOwner));
  ASSERT_TRUE(status);
  EXPECT_EQ(status->sessionID, first.sessionID);
}

TEST_F(TunnelServiceTest, ARefusedStartLeavesNoStateFileAndNoTunnel) {
  TunnelStartRequest invalid = openConnectRequest();
  invalid.mtu = 100;
  // The expected text is taken from validate itself, so the case checks that the service passes
  // the message on and does not depend on its wording. The assertion below makes sure that an MTU
  // of 100 really is refused.
  std::string validation;
  try {
    invalid.validate();
  } catch (const HelperFailure& failure) {
    validation = failure.message;
  }
  ASSERT_FALSE(validation.empty());

  struct Case {
    const char* name;
    std::function<void()> arrange;
    TunnelStartRequest request;
    HelperFailure failure;
    // How many engine processes the refused start got as far as creating. It is 1 only when the
    // spawn itself fails, since that needs a process object to start.
    int processesBuilt;
  };
  // Each case lets one step of a start fail. The code tells the client which side failed: the
  // request, the engine or the network settings. A staging error is passed on word for word, while
  // a failed snapshot, a failed build and a failed spawn get a prefix that names the step.
  const Case cases[] = {
      {"invalid request", [] {}, invalid, {"invalid_request", validation}, 0},
      {"staging fails", [this] { stagingError = "tovik-oc-bridge is not signed as expected"; }, openConnectRequest(),
       {"engine_unavailable", "tovik-oc-bridge is not signed as expected"}, 0},
      {"snapshot fails", [this] { network->snapshotError = "resolved does not answer"; }, openConnectRequest(),
       {"network_unavailable", "cannot read the network settings to restore later: resolved does not answer"}, 0},
      {"the supervisor cannot be built", [this] { factoryError = "no remote to connect to"; }, openVPNRequest(),
       {"engine_unavailable", "cannot start the engine: no remote to connect to"}, 0},
      {"spawn fails", [this] { nextScript.startError = "posix_spawn: No such file or directory"; },
       openConnectRequest(), {"engine_unavailable", "cannot start the engine: posix_spawn: No such file or directory"},
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto events = watcher();
    // The list of processes keeps growing over the rounds, so only the difference counts for this
    // case.
    const auto built = processes.size();
    c.arrange();
    EXPECT_EQ(refusal(service()->start(c.request, kOwner)), c.failure);
    // For the failed spawn this means removal: the file is written before the engine starts, and
    // would otherwise send the next service into a recovery for a tunnel that never ran.
    EXPECT_FALSE(fs::exists(paths.tunnelStateFile()));
    EXPECT_FALSE(await(service()->hasSession()));
    EXPECT_EQ(processes.size() - built, static_cast<std::size_t>(c.processesBuilt));
    if (processes.size() > built) {
      // What the process that never started reports is dropped.
      processes.back()->event(ConnectionStage::tls);
      processes.back()->exited(1);
      run();
    }
    EXPECT_TRUE(events->events.empty());
    // No engine ran, so there is nothing to undo, and restoring the snapshot could only disturb
    // the network.
    EXPECT_TRUE(network->restored.size() == 0);

    stagingError.reset();
    network->snapshotError.reset();
    auto next = startTunnel(openConnectRequest());  // not refused as busy
    next->exited(0);
    run();
    // The tunnel that just ended restored the network once. Without the clear, the next case would
    // count that as its own.
    network->restored.clear();
  }
}

TEST_F(TunnelServiceTest, AStartWaitsUntilTheCrashRecoveryHasFinished) {
  // The earlier tunnel belonged to another uid than the one that starts now. Recovery does not
  // depend on who asks for the next tunnel.
  StateFile::Contents previous{UUID::random(), kOther, NetworkSnapshot{{{"eth0", {"198.51.100.53"}}}}};
  previous.bridge = StateFile::Bridge{31337, "/old/Helpers/charon", EngineKind::strongswan};
  StateFile(paths.tunnelStateFile()).write(previous);
  // A timer that never expires by itself serves as a gate: the recovery waits on it for the
  // orphan, and cancelling it lets the wait return.
  orphanGate = std::make_shared<asio::steady_timer>(io, asio::steady_timer::time_point::max());
  network->restoreNotes = {"restored the DNS servers of service eth0"};

  auto request = openConnectRequest();
  auto start = launch(io, service()->start(request, kOwner));
  run();
  EXPECT_FALSE(start->done);
  ASSERT_EQ(orphans.size(), 1u);
  EXPECT_EQ(orphans[0], *previous.bridge);
  // Even staging has to wait, so nothing of the new tunnel is prepared while the old engine may
  // still hold the network.
  EXPECT_EQ(stagings, 0);
  // The service serves other requests while the recovery waits.
  EXPECT_EQ(await(service()->status(kOwner)), std::nullopt);

  orphanGate->cancel();
  run();
  ASSERT_TRUE(start->done);
  EXPECT_EQ(start->get().sessionID, request.sessionID);
  ASSERT_EQ(network->restored.size(), 1u);
  EXPECT_EQ(network->restored[0].first, previous.snapshot);
  EXPECT_TRUE(logger->has(Level::notice, "recovered after tunnel " + previous.sessionID.uuidString() +
                                             ": the previous bridge took its tunnel down; "
                                             "restored the DNS servers of service eth0"));
  EXPECT_EQ(stateFile()->sessionID, request.sessionID);

  // Recovery runs once per run of the helper.
  StateFile(paths.tunnelStateFile()).write(previous);
  // The file written again would be recovered if the service looked at it. Instead the wait
  // returns at once, no second orphan is looked for, and the file stays.
  await(service()->awaitRecovery());
  EXPECT_EQ(orphans.size(), 1u);
  EXPECT_TRUE(fs::exists(paths.tunnelStateFile()));
}

TEST_F(TunnelServiceTest, OnlyTheOwnerControlsItsTunnel) {
  const UUID elsewhere = UUID::random();
  auto request = openConnectRequest();
  // Runs the named operation and returns its refusal, so that the same questions can be put to all
  // three. It fits only calls that are expected to fail; those that should succeed are awaited
  // directly further down.
  auto byOperation = [&](const char* operation, const UUID& tunnel, uid_t caller) {
    if (std::string(operation) == "stop") return refusal(service()->stop(tunnel, caller));
    if (std::string(operation) == "reconnect") return refusal(service()->reconnect(tunnel, caller));
    return refusal(service()->answer(TunnelChallengeAnswer{tunnel, "c1", SecretString("123456")}, caller));
  };
  // One failure for three situations: no tunnel, another user's tunnel, a wrong identifier. A
  // caller cannot learn from the answer that somebody else's tunnel is running.
  const HelperFailure notFound{"tunnel_not_found", "no such tunnel"};
  for (const char* operation : {"stop", "reconnect", "answer"}) {
    SCOPED_TRACE(operation);
    EXPECT_EQ(byOperation(operation, request.sessionID, kOwner), notFound) << "no tunnel yet";
  }

  // Gives the scripted process one open question, which it accepts an answer to once. The refusals
  // for other callers must not use it up.
  nextScript.openQuestions = {"c1"};
  auto process = startTunnel(request);
  for (const char* operation : {"stop", "reconnect", "answer"}) {
    SCOPED_TRACE(operation);
    EXPECT_EQ(byOperation(operation, request.sessionID, kOther), notFound) << "another uid";
    EXPECT_EQ(byOperation(operation, elsewhere, kOwner), notFound) << "another tunnel";
  }
  // The refusals came from the service itself: nothing was handed to the engine process, neither a
  // stop, an input nor an answer.
  EXPECT_EQ(process->stops, 0);
  EXPECT_TRUE(process->sent.empty());
  EXPECT_TRUE(process->answers.empty());
  EXPECT_EQ(await(service()->status(kOther)), std::nullopt) << "a tunnel runs, but not the caller's";

  await(service()->reconnect(request.sessionID, kOwner));
  EXPECT_EQ(process->sent, std::vector<BridgeInput>{BridgeInput{BridgeInput::Reconnect{}}});
  await(service()->answer(TunnelChallengeAnswer{request.sessionID, "c1", SecretString("123456")}, kOwner));
  EXPECT_EQ(refusal(service()->answer(TunnelChallengeAnswer{request.sessionID, "c1", std::nullopt}, kOwner)),
            HelperFailure("no_question", "the tunnel asks no such question"))
      << "the question was answered already";
  // Both answers reached the process, the refused one included. The service checks whose tunnel it
  // is; which questions are open is known to the process alone.
  EXPECT_EQ(process->answers.size(), 2u);
  EXPECT_EQ(process->answers[0], (std::pair<std::string, std::optional<SecretString>>{"c1", SecretString("123456")}));
  EXPECT_TRUE(await(service()->status(kOwner)));
}

TEST_F(TunnelServiceTest, TwoStopsBothReturnOnceTheTunnelHasEnded) {
  auto events = watcher();
  auto request = openConnectRequest();
  auto process = startTunnel(request);

  // Launched rather than awaited, because a stop returns only when the engine has exited, and here
  // that happens when the test says so.
  auto first = launch(io, service()->stop(request.sessionID, kOwner));
  auto second = launch(io, service()->stop(request.sessionID, kOwner));
  run();
  // The second stop is not swallowed while the first is waiting. Each is passed to the process,
  // and each caller then waits for the same end.
  EXPECT_EQ(process->stops, 2);
  EXPECT_FALSE(first->done);
  EXPECT_FALSE(second->done);
  EXPECT_TRUE(await(service()->status(kOwner))) << "served while the stops wait";

  process->exited(0);
  run();
  EXPECT_TRUE(first->done && !first->error);
  EXPECT_TRUE(second->done && !second->error);
  // Two callers, but one tunnel and one end event.
  EXPECT_EQ(described(events->events), std::vector<std::string>{"ended"});
  EXPECT_FALSE(await(service()->hasSession()));
}

TEST_F(TunnelServiceTest, SubscribersSeeTheTunnelsOfTheirOwnUidAlsoFromTheBacklog) {
  // Runs a tunnel that reports one stage and, if asked, ends. It takes one event number for the
  // stage and one for the end, which gives the numbers noted at the calls below.
  auto runTunnel = [&](uid_t owner, ConnectionStage stage, bool end) {
    auto request = openConnectRequest();
    auto process = startTunnel(request, owner);
    process->event(stage);
    if (end) process->exited(0);
    run();
    return process;
  };
  runTunnel(kOwner, ConnectionStage::tls, true);   // events 1, 2
  runTunnel(kOther, ConnectionStage::tls, true);   // events 3, 4
  auto current = runTunnel(kOwner, ConnectionStage::auth, false);  // event 5
  // A status names the run's last event: the number a client follows after.
  EXPECT_EQ(await(service()->status(kOwner))->lastEvent, 5);

  std::vector<TunnelEvent> backlog;
  // Following after 0 asks for everything so far. Events 3 and 4 are held back because they belong
  // to the other uid; the numbers are not closed up, so 5 follows 2.
  auto mine = subscribe(kOwner, 0, &backlog);
  EXPECT_EQ(sequence(backlog), (std::vector<std::int64_t>{1, 2, 5}));
  EXPECT_EQ(described(backlog), (std::vector<std::string>{"stage tls", "ended", "stage auth"}));
  auto theirs = subscribe(kOther, 0, &backlog);
  EXPECT_EQ(sequence(backlog), (std::vector<std::int64_t>{3, 4}));
  // After 2 the next events are 3 and 4, which are not this uid's, so only 5 remains. After 5, the
  // latest number, nothing does.
  subscribe(kOwner, 2, &backlog);
  EXPECT_EQ(sequence(backlog), (std::vector<std::int64_t>{5}));
  subscribe(kOwner, 5, &backlog);
  EXPECT_TRUE(backlog.empty());

  current->event(ConnectionStage::config);
  run();
  EXPECT_EQ(sequence(mine->events), (std::vector<std::int64_t>{6}));
  // The filter that applies to the backlog applies to live events as well: event 6 belongs to the
  // first uid only.
  EXPECT_TRUE(theirs->events.empty());

  // One entry per subscriber identifier: a second subscribe replaces the first.
  const UUID connection = UUID::random();
  auto before = std::make_shared<RecordingSubscriber>();
  auto after = std::make_shared<RecordingSubscriber>();
  // Both subscribe after 6, the latest event, so neither has a backlog, and event 7 shows which of
  // the two is still connected.
  await(service()->subscribe(connection, kOwner, 6, before));
  await(service()->subscribe(connection, kOwner, 6, after));
  EXPECT_TRUE(logger->has(Level::info, "subscriber " + connection.uuidString() + " of uid 501 follows after 6"));
  current->event(ConnectionStage::tunnel);
  run();
  EXPECT_TRUE(before->events.empty());
  EXPECT_EQ(sequence(after->events), (std::vector<std::int64_t>{7}));

  await(service()->unsubscribe(connection));
  // Leaving twice is allowed. The second call finds no entry and writes no line, as the count of 1
  // shows.
  await(service()->unsubscribe(connection));
  EXPECT_EQ(std::count(logger->lines.begin(), logger->lines.end(),
                       std::make_pair(Level::info, "subscriber " + connection.uuidString() + " left")),
            1);
  current->event(ConnectionStage::routesDNS);
  run();
  // Event 8 no longer reaches the subscriber that left, while the one from the beginning has
  // received 6, 7 and 8 without a gap.
  EXPECT_EQ(after->events.size(), 1u);
  EXPECT_EQ(sequence(mine->events), (std::vector<std::int64_t>{6, 7, 8}));
}

// One way for a tunnel to end: what the engine reports before it exits, whether a stop was asked
// for, its exit status, and what the client and the helper log are to be told.
struct EndCase {
  const char* name;
  // A function instead of a finished request, so that each test makes its own with a new
  // identifier.
  TunnelStartRequest (*request)(UUID);
  std::vector<BridgeError> errors;
  bool stopFirst;
  // Follows the shell's convention: above 128 it means 128 plus the signal that ended the process,
  // up to and including 128 it is the program's own status.
  std::int32_t status;
  // Empty means that the end counts as asked for.
  std::optional<ConnectionError> failure;
  std::string helperLog;
};

// GoogleTest finds this by argument-dependent lookup and prints the name of the case, where it
// would otherwise dump the bytes of the struct.
void PrintTo(const EndCase& c, std::ostream* out) { *out << c.name; }

class TunnelEndTest : public TunnelServiceTest, public ::testing::WithParamInterface<EndCase> {};

TEST_P(TunnelEndTest, EndsWithTheEnginesLastErrorOrItsExitStatus) {
  const EndCase& c = GetParam();
  // Set before the watcher subscribes, which is the first call here that needs the service, so
  // that the service is built with the log file in its environment.
  environment.logFile = std::make_shared<LogFile>(paths.helperLogFile(), 5'000'000, 3, 0640, std::nullopt);
  network->restoreNotes = {"removed the dynamic store entries of tun0", "added the default route via 192.0.2.1"};
  auto events = watcher();
  auto request = c.request(UUID::random());
  auto process = startTunnel(request);
  process->event(ConnectionStage::tls);
  // Gives the network guard something to take down. It does not move the stage: the tunnel stays
  // at tls, the stage that the crash cases then name.
  process->event(tunnelInfo());
  for (const auto& error : c.errors) process->event(error);
  std::shared_ptr<Pending<std::monostate>> stop;
  // The scripted process does not exit because of the stop, so the stop stays pending until the
  // exit below, and each case can choose its own status.
  if (c.stopFirst) stop = launch(io, service()->stop(request.sessionID, kOwner));
  run();

  process->exited(c.status);
  run();
  // Needed before the slice below, which reaches back three from the end: two notes of the
  // restore, then the end itself.
  ASSERT_GE(events->events.size(), 3u);
  const auto& last = events->events.back().kind;
  ASSERT_TRUE(std::holds_alternative<TunnelEvent::Ended>(last));
  EXPECT_EQ(std::get<TunnelEvent::Ended>(last).error, c.failure);
  auto all = described(events->events);
  // The restore comes before the end event. A client that sees the end can therefore rely on the
  // network having been dealt with, and gets the notes while the tunnel still exists.
  EXPECT_EQ(std::vector<std::string>(all.end() - 3, all.end() - 1),
            (std::vector<std::string>{"log info helper network_restored: removed the dynamic store entries of tun0",
                                      "log info helper network_restored: added the default route via 192.0.2.1"}));
  ASSERT_EQ(network->restored.size(), 1u);
  EXPECT_EQ(network->restored[0].first, network->snapshotValue);
  // The guard gets both halves: the settings from before the tunnel, and what the tunnel had
  // reported, which is also in the state file by then.
  EXPECT_EQ(network->restored[0].second, tunnelInfo());
  EXPECT_EQ(network->stateFileWhileRestoring, std::vector<bool>{true}) << "the file went before the restore";
  EXPECT_FALSE(fs::exists(paths.tunnelStateFile()));
  EXPECT_FALSE(await(service()->hasSession()));
  EXPECT_TRUE(logger->has(Level::notice, "tunnel " + id(request) + " ended: " +
                                             (c.failure ? std::string(rawValue(c.failure->code)) : "as asked")));
  if (stop) {
    EXPECT_TRUE(stop->done && !stop->error);
  }

  // The helper log's record of the end.
  auto records = helperLogRecords(*environment.logFile, [](const std::vector<LogEvent>& records) {
    return !records.empty() && records.back().message.starts_with("ended");
  });
  ASSERT_FALSE(records.empty());
  EXPECT_EQ(records.back().message, c.helperLog);
  EXPECT_EQ(records.back().level, c.failure ? LogLevel::error : LogLevel::info);
  EXPECT_EQ(records.back().profile, std::nullopt) << "the session is gone when its end is emitted";
}

// An error for an engine that ended without reporting one. Its stage is the last stage reported,
// since the exit status says nothing about where the engine was.
ConnectionError crashed(ConnectionStage stage, std::string detail) {
  return ConnectionError(stage, ConnectionError::Code::engineCrashed, std::move(detail));
}

// An error the engine reported wins over its exit status, and of several the last wins: with
// tls_failed and then auth_failed, the end is auth_failed. Without an error, status 0 counts as
// asked, even if nobody asked, and any other status is a crash: 143 - 128 = 15 and 137 - 128 = 9
// are signals, while 128 is still a plain status. A stop does not excuse a non-zero status. The
// detail names the engine. The text "auth_failed " keeps its trailing space because that error has
// no detail.
INSTANTIATE_TEST_SUITE_P(
    Ends, TunnelEndTest,
    ::testing::Values(
        EndCase{"ExitZeroUnasked", openConnectRequest, {}, false, 0, std::nullopt, "ended as asked"},
        EndCase{"ExitZeroAfterStop", ipsecRequest, {}, true, 0, std::nullopt, "ended as asked"},
        EndCase{"SigtermAfterStop",
                openConnectRequest,
                {},
                true,
                143,
                crashed(ConnectionStage::tls, "the bridge was stopped by signal 15"),
                "ended: engine_crashed the bridge was stopped by signal 15"},
        EndCase{"SigkillOfCharon",
                ipsecRequest,
                {},
                false,
                137,
                crashed(ConnectionStage::tls, "charon was stopped by signal 9"),
                "ended: engine_crashed charon was stopped by signal 9"},
        EndCase{"ExitStatus128",
                openVPNRequest,
                {},
                false,
                128,
                crashed(ConnectionStage::tls, "OpenVPN exited with status 128"),
                "ended: engine_crashed OpenVPN exited with status 128"},
        EndCase{"LastOfTwoErrors",
                openVPNRequest,
                {BridgeError{ConnectionStage::tls, ConnectionError::Code::tlsFailed, "first"},
                 BridgeError{ConnectionStage::auth, ConnectionError::Code::authFailed, std::nullopt}},
                false,
                1,
                ConnectionError(ConnectionStage::auth, ConnectionError::Code::authFailed, std::nullopt),
                "ended: auth_failed "},
        EndCase{"ErrorThenSignal",
                openConnectRequest,
                {BridgeError{ConnectionStage::auth, ConnectionError::Code::authFailed, "bad cookie"}},
                true,
                143,
                ConnectionError(ConnectionStage::auth, ConnectionError::Code::authFailed, "bad cookie"),
                "ended: auth_failed bad cookie"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(TunnelServiceTest, OutputsAfterExitedAreDropped) {
  auto events = watcher();
  auto request = openConnectRequest();
  auto process = startTunnel(request);
  // The exit is queued first and the other outputs behind it, all before the service runs. So they
  // are not late in time, only in order, and the order alone must be enough to drop them.
  process->exited(0);
  process->event(ConnectionStage::connected);
  process->event(tunnelInfo());
  process->exited(1);
  run();
  EXPECT_EQ(described(events->events), std::vector<std::string>{"ended"});
  // The second exit must not end the tunnel again: a second restore could overwrite settings made
  // since the first.
  EXPECT_EQ(network->restored.size(), 1u);
  EXPECT_TRUE(network->published.empty());

  // Nor do they reach the next tunnel of the same identifier.
  auto next = startTunnel(request);
  // The old process speaks up while a tunnel with the same identifier is running. The identifier
  // cannot tell the two apart, so the service has to know which process an output comes from.
  process->event(ConnectionStage::tls);
  run();
  EXPECT_EQ(events->events.size(), 1u);
}

TEST_F(TunnelServiceTest, EngineOutputsBecomeLogEventsOfTheirEngine) {
  // One output and the line it becomes, once for OpenConnect and once for the other engines.
  struct Output {
    SupervisorOutput output;
    std::string openconnect;
    std::string others;
  };
  BridgeChallenge signIn{FormChallenge{}};
  // The source depends on who speaks. Diagnostics come from "script" under OpenConnect and from
  // "engine" otherwise; the engine's own log lines and errors come from "bridge" or "engine";
  // remarks of the service come from "helper". An error without a detail uses its code as the
  // message, hence "tls_failed: tls_failed". Passwords are masked before the event is sent. A
  // sign-in message has no place in connect mode and gives a warning that repeats nothing of its
  // contents. The question is not turned into a log event at all.
  const Output outputs[] = {
      {{SupervisorOutput::ProtocolError{"not JSON"}},
       "log warning helper -: unreadable bridge output: not JSON",
       "log warning helper -: unreadable bridge output: not JSON"},
      {{SupervisorOutput::Diagnostic{"route add default dev tun0"}},
       "log debug script -: route add default dev tun0",
       "log debug engine -: route add default dev tun0"},
      {{BridgeEvent{BridgeHello{BridgeHello::Mode::connect, "1.4.0", "v9.01", {}}}},
       "log debug helper -: bridge 1.4.0, v9.01",
       "log debug helper -: bridge 1.4.0, v9.01"},
      {{BridgeEvent{BridgeLog{LogLevel::info, "dtls_up", "DTLS up"}}},
       "log info bridge dtls_up: DTLS up",
       "log info engine dtls_up: DTLS up"},
      {{BridgeEvent{BridgeLog{LogLevel::trace, std::nullopt, "sent password=hunter2"}}},
       "log trace bridge -: sent password=<redacted>",
       "log trace engine -: sent password=<redacted>"},
      {{BridgeEvent{BridgeError{ConnectionStage::tls, ConnectionError::Code::tlsFailed, std::nullopt}}},
       "log error bridge tls_failed: tls_failed",
       "log error engine tls_failed: tls_failed"},
      {{BridgeEvent{BridgeError{ConnectionStage::tls, ConnectionError::Code::tlsFailed, "handshake failed"}}},
       "log error bridge tls_failed: handshake failed",
       "log error engine tls_failed: handshake failed"},
      {{BridgeEvent{signIn}},
       "log warning helper -: the bridge sent a sign-in message in connect mode",
       "log warning helper -: the bridge sent a sign-in message in connect mode"},
      {{BridgeEvent{std::get<AuthResult>(openConnectRequest().credentials)}},
       "log warning helper -: the bridge sent a sign-in message in connect mode",
       "log warning helper -: the bridge sent a sign-in message in connect mode"},
      {{TunnelChallenge{"c1", TunnelChallenge::Kind::oneTimeCode, "Code?", true}}, "challenge c1", "challenge c1"},
  };
  for (auto makeRequest : {openConnectRequest, openVPNRequest}) {
    auto events = watcher();
    auto request = makeRequest(UUID::random());
    const bool openconnect = std::holds_alternative<AuthResult>(request.credentials);
    SCOPED_TRACE(openconnect ? "openconnect" : "openvpn");
    auto process = startTunnel(request);
    // Comes first so that the log events have a stage to carry, which is checked below.
    process->event(ConnectionStage::auth);
    for (const auto& output : outputs) process->report(output.output);
    run();

    std::vector<std::string> expected{"stage auth"};
    for (const auto& output : outputs) expected.push_back(openconnect ? output.openconnect : output.others);
    EXPECT_EQ(described(events->events), expected);
    // Event 0 is the stage, so 1 is the first output of the table. Its fields beyond the text come
    // from the tunnel, not from the output: session, profile, engine and stage.
    const auto& log = std::get<LogEvent>(events->events[1].kind);
    EXPECT_EQ(log.session, request.sessionID);
    EXPECT_EQ(log.profile, request.profileID);
    EXPECT_EQ(log.engine, openconnect ? EngineKind::openconnect : EngineKind::openvpn);
    EXPECT_EQ(log.stage, ConnectionStage::auth);
    // An exact comparison is possible because the clock is the test's own and has not been moved.
    EXPECT_EQ(log.time, clock->now());
    // Relies on the question being the last entry of the table; a new output belongs above it.
    EXPECT_EQ(std::get<TunnelChallenge>(events->events.back().kind),
              std::get<TunnelChallenge>(outputs[std::size(outputs) - 1].output.value))
        << "a question is passed on unchanged";
    process->exited(0);
    run();
  }
}

TEST_F(TunnelServiceTest, TunnelInformationIsRecordedPublishedAndAnnounced) {
  auto events = watcher();
  auto request = openConnectRequest();
  auto process = startTunnel(request);
  process->event(ConnectionStage::tunnel);
  process->event(tunnelInfo("tun0"));
  run();
  EXPECT_EQ(described(events->events), (std::vector<std::string>{"stage tunnel", "tunnelInfo tun0"}))
      << "no note, no dns_configured event";
  EXPECT_EQ(network->published, std::vector<TunnelInfo>{tunnelInfo("tun0")});
  auto contents = stateFile();
  ASSERT_TRUE(contents);
  // The information is added to the file once it is known. After a crash the next service can then
  // hand it to the network guard together with the snapshot.
  EXPECT_EQ(contents->tunnel, tunnelInfo("tun0"));
  EXPECT_EQ(contents->bridge->pid, 4242) << "the engine record stays";

  // With a note to tell, publishing adds a log event, and it comes before the tunnel information.
  // The guard has therefore been called by the time a client hears of the tunnel.
  network->publishNote = "the tunnel's DNS servers answer every query";
  process->event(tunnelInfo("tun1"));
  run();
  auto all = described(events->events);
  // Skips the two events of the first report, which were compared above.
  EXPECT_EQ(std::vector<std::string>(all.begin() + 2, all.end()),
            (std::vector<std::string>{"log info helper dns_configured: the tunnel's DNS servers answer every query",
                                      "tunnelInfo tun1"}));
  // A later report replaces the earlier one in the file as well as in the status, so a recovery
  // would work on tun1 and not on tun0.
  EXPECT_EQ(stateFile()->tunnel, tunnelInfo("tun1"));
  EXPECT_EQ(await(service()->status(kOwner))->tunnel, tunnelInfo("tun1"));
}

TEST_F(TunnelServiceTest, TheNetworkIsCheckedOneSecondAfterEachConnectedStage) {
  auto events = watcher();
  // The guard reports these problems from the start, so a check at a wrong moment would show both
  // in the list of checks and as events.
  network->problems = {"traffic to the internet goes through eth0, not tun0", "DNS queries do not go through tun0"};
  auto request = openConnectRequest();
  auto process = startTunnel(request);
  process->event(ConnectionStage::connected);  // no tunnel information yet: no check
  run();
  // Five seconds are well beyond the delay, so the check was not merely late: without tunnel
  // information there was nothing to compare the network with.
  clock->advance(std::chrono::seconds(5), io);
  EXPECT_TRUE(network->verified.empty());

  process->event(tunnelInfo());
  process->event(ConnectionStage::connected);
  run();
  // The first "connected" came before the clock moved by 5 s. It sets the connection time even
  // though it led to no check, and the second one, at the present time, must not change it.
  const Date firstConnected = clock->now() - std::chrono::seconds(5);
  // 999 ms and then 1 ms meet the delay from both sides: not a moment early, and due at exactly
  // 1000 ms.
  clock->advance(std::chrono::milliseconds(999), io);
  EXPECT_TRUE(network->verified.empty());
  clock->advance(std::chrono::milliseconds(1), io);
  EXPECT_EQ(network->verified, std::vector<TunnelInfo>{tunnelInfo()});
  // Each problem becomes a warning of its own. They do not end the tunnel, which goes on to
  // reconnect below.
  auto all = described(events->events);
  EXPECT_EQ(std::vector<std::string>(all.end() - 2, all.end()),
            (std::vector<std::string>{
                "log warning helper network_check_failed: traffic to the internet goes through eth0, not tun0",
                "log warning helper network_check_failed: DNS queries do not go through tun0"}));

  // A later "connected" (after a reconnection) checks again, and keeps the
  // time of the first.
  process->event(ConnectionStage::tls);
  process->event(ConnectionStage::connected);
  run();
  clock->advance(std::chrono::seconds(1), io);
  EXPECT_EQ(network->verified.size(), 2u);
  EXPECT_EQ(await(service()->status(kOwner))->connectedAt, firstConnected);

  // A check that falls due after the tunnel has ended finds nothing to check.
  process->event(ConnectionStage::connected);
  process->exited(0);
  run();
  // Counted after the end event, so that a check running late would show as an additional event.
  const auto count = events->events.size();
  clock->advance(std::chrono::seconds(1), io);
  EXPECT_EQ(network->verified.size(), 2u);
  EXPECT_EQ(events->events.size(), count);
}

TEST_F(TunnelServiceTest, StagesAreTakenAsReported) {
  auto events = watcher();
  auto process = startTunnel(openConnectRequest());
  // The list holds a repeated stage and a step back from auth to tls. The service neither drops
  // the one nor refuses the other, since an engine that reconnects goes through its stages again.
  // The status shows whichever came last.
  for (auto stage : {ConnectionStage::tls, ConnectionStage::tls, ConnectionStage::auth, ConnectionStage::tls})
    process->event(stage);
  run();
  EXPECT_EQ(described(events->events),
            (std::vector<std::string>{"stage tls", "stage tls", "stage auth", "stage tls"}));
  EXPECT_EQ(await(service()->status(kOwner))->stage, ConnectionStage::tls);
}

TEST_F(TunnelServiceTest, EveryEventIsWrittenOnceToTheHelperLogMasked) {
  environment.logFile = std::make_shared<LogFile>(paths.helperLogFile(), 5'000'000, 3, 0640, std::nullopt);
  // Makes publishing add a log event, which brings the run to seven.
  network->publishNote = "the tunnel's DNS servers answer for corp.example";
  auto events = watcher();
  auto request = openConnectRequest();
  auto process = startTunnel(request);
  process->event(ConnectionStage::auth);
  // A question without a text, which the log then shows as "-".
  process->report(SupervisorOutput{TunnelChallenge{"c1", TunnelChallenge::Kind::oneTimeCode, std::nullopt, false}});
  process->event(BridgeLog{LogLevel::info, std::nullopt, "form sent with password=hunter2"});
  process->event(tunnelInfo());
  process->event(BridgeError{ConnectionStage::auth, ConnectionError::Code::authFailed, "refused password=hunter2"});
  process->exited(1);
  run();

  // The stage, the question, the form line, the DNS note, the tunnel information, the error as a
  // log event, and the end. The log must hold one record for each, in the same order.
  ASSERT_EQ(events->events.size(), 7u);
  // The owner gets the engine's own words in the end event; the log gets them masked.
  EXPECT_EQ(std::get<TunnelEvent::Ended>(events->events.back().kind).error->detail, "refused password=hunter2");

  auto records = helperLogRecords(*environment.logFile,
                                  [](const std::vector<LogEvent>& records) { return records.size() >= 7; });
  std::vector<std::string> messages;
  for (const auto& record : records) messages.push_back(record.message);
  EXPECT_EQ(messages, (std::vector<std::string>{
                          "stage auth",
                          "the server asks (c1, one_time_code): -",
                          "form sent with password=<redacted>",
                          "the tunnel's DNS servers answer for corp.example",
                          "tunnel tun0, address 10.8.0.2, DNS 10.8.0.1 10.8.0.53",
                          "refused password=<redacted>",
                          "ended: auth_failed refused password=<redacted>",
                      }));
  // The comparison of the messages does not stop the test, so the number is asserted before single
  // records are taken by index.
  ASSERT_EQ(records.size(), 7u);
  EXPECT_EQ(records[2], std::get<LogEvent>(events->events[2].kind)) << "a log event is its own record";
  EXPECT_EQ(records[0].stage, ConnectionStage::auth);
  EXPECT_EQ(records[0].profile, request.profileID);
  // A record that is made from a stage has no engine: it is the service that writes it. It still
  // gets the profile, because the session exists at that time.
  EXPECT_EQ(records[0].engine, std::nullopt);
  EXPECT_EQ(records[1].stage, ConnectionStage::auth);
  // The record of the tunnel information names no stage, unlike those of the question before it
  // and of the end, whose stage is that of its error.
  EXPECT_EQ(records[4].stage, std::nullopt);
  EXPECT_EQ(records[6].stage, ConnectionStage::auth);
  EXPECT_EQ(records[6].code, "auth_failed");
  // Searches the raw file, and so covers each field of each record, not just the messages compared
  // above.
  EXPECT_EQ(slurp(paths.helperLogFile()).find("hunter2"), std::string::npos);
}

TEST_F(TunnelServiceTest, ANetworkChangeReconnectsOnlyAConnectedTunnel) {
  // The engines are told the same thing, a reconnect, but take it differently, so the words for
  // the user differ.
  struct Case {
    TunnelStartRequest (*request)(UUID);
    std::string event;
  };
  // OpenConnect is announced as reconnecting and IPsec as ending the tunnel, while for OpenVPN the
  // change is only reported. The reason is passed in by the caller and appears unchanged after the
  // colon.
  const Case cases[] = {
      {openConnectRequest, "log info helper reconnecting: reconnecting: the Mac woke from sleep"},
      {ipsecRequest, "log info helper network_changed: ending the tunnel: the Mac woke from sleep"},
      {openVPNRequest, "log info helper network_changed: the network changed: the Mac woke from sleep"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.event);
    auto events = watcher();
    auto request = c.request(UUID::random());
    auto process = startTunnel(request);
    // The last stage before connected. A tunnel that is still being set up is left to finish by
    // itself.
    process->event(ConnectionStage::routesDNS);
    run();
    // Taken before the call to show that a change which is ignored leaves no line in the system
    // log either.
    const auto lines = logger->lines.size();
    await(service()->networkChanged("the Mac woke from sleep"));
    EXPECT_TRUE(process->sent.empty()) << "not connected yet";
    EXPECT_EQ(events->events.size(), 1u);
    EXPECT_EQ(logger->lines.size(), lines);

    process->event(ConnectionStage::connected);
    run();
    await(service()->networkChanged("the Mac woke from sleep"));
    // One reconnect in total: the earlier change was dropped, not kept until the tunnel was
    // connected.
    EXPECT_EQ(process->sent, std::vector<BridgeInput>{BridgeInput{BridgeInput::Reconnect{}}});
    EXPECT_EQ(described(events->events).back(), c.event);
    EXPECT_EQ(std::get<LogEvent>(events->events.back().kind).stage, ConnectionStage::connected);
    EXPECT_TRUE(logger->has(Level::notice,
                            "network changed under tunnel " + id(request) + ": the Mac woke from sleep"));
    process->exited(0);
    run();
  }
  // After the last tunnel has ended the call has nobody to tell, and must return without an error.
  await(service()->networkChanged("no tunnel"));
}

TEST_F(TunnelServiceTest, ATunnelStopsOnceWhenItsOwnerLeavesTheConsole) {
  // The owner can leave in two ways: somebody else takes the console, or nobody is logged in
  // there. Both have to stop the tunnel.
  for (std::optional<uid_t> newUser : {std::optional<uid_t>(kOther), std::optional<uid_t>()}) {
    SCOPED_TRACE(newUser ? "another user" : "nobody");
    auto events = watcher();
    auto request = openConnectRequest();
    auto process = startTunnel(request);

    await(service()->consoleUserChanged(kOwner));
    EXPECT_EQ(process->stops, 0) << "the owner is still at the console";

    // Launched, since it waits for the tunnel to end, and the process exits only further down.
    auto reaction = launch(io, service()->consoleUserChanged(newUser));
    run();
    EXPECT_EQ(process->stops, 1);
    EXPECT_FALSE(reaction->done) << "the reaction waits for its stop";
    EXPECT_TRUE(logger->has(Level::notice, "stopping tunnel " + id(request) + ": its user left the console"));

    // These are awaited directly, which works only because they return at once when a stop is
    // already under way. If they waited for it too, the test would hang here, as the exit comes
    // later.
    await(service()->consoleUserChanged(std::nullopt));  // a stop already runs
    await(service()->consoleUserChanged(kOther));
    EXPECT_EQ(process->stops, 1);

    // 143 is 128 + 15, a death by SIGTERM. Although the service itself asked for the stop, the end
    // is reported by the exit status, as a crash.
    process->exited(143);
    run();
    EXPECT_TRUE(reaction->done && !reaction->error);
    EXPECT_EQ(described(events->events), std::vector<std::string>{"ended engine_crashed the bridge was stopped by signal 15"});
  }
  await(service()->consoleUserChanged(std::nullopt));  // no tunnel: nothing
}

}  // namespace
}  // namespace tovik
