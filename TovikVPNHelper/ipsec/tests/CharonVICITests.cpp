// Our VICI client driving a real initiator charon against a real responder
// charon in network namespaces: secrets, connection, events, traffic through
// the tunnel, and the gateway's refusals.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <future>
#include <iostream>
#include <regex>
#include <sstream>
#include <thread>

#include <signal.h>
#include <sys/stat.h>

#include "TovikVPNHelper/ipsec/StrongSwanMessages.hpp"
#include "TovikVPNHelper/ipsec/VICIConnection.hpp"
#include "tests/lab/CharonPeer.hpp"

using namespace tovik;
using tovik::lab::CharonPeer;
using namespace std::chrono_literals;
using List = VICIMessage::Value::List;

namespace {

// A compact text of a message for failure output and for recording what
// charon sends: {key=text, key=[item, item], key={...}}.
std::string describe(const VICIMessage& message) {
  std::string out = "{";
  for (const auto& entry : message.entries) {
    if (out.size() > 1) out += ", ";
    out += entry.key + "=";
    if (auto text = entry.value.string()) {
      out += *text;
    } else if (auto list = entry.value.list()) {
      out += "[";
      for (std::size_t i = 0; i < list->size(); ++i) out += (i ? ", " : "") + (*list)[i];
      out += "]";
    } else {
      out += describe(*entry.value.section());
    }
  }
  return out + "}";
}

std::string textOf(const VICIMessage& message, std::string_view key) {
  auto value = message.value(key);
  return value && value->string() ? *value->string() : std::string("<none>");
}

// The messages the IPsec supervisor sends, for the responder's credentials.
IPsecStart startFor(const CharonPeer::Credentials& c) {
  IPsecStart start;
  start.gateway = CharonPeer::gatewayAddress;
  start.preSharedKey = c.preSharedKey;
  start.username = c.xauthUser;
  start.password = SecretString(c.xauthPassword);
  start.options.exchangeMode = IPsecOptions::ExchangeMode::main;
  start.options.phase1.proposals = {{IPsecOptions::Encryption::aes256, IPsecOptions::Authentication::sha256}};
  start.options.phase1.dhGroups = {IPsecOptions::DHGroup::modp2048};
  start.options.phase2.proposals = {{IPsecOptions::Encryption::aes256, IPsecOptions::Authentication::sha256}};
  start.options.phase2.keyLifeSeconds = 3600;
  start.options.phase2.pfs = false;
  return start;
}

const VICIMessage initiate = initiateMessage();

// What charon 5.9.8 sends in these runs (IKEv1 main mode, pre-shared key
// plus XAuth, kernel-libipsec, the connection and child both named "tovik"),
// keys in wire order; SPIs, addresses, counters and times vary per run.
// Set TOVIK_PRINT_VICI_EVENTS=1 to print them again.
//
// "ike-updown" when the IKE SA is up (no virtual IP yet):
//   up=yes
//   tovik={uniqueid=1, version=1, state=ESTABLISHED, local-host=198.51.100.1,
//     local-port=4500, local-id=198.51.100.1, remote-host=198.51.100.2,
//     remote-port=4500, remote-id=198.51.100.2, initiator=yes,
//     initiator-spi=9f014c30e56dcb2a, responder-spi=58832cb21f216f1c,
//     nat-remote=yes, nat-any=yes, encr-alg=AES_CBC, encr-keysize=256,
//     integ-alg=HMAC_SHA2_256_128, prf-alg=PRF_HMAC_SHA2_256,
//     dh-group=MODP_2048, established=0,
//     tasks-queued=[QUICK_MODE, MODE_CONFIG], tasks-passive=[XAUTH]}
//
// "child-updown" when the child SA is up:
//   up=yes
//   tovik={the IKE SA keys above up to established=0, then
//     local-vips=[10.99.1.1], tasks-active=[QUICK_MODE],
//     child-sas={tovik-1={name=tovik, uniqueid=1, reqid=1, state=INSTALLED,
//       mode=TUNNEL, protocol=ESP, encap=yes, spi-in=b96bfb2f,
//       spi-out=60bffc45, encr-alg=AES_CBC, encr-keysize=256,
//       integ-alg=HMAC_SHA2_256_128, bytes-in=0, packets-in=0, bytes-out=0,
//       packets-out=0, rekey-time=2909, life-time=3600, install-time=0,
//       local-ts=[10.99.1.1/32], remote-ts=[10.99.0.0/24]}}}
//
// "child-updown" after "terminate": no "up" key at all;
//   tovik={the same IKE SA keys, local-vips=[10.99.1.1],
//     tasks-queued=[ISAKMP_DELETE], tasks-active=[QUICK_DELETE],
//     child-sas={tovik-1={..., state=DELETED, ..., bytes-in=34,
//       packets-in=1, use-in=0, bytes-out=34, packets-out=1, use-out=0, ...}}}
//
// "ike-updown" after "terminate": no "up" key;
//   tovik={..., state=DELETING, ..., dh-group=MODP_2048 (no established),
//     local-vips=[10.99.1.1], tasks-active=[ISAKMP_DELETE]}
//
// Refusals raise no event at all. A wrong pre-shared key: the responder
// cannot decrypt main mode's third exchange and stays silent, the
// initiator logs "giving up after 2 retransmits" (with this test's short
// retransmit settings) and "initiate" answers {success=no,
// errmsg=establishing CHILD_SA 'tovik' failed}. A wrong XAuth password:
// the initiator logs "XAuth authentication of 'alice' (myself) failed" and
// "initiate" answers the same at once.

class CharonVICI : public testing::Test {
 protected:
  void SetUp() override {
    if (auto why = CharonPeer::unavailableReason(); !why.empty()) GTEST_SKIP() << why;
    runner = std::thread([this] { io.run(); });
  }

