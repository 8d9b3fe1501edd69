// The IPsec supervisor driving a real charon (Debian's 5.9.8, with the staged
// strongswan.conf, with short retransmits) in the lab's client namespace against
// the lab's responder charon: stages, tunnel information, traffic, the stop,
// the gateway's refusals with their codes, and what charon leaves behind.
//
//   [client] supervisor + our charon  <==veth==>  responder charon [server]
//            ipsec0: 10.99.1.x                     lo: 10.99.0.1 (10.98.0.1)
//
// Set TOVIK_PRINT_CHARON_LINES=1 to print every line charon wrote (the source
// of fixtures/charon-5.9.8.txt).
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <thread>

#include "TovikVPNHelper/ipsec/IPsecSupervisor.hpp"
#include "TovikVPNHelper/process/tests/ProcessTestSupport.hpp"
#include "TovikVPNHelper/ipsec/tests/CharonTestSetup.hpp"
#include "tests/lab/CharonPeer.hpp"

namespace tovik {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using lab::CharonPeer;
using Code = ConnectionError::Code;
using Stage = ConnectionStage;

// Runs IPsecSupervisor with a real charon against the lab's responder and judges it by the outputs
// a recorder collects. A test builds the lab, starts the supervisor, waits until it is connected
// or has exited, and then compares stages, tunnel information, errors and log lines. The
// supervisor's handlers run on two io_context threads inside the client namespace while the test's
// own thread polls the recorder through the fixture's helpers. The lab must exist before the
// supervisor starts, and TearDown takes both down in the reverse order.
IPsecStart ours(const CharonPeer::Credentials& credentials = {}, bool aggressive = false) {
  return testing::labStart(credentials, aggressive);
}

class CharonSupervision : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip keeps the test body from running but not TearDown, which therefore checks that the
    // supervisor and the lab exist.
    if (auto why = CharonPeer::unavailableReason(); !why.empty()) GTEST_SKIP() << why;
  }

  void TearDown() override {
    // A failed ASSERT can leave the supervisor running. It is stopped while the io threads still
    // run, because they have to carry the stop through.
    if (supervisor_ && !exited()) {
      testing::Completions stops;
      supervisor_->stop(stops.next());
      stops.waitFor(1, 20s);
    }
    supervisor_.reset();
    // Without the guard run() returns once its work is done; the joins below would never end if it
    // were still held.
    work_.reset();
    for (auto& t : threads_) t.join();
    if (HasFailure() && network_) std::cerr << "--- our charon\n" << lines() << "--- responder\n" << network_->responderLog();
    if (network_ && std::getenv("TOVIK_PRINT_CHARON_LINES")) std::cout << lines();
    // The lab goes last: the joined threads ran in its namespace and the responder's log above is
    // read from it.
    network_.reset();
  }

  // The lab, and the io_context on two threads in its client namespace, where
  // charon runs and where the supervisor finds the tunnel's interface.
  void makeLab(CharonPeer::Credentials responder = {}, CharonPeer::Gateway gateway = {}) {
    network_.emplace(std::move(responder), std::move(gateway));
    for (int i = 0; i < 2; ++i) threads_.push_back(network_->threadInClientNamespace([this] { io_.run(); }));
    configuration_ = network_->folder() / "ours.conf";
    network_->lab().writeFile(configuration_, testing::charonTestConfiguration(), 0644);
    runFolder_ = network_->folder() / "strongswan-run";
  }

  // On Linux a network namespace belongs to a thread, and a child process inherits that of the
  // thread that starts it. So start() is called on a short-lived thread in the client namespace,
  // not on the test's own; the join makes the captured references good for its whole run.
  void startSupervisor(IPsecStart start) {
    IPsecSupervisor::Settings settings;
    settings.charon = "/usr/lib/ipsec/charon";
    settings.configuration = configuration_;
    settings.runDirectory = runFolder_;
    supervisor_ = std::make_unique<IPsecSupervisor>(io_.get_executor(), settings, std::move(start), recorder_->handler());
    std::exception_ptr failure;
    network_->threadInClientNamespace([&] {
      try {
        supervisor_->start();
      } catch (...) {
        // An exception that left the thread's function would end the whole process, so it is
        // carried over and thrown again on the test's thread.
        failure = std::current_exception();
      }
    }).join();
    if (failure) std::rethrow_exception(failure);
  }

  // Returned by value, so a loop over the result keeps its own copy while later outputs arrive.
  std::vector<SupervisorOutput> outputs() const { return recorder_->outputs(); }

  // Picks the values of type T out of the bridge events, in the order they were recorded;
  // diagnostics and the exit are passed over. An empty result means no such event so far.
  template <class T>
  std::vector<T> events() const {
    std::vector<T> found;
    for (const auto& output : outputs())
      if (const auto* event = std::get_if<BridgeEvent>(&output.value))
        if (const auto* value = std::get_if<T>(&event->value)) found.push_back(*value);
    return found;
  }

  bool exited() const {
    for (const auto& output : outputs())
      if (std::holds_alternative<SupervisorOutput::Exited>(output.value)) return true;
    return false;
  }

  // Gives a status only when the exit is the very last output, so a test that compares it with 0
  // also checks that nothing was reported afterwards.
  std::optional<std::int32_t> exitStatus() const {
    auto all = outputs();
    if (all.empty()) return std::nullopt;
    if (const auto* last = std::get_if<SupervisorOutput::Exited>(&all.back().value)) return last->status;
    return std::nullopt;
  }

  // Looks through the whole record, so it stays true after the tunnel has ended.
  bool connected() const {
    auto stages = events<Stage>();
    return std::find(stages.begin(), stages.end(), Stage::connected) != stages.end();
  }

  bool waitFor(const std::function<bool()>& done, std::chrono::seconds within = 60s) {
    return lab::waitUntil(done, within);
  }

  // Everything charon wrote, as the supervisor relayed it.
  std::string lines() const {
    // Charon's log lines come first and the diagnostics after them, so the text does not show how
    // the two interleaved in time.
    std::string text;
    for (const auto& log : events<BridgeLog>()) text += log.message + "\n";
    for (const auto& output : outputs())
      if (const auto* d = std::get_if<SupervisorOutput::Diagnostic>(&output.value)) text += "(diagnostic) " + d->line + "\n";
    return text;
  }

  // The completion of stop() and the recorded exit are waited for separately. A failed ASSERT here
  // leaves only this helper; the calling test goes on.
  void stopAndWait() {
    testing::Completions stops;
    supervisor_->stop(stops.next());
    ASSERT_TRUE(stops.waitFor(1, 20s)) << "stop() did not complete";
    ASSERT_TRUE(waitFor([&] { return exited(); }, 20s));
  }

  std::string inClient(const std::vector<std::string>& argv) {
    return network_->lab().mustRun(network_->client(), lab::Program{.argv = argv});
  }

  asio::io_context io_;
  // Keeps run() from returning before the supervisor has given it work. It is built from io_ and
  // so must be declared after it.
  asio::executor_work_guard<asio::io_context::executor_type> work_{io_.get_executor()};
  std::vector<std::thread> threads_;
  std::optional<CharonPeer> network_;
  fs::path configuration_;
  fs::path runFolder_;
  std::shared_ptr<testing::OutputRecorder> recorder_ = std::make_shared<testing::OutputRecorder>();
  std::unique_ptr<IPsecSupervisor> supervisor_;
};

TEST_F(CharonSupervision, MainModeWithXAuthConnectsCarriesTrafficAndStops) {
  makeLab();
  // What a crashed charon of an earlier run could have left, and a rule of a
  // system strongSwan, which must stay.
  inClient({"ip", "rule", "add", "pref", "220", "lookup", "4220"});
  // Gives the clean-up of table 4220 a route to remove besides the rule.
  inClient({"ip", "route", "add", "192.0.2.0/24", "dev", "lo", "table", "4220"});
  // Has the same preference as the stale rule and differs only in its table, so a clean-up that
  // went by preference alone would remove this one too.
  inClient({"ip", "rule", "add", "pref", "220", "lookup", "220"});
  EXPECT_FALSE(network_->ping()) << "nothing leads to the protected subnet before the tunnel";
  startSupervisor(ours());
  // Waiting for either outcome lets an early failure end the wait at once instead of after 60
  // seconds; the next line then tells them apart.
  ASSERT_TRUE(waitFor([&] { return connected() || exited(); })) << lines();
  ASSERT_TRUE(connected()) << lines();

  // The whole list is compared, so a skipped, repeated or reordered stage fails.
  EXPECT_EQ(events<Stage>(), (std::vector<Stage>{Stage::resolve, Stage::auth, Stage::config, Stage::tunnel,
                                                 Stage::routesDNS, Stage::connected}));
  auto infos = events<TunnelInfo>();
  ASSERT_EQ(infos.size(), 1u);
  const TunnelInfo& info = infos.front();
  EXPECT_EQ(info.ifname, "ipsec0");
  ASSERT_TRUE(info.ipv4);
  // rfind with position 0 matches only at the start, so this asks whether the address begins with
  // the pool's prefix.
  EXPECT_EQ(info.ipv4->address.rfind(CharonPeer::poolPrefix, 0), 0u) << info.ipv4->address;
  EXPECT_EQ(info.dns, std::vector<std::string>{CharonPeer::dnsServer});
  EXPECT_EQ(info.splitInclude, std::vector<std::string>{CharonPeer::protectedSubnet});
  EXPECT_TRUE(network_->ping()) << "the split route leads through the tunnel";
  EXPECT_EQ(network_->udpEcho(), info.ipv4->address);
  EXPECT_TRUE(events<BridgeError>().empty());
  // Taken before the stop, so the two diagnostics show that the leftovers were removed on the way
  // up and not during the stop.
  const std::string all = lines();
  EXPECT_NE(all.find("(diagnostic) removed the routing rule to charon's routing table 4220"), std::string::npos);
  EXPECT_NE(all.find("(diagnostic) removed the routes charon left in its routing table 4220"), std::string::npos);

  stopAndWait();
  EXPECT_EQ(exitStatus(), 0) << "charon ends by itself on SIGTERM";
  EXPECT_TRUE(events<BridgeError>().empty()) << "a stop is no failure";
  EXPECT_FALSE(network_->ping()) << "the tunnel's route outlived it";
  const std::string rules = inClient({"ip", "rule", "show"});
  EXPECT_EQ(rules.find("lookup 4220"), std::string::npos) << rules;
  // This text cannot match the rule for table 4220, where "lookup " is followed by a 4.
  EXPECT_NE(rules.find("lookup 220"), std::string::npos) << "another table's rule is not ours: " << rules;

  EXPECT_EQ(inClient({"ip", "route", "show", "table", "4220"}), "");

  // Neither secret reaches a line, whatever charon logged.
  EXPECT_EQ(all.find(CharonPeer::Credentials{}.preSharedKey), std::string::npos);
  EXPECT_EQ(all.find(CharonPeer::Credentials{}.xauthPassword), std::string::npos);
}