  void TearDown() override {
    if (vici) vici->close();
    vici.reset();
    work.reset();
    if (runner.joinable()) runner.join();
    if (HasFailure() && network) {
      std::cerr << "--- initiator log\n" << network->initiatorLog() << "--- responder log\n" << network->responderLog();
    }
    network.reset();
  }

  void start(CharonPeer::Credentials responder = {}) {
    network.emplace(std::move(responder));
    network->startInitiator();
    vici.emplace(io.get_executor(), network->initiatorSocket());
  }

  VICIMessage request(const std::string& command, const VICIMessage& message, std::chrono::seconds within = 30s) {
    auto reply = vici->asyncRequest(command, message, asio::use_future);
    if (reply.wait_for(within) != std::future_status::ready) throw std::runtime_error(command + " got no reply");
    return reply.get();
  }

  void registerFor(const std::string& event) {
    auto done = vici->asyncRegister(event, asio::use_future);
    if (done.wait_for(10s) != std::future_status::ready) throw std::runtime_error("no confirmation");
    done.get();
  }

  // The next event whose name is one of those we follow, recorded in order.
  VICIConnection::Event nextEvent(std::chrono::seconds within = 30s) {
    auto next = vici->asyncNextEvent(asio::use_future);
    if (next.wait_for(within) != std::future_status::ready) throw std::runtime_error("no event in time");
    auto event = next.get();
    if (!event) throw std::runtime_error("the event stream ended");
    seen.push_back(event->name + " " + describe(event->message));
    return *event;
  }

  VICIConnection::Event nextEventNamed(const std::string& name) {
    for (;;) {
      auto event = nextEvent();
      if (event.name == name) return event;
    }
  }