TEST_F(CharonSupervision, AggressiveModeConnects) {
  makeLab({}, CharonPeer::Gateway{.aggressive = true});
  startSupervisor(ours({}, true));
  ASSERT_TRUE(waitFor([&] { return connected() || exited(); })) << lines();
  ASSERT_TRUE(connected()) << lines();
  // Connecting alone would not show which mode was used; charon's own line does.
  EXPECT_NE(lines().find("initiating Aggressive Mode IKE_SA"), std::string::npos);
  EXPECT_TRUE(network_->ping());
  stopAndWait();
}

TEST_F(CharonSupervision, EverySplitSubnetOfTheGatewayIsRouted) {
  makeLab({}, CharonPeer::Gateway{.subnets = {"10.99.0.0/24", "10.98.0.0/24"}, .unity = true});
  startSupervisor(ours());
  ASSERT_TRUE(waitFor([&] { return connected() || exited(); })) << lines();
  ASSERT_TRUE(connected()) << lines();
  auto infos = events<TunnelInfo>();
  ASSERT_EQ(infos.size(), 1u);
  // One child SA covers both, in charon's order.
  ASSERT_TRUE(infos.front().splitInclude);
  auto routes = *infos.front().splitInclude;
  // Only the set of subnets matters here, so a sorted copy is compared; as text, 10.98 comes
  // before 10.99.
  std::sort(routes.begin(), routes.end());
  EXPECT_EQ(routes, (std::vector<std::string>{"10.98.0.0/24", "10.99.0.0/24"}));
  // Pinging a host in each subnet shows that the routes work and were not merely reported.
  EXPECT_TRUE(network_->ping("10.99.0.1"));
  EXPECT_TRUE(network_->ping("10.98.0.1"));
  stopAndWait();
}

TEST_F(CharonSupervision, TheGatewayEndingTheTunnelEndsItAsServerTerminated) {
  makeLab();
  startSupervisor(ours());
  ASSERT_TRUE(waitFor([&] { return connected() || exited(); })) << lines();
  ASSERT_TRUE(connected()) << lines();
  // The command goes to the responder's charon. Its socket is found by path, which does not depend
  // on the network namespace, so none is given.
  network_->lab().mustRun(lab::Program{.argv = {"swanctl", "--terminate", "--ike", "gateway", "--uri",
                                                "unix://" + (network_->folder() / "responder" / "charon.vici").string()}});
  // Nobody calls stop() here: the supervisor has to notice the loss and exit by itself.
  ASSERT_TRUE(waitFor([&] { return exited(); }, 30s)) << lines();
  auto errors = events<BridgeError>();
  ASSERT_EQ(errors.size(), 1u) << lines();
  EXPECT_EQ(errors.front().stage, Stage::connected);
  EXPECT_EQ(errors.front().code, Code::serverTerminated);
  EXPECT_FALSE(network_->ping());
}

TEST_F(CharonSupervision, AReconnectEndsAConnectedTunnel) {
  makeLab();
  startSupervisor(ours());
  ASSERT_TRUE(waitFor([&] { return connected() || exited(); })) << lines();
  ASSERT_TRUE(connected()) << lines();
  supervisor_->send(BridgeInput{BridgeInput::Reconnect{}});
  ASSERT_TRUE(waitFor([&] { return exited(); }, 30s)) << lines();
  // Comparing the whole list also rules out a second error while the tunnel is taken down.
  EXPECT_EQ(events<BridgeError>(),
            (std::vector<BridgeError>{{Stage::connected, Code::sessionNotResumed,
                                       "the network changed; signing in again would ask for approval again"}}));
}

// The gateway picks the virtual address. One the host holds already (here on
// the client's loopback) charon takes without putting it on its tunnel: the
// tunnel must not be reported on the host's link, where its DNS would stay
// after the tunnel.
TEST_F(CharonSupervision, AVirtualAddressTheHostHoldsAlreadyIsNoTunnel) {
  // A /32 pool leaves the gateway a single address to hand out, the one put on the loopback next.
  makeLab({}, CharonPeer::Gateway{.pool = "192.0.2.77/32"});
  inClient({"ip", "addr", "add", "192.0.2.77/32", "dev", "lo"});
  startSupervisor(ours());
  ASSERT_TRUE(waitFor([&] { return connected() || exited(); })) << lines();
  for (const auto& info : events<TunnelInfo>()) ADD_FAILURE() << "a tunnel on " << info.ifname;
  EXPECT_FALSE(connected());
  // The first wait may also have ended on connected, so the exit is awaited on its own before the
  // errors are compared.
  ASSERT_TRUE(waitFor([&] { return exited(); }, 30s)) << lines();
  EXPECT_EQ(events<BridgeError>(),
            (std::vector<BridgeError>{{Stage::config, Code::tunnelSetupFailed,
                                       "charon reported the tunnel without a virtual IPv4 address on an interface"}}));
}

class CharonRefusal : public CharonSupervision, public ::testing::WithParamInterface<testing::LabRefusal> {};

// The gateway is set up with the case's credentials and proposals while our side offers the
// defaults, so the mismatch comes from the responder.
TEST_P(CharonRefusal, EndsWithItsCodeAndCharonsMessage) {
  const testing::LabRefusal& r = GetParam();
  makeLab(r.responder, r.gateway);
  startSupervisor(ours({}, r.aggressive));
  // A gateway that stays silent is noticed only after the retransmits run out, so this wait is
  // longer than the default.
  ASSERT_TRUE(waitFor([&] { return exited(); }, 90s)) << lines();
  EXPECT_FALSE(connected());
  auto errors = events<BridgeError>();
  ASSERT_EQ(errors.size(), 1u) << lines();
  // For the wrong key in main mode the line "giving up after 2 retransmits" must end as
  // pskRejected, although classifyCharonLog alone reads such a line as connectFailed. The
  // supervisor has to weigh more than the text.
  EXPECT_EQ(errors.front(), (BridgeError{Stage::auth, r.code, r.message})) << lines();
  // The line is logged as an error with its code, prefix and all.
  bool logged = false;
  // One matching line is enough. Ending with the message without being equal to it means that
  // something, charon's prefix, still stands in front.
  for (const auto& log : events<BridgeLog>())
    logged |= log.level == LogLevel::error && log.code == std::string(rawValue(r.code)) &&
              log.message.ends_with(r.message) && log.message != r.message;
  EXPECT_TRUE(logged) << lines();
  EXPECT_FALSE(network_->ping());
}

// GoogleTest builds the test names from these, so each name in labRefusals must be unique and made
// of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(Charon, CharonRefusal, ::testing::ValuesIn(testing::labRefusals()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(CharonSupervision, AStopDuringStartUpLeavesNoRoutingRule) {
  makeLab();
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    // exited() searches the whole record, so with the old recorder the previous round's exit would
    // satisfy stopAndWait at once.
    recorder_ = std::make_shared<testing::OutputRecorder>();
    startSupervisor(ours());
    // Not a wait for readiness: each round stops charon at another moment of its start-up.
    if (round > 0) std::this_thread::sleep_for(std::chrono::milliseconds(40 * round));
    stopAndWait();
    const std::string rules = inClient({"ip", "rule", "show"});
    EXPECT_EQ(rules.find("lookup 4220"), std::string::npos) << rules;
    // Ends the old supervisor before the next round; otherwise startSupervisor would build the new
    // one while the old still existed.
    supervisor_.reset();
  }
}

}  // namespace
}  // namespace tovik