  void loadAndInitiate(const CharonPeer::Credentials& ours) {
    registerFor("child-updown");
    registerFor("ike-updown");
    for (const auto& secret : sharedSecretMessages(startFor(ours)))
      EXPECT_EQ(textOf(request("load-shared", secret), "success"), "yes");
    EXPECT_EQ(textOf(request("load-conn", connectionMessage(startFor(ours))), "success"), "yes");
  }

  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  std::thread runner;
  std::optional<CharonPeer> network;
  std::optional<VICIConnection> vici;
  std::vector<std::string> seen;
};

TEST_F(CharonVICI, ConnectsPassesTrafficAndTerminates) {
  start();
  loadAndInitiate(network->responderCredentials());
  // Nothing leads to the protected subnet before the tunnel.
  EXPECT_FALSE(network->ping());
  auto reply = request("initiate", initiate);
  ASSERT_EQ(textOf(reply, "success"), "yes") << describe(reply);

  auto ikeUp = nextEventNamed("ike-updown");
  EXPECT_EQ(textOf(ikeUp.message, "up"), "yes");
  auto childUp = nextEventNamed("child-updown");
  ASSERT_EQ(textOf(childUp.message, "up"), "yes") << describe(childUp.message);
  auto sa = childUp.message.value("tovik");
  ASSERT_TRUE(sa && sa->section()) << describe(childUp.message);
  auto vips = sa->section()->value("local-vips");
  ASSERT_TRUE(vips && vips->list() && vips->list()->size() == 1) << describe(childUp.message);
  std::string virtualAddress = vips->list()->front();
  EXPECT_EQ(virtualAddress.rfind(CharonPeer::poolPrefix, 0), 0u) << virtualAddress;
  auto children = sa->section()->value("child-sas");
  ASSERT_TRUE(children && children->section() && !children->section()->entries.empty());
  auto remoteTs = children->section()->entries.front().value.section()->value("remote-ts");
  ASSERT_TRUE(remoteTs && remoteTs->list());
  EXPECT_EQ(*remoteTs->list(), List{CharonPeer::protectedSubnet});

  // The DNS attribute reached our resolve file in the form the helper reads.
  std::ifstream resolv(network->initiatorResolvConf());
  std::string line;
  std::vector<std::string> servers;
  static const std::regex pattern("nameserver (\\S+) +# by strongSwan");
  while (std::getline(resolv, line)) {
    std::smatch m;
    if (std::regex_match(line, m, pattern)) servers.push_back(m[1]);
  }
  EXPECT_EQ(servers, std::vector<std::string>{CharonPeer::dnsServer});

  // Traffic to the protected subnet goes through the tunnel from the
  // virtual address.
  EXPECT_TRUE(network->ping());
  EXPECT_EQ(network->udpEcho(), virtualAddress);

  auto terminated = request("terminate", {{"ike", "tovik"}, {"timeout", "10000"}});
  EXPECT_EQ(textOf(terminated, "success"), "yes") << describe(terminated);
  auto childDown = nextEventNamed("child-updown");
  EXPECT_EQ(childDown.message.value("up"), nullptr) << describe(childDown.message);
  auto ikeDown = nextEventNamed("ike-updown");
  EXPECT_EQ(ikeDown.message.value("up"), nullptr) << describe(ikeDown.message);
  EXPECT_FALSE(network->ping()) << "the tunnel's route outlived it";

  if (std::getenv("TOVIK_PRINT_VICI_EVENTS"))
    for (const auto& s : seen) std::cout << s << "\n";
}

struct RefusalCase {
  const char* name;
  CharonPeer::Credentials responder;
  std::string logLine;  // what the initiator logs about it
};

void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }

class CharonRefusals : public CharonVICI, public testing::WithParamInterface<RefusalCase> {};

TEST_P(CharonRefusals, FailTheInitiateAndRaiseNoUpEvent) {
  const auto& c = GetParam();
  start(c.responder);
  // We offer the default credentials; the responder expects others.
  loadAndInitiate(CharonPeer::Credentials{});
  auto reply = request("initiate", initiate, 60s);
  EXPECT_EQ(textOf(reply, "success"), "no") << describe(reply);
  EXPECT_NE(textOf(reply, "errmsg"), "<none>") << describe(reply);
  EXPECT_NE(network->initiatorLog().find(c.logLine), std::string::npos) << c.logLine;
  // Whatever events came, none is an up event of the child SA.
  for (const auto& s : seen) EXPECT_EQ(s.find("child-updown {up=yes"), std::string::npos) << s;
  if (std::getenv("TOVIK_PRINT_VICI_EVENTS")) {
    std::cout << c.name << " initiate reply " << describe(reply) << "\n";
    for (const auto& s : seen) std::cout << s << "\n";
    std::cout << network->initiatorLog();
  }
}

INSTANTIATE_TEST_SUITE_P(Charon, CharonRefusals,
                         testing::Values(RefusalCase{"WrongPreSharedKey",
                                                     {"another psk", CharonPeer::Credentials{}.xauthUser,
                                                      CharonPeer::Credentials{}.xauthPassword},
                                                     "giving up after"},
                                         RefusalCase{"WrongXAuthPassword",
                                                     {CharonPeer::Credentials{}.preSharedKey,
                                                      CharonPeer::Credentials{}.xauthUser, "another password"},
                                                     "XAuth authentication of 'alice' (myself) failed"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(CharonVICI, RefusesUnknownCommandsAndEvents) {
  start();
  auto reply = vici->asyncRequest("no-such-command", {}, asio::use_future);
  ASSERT_EQ(reply.wait_for(10s), std::future_status::ready);
  try {
    reply.get();
    ADD_FAILURE() << "accepted";
  } catch (const VICIConnection::ConnectionError& error) {
    EXPECT_EQ(error, VICIConnection::ConnectionError::unknownCommand("no-such-command"));
  }
  auto registration = vici->asyncRegister("no-such-event", asio::use_future);
  ASSERT_EQ(registration.wait_for(10s), std::future_status::ready);
  try {
    registration.get();
    ADD_FAILURE() << "accepted";
  } catch (const VICIConnection::ConnectionError& error) {
    EXPECT_EQ(error, VICIConnection::ConnectionError::unknownEvent("no-such-event"));
  }
  // A refusal leaves the connection usable.
  EXPECT_EQ(textOf(request("version", {}), "daemon"), "charon");
}

TEST_F(CharonVICI, AnEndedCharonClosesTheConnection) {
  start();
  auto pending = vici->asyncNextEvent(asio::use_future);
  ::kill(network->initiatorPid(), SIGKILL);
  ASSERT_EQ(pending.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(pending.get(), std::nullopt);
  auto reply = vici->asyncRequest("version", {}, asio::use_future);
  ASSERT_EQ(reply.wait_for(10s), std::future_status::ready);
  EXPECT_THROW(reply.get(), VICIConnection::ConnectionError);
}

bool gone(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) != 0 && errno == ENOENT;
}

bool processGone(pid_t pid) {
  // The process may end while its stat file is read, which then fails (ESRCH).
  std::string text;
  try {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    text.assign(std::istreambuf_iterator<char>(stat), {});
  } catch (const std::ios_base::failure&) {
    return true;
  }
  // A zombie is gone for our purpose; init reaps it.
  auto close = text.rfind(')');
  return text.empty() || (close != std::string::npos && text.substr(close + 2, 1) == "Z");
}

TEST(CharonPeerCleanup, LeavesNothingBehindWhenTheTestProcessDies) {
  if (auto why = CharonPeer::unavailableReason(); !why.empty()) GTEST_SKIP() << why;
  char record[] = "/tmp/tovik-cleanup-XXXXXX";
  int fd = ::mkstemp(record);
  ASSERT_GE(fd, 0);
  ::close(fd);
  // Forked in place, so the child writes the record this process reads.
  testing::FLAGS_gtest_death_test_style = "fast";
  // The child builds a network with both charons and dies without running
  // any destructor.
  EXPECT_EXIT(
      {
        CharonPeer network;
        network.startInitiator();
        std::ofstream out(record);
        out << network.clientNamespace() << "\n"
            << network.serverNamespace() << "\n"
            << network.folder().string() << "\n"
            << network.initiatorPid() << "\n"
            << network.responderPid() << "\n";
        out.close();
        _exit(3);
      },
      testing::ExitedWithCode(3), "");
  std::ifstream in(record);
  std::string clientNs, serverNs, folder;
  pid_t initiator = 0, responder = 0;
  in >> clientNs >> serverNs >> folder >> initiator >> responder;
  ::unlink(record);
  ASSERT_FALSE(folder.empty()) << "the child recorded nothing";
  auto deadline = std::chrono::steady_clock::now() + 20s;
  auto clean = [&] {
    return gone("/run/netns/" + clientNs) && gone("/run/netns/" + serverNs) && gone(folder) && processGone(initiator) &&
           processGone(responder);
  };
  while (!clean() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(gone("/run/netns/" + clientNs)) << clientNs;
  EXPECT_TRUE(gone("/run/netns/" + serverNs)) << serverNs;
  EXPECT_TRUE(gone(folder)) << folder;
  EXPECT_TRUE(processGone(initiator)) << initiator;
  EXPECT_TRUE(processGone(responder)) << responder;
}

}  // namespace
