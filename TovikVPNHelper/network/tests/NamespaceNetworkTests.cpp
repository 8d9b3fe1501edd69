// The system network and the guard on a real network in a lab namespace: a
// physical link with its default route, a real tun device that lives as long
// as the descriptor that made it (closing it is the tunnel ending), def1 and
// split routes, the namespace's own resolv.conf, and a fake systemd-resolved
// on a private bus.
//
//   [client]                                         [gateway]
//   to-gateway 192.168.50.2/24  ---- veth ----  192.168.50.1/24
//   default via 192.168.50.1
//   tun0 10.8.0.2/24: def1 (0.0.0.0/1, 128.0.0.0/1) or split (10.20.0.0/16)
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstring>
#include <exception>

#include "TovikVPNHelper/network/LinuxSystemNetwork.hpp"
#include "TovikVPNHelper/network/NetworkStateGuard.hpp"
#include "core/json/TovikJSON.hpp"
#include "platform/network/NetworkValues.hpp"
#include "tests/lab/Lab.hpp"
#include "tests/support/FakeResolved.hpp"

namespace tovik {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
using Strings = std::vector<std::string>;

// Restore is checked against this text byte for byte, so the comment and the option line must
// survive a publish and its removal.
const std::string kClientResolvConf =
    "# written by the lab\n"
    "options edns0 trust-ad\n"
    "search lan\n"
    "nameserver 192.168.50.1\n";

// Runs `body` inside the namespace and gives back its result or its exception.
template <class Body>
auto inside(const lab::NetworkNamespace& where, Body body) -> decltype(body()) {
  using Result = decltype(body());
  // An exception that left the thread's function would end the program. It is kept here instead
  // and thrown again in the calling thread after the join.
  std::exception_ptr error;
  // An optional cannot hold void, so a body without a result needs a branch of its own.
  if constexpr (std::is_void_v<Result>) {
    where.thread([&] {
      try {
        body();
      } catch (...) {
        error = std::current_exception();
      }
    }).join();
    if (error) std::rethrow_exception(error);
  } else {
    // The optional lets a result type do without a default constructor.
    std::optional<Result> result;
    where.thread([&] {
      try {
        result.emplace(body());
      } catch (...) {
        error = std::current_exception();
      }
    }).join();
    // Looked at before the result, because the optional is empty after an exception.
    if (error) std::rethrow_exception(error);
    return std::move(*result);
  }
}

// A tun device made through /dev/net/tun as an engine makes it: it goes away
// with its routes when the descriptor is closed.
class TunDevice {
 public:
  // The device is made by a thread inside the namespace and so belongs there. Its descriptor is
  // shared by the whole process, so this object can keep it and close it from any thread.
  TunDevice(const lab::NetworkNamespace& where, const std::string& name) {
    fd_ = inside(where, [&] {
      const int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
      if (fd < 0) throw std::runtime_error(std::string("cannot open /dev/net/tun: ") + std::strerror(errno));
      ifreq request{};
      request.ifr_flags = IFF_TUN | IFF_NO_PI;
      // The request is zeroed and at most 15 characters are copied, so the name always ends in a
      // NUL.
      std::strncpy(request.ifr_name, name.c_str(), IFNAMSIZ - 1);
      if (::ioctl(fd, TUNSETIFF, &request) != 0) {
        ::close(fd);
        throw std::runtime_error(std::string("cannot make ") + name + ": " + std::strerror(errno));
      }
      return fd;
    });
  }
  ~TunDevice() { close(); }
  // A copy would make two owners of one descriptor, and the first to go would end the tunnel for
  // both.
  TunDevice(const TunDevice&) = delete;
  TunDevice& operator=(const TunDevice&) = delete;

  // May be called more than once: a test ends the tunnel early and the destructor comes here
  // again. Without the reset to -1, the second call could close a descriptor that had since been
  // given to something else.
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

// Nothing in this information says that the tunnel is full: the guard learns that from the routes,
// which each test adds itself.
TunnelInfo fullTunnel() {
  TunnelInfo info;
  info.ifname = "tun0";
  info.ipv4 = TunnelInfo::IPv4{"10.8.0.2", "255.255.255.0"};
  info.dns = Strings{"10.8.0.53", "10.8.0.54"};
  info.domains = Strings{"corp.example"};
  return info;
}

class NamespaceNetworkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp also keeps the test body from running, so the bodies can use the lab and the
    // client without a check.
    if (auto reason = lab::Lab::unavailableReason({"/dev/net/tun"}); !reason.empty()) GTEST_SKIP() << reason;
    lab_ = std::make_unique<lab::Lab>();
    // The lab owns the namespace, and the fixture only keeps its address.
    client_ = &lab_->addNamespace("client", kClientResolvConf);
    auto& gateway = lab_->addNamespace("gateway");
    // The link has to be there before the default route, since the kernel takes no gateway that it
    // cannot reach on a link. On the client's side it is named to-gateway.
    lab_->join(*client_, "192.168.50.2/24", gateway, "192.168.50.1/24");
    lab_->ip(*client_, {"route", "add", "default", "via", "192.168.50.1"});
  }

  // The caller owns the tunnel: it lives until the pointer is released or endTunnel closes it. The
  // link is brought up here because the kernel accepts no routes through one that is down.
  std::unique_ptr<TunDevice> openTunnel() {
    auto tun = std::make_unique<TunDevice>(*client_, "tun0");
    lab_->ip(*client_, {"addr", "add", "10.8.0.2/24", "dev", "tun0"});
    lab_->ip(*client_, {"link", "set", "tun0", "up"});
    return tun;
  }
  void addDef1Routes() {
    lab_->ip(*client_, {"route", "add", "0.0.0.0/1", "dev", "tun0"});
    lab_->ip(*client_, {"route", "add", "128.0.0.0/1", "dev", "tun0"});
  }
  // Closes the tunnel's device and waits until the kernel has let it go.
  void endTunnel(std::unique_ptr<TunDevice>& tun) {
    tun->close();
    // The lookup runs inside the namespace, because a link's name means nothing outside it.
    ASSERT_TRUE(lab::waitUntil(
        [&] { return inside(*client_, [] { return ::if_nametoindex("tun0") == 0; }); }, 10s));
  }
  // Lists all routing tables, so that a before-and-after comparison also notices a route added
  // outside the main one.
  std::string routes() { return lab_->mustRun({.argv = {"ip", "-n", client_->name(), "route", "show", "table", "all"}}); }

  LinuxSystemNetwork::Settings settings(const std::string& bus = "unix:path=/nonexistent/bus") const {
    return {client_->resolvConf(), lab_->folder() / "dns", bus};
  }

  // One guard operation by the driver program inside the namespace, where
  // /etc/resolv.conf is the namespace's file bound over the host's.
  Json drive(const std::string& command, const Json& argument = Json::object()) {
    // Each call is a new process, so anything that one operation leaves for the next must be in
    // files, in the kernel or in the JSON argument.
    const std::string driver = std::string(TOVIK_BINARY_DIR) + "/TovikVPNHelper/network/tovik_network_driver";
    auto result = lab_->run(*client_, {.argv = {driver, (lab_->folder() / "dns").string(), "unix:path=/nonexistent",
                                                command, TovikJSON::encode(argument)}});
    EXPECT_TRUE(result.ok()) << result.output;
    // Other lines may come before the JSON, so parsing starts at the last line that opens with a
    // brace: in "note\n{}" the match is at 4 and parsing starts at 5. Without a match the whole
    // output is parsed.
    const auto start = result.output.rfind("\n{");
    const Json out = TovikJSON::parse(result.output.substr(start == std::string::npos ? 0 : start + 1));
    EXPECT_FALSE(out.contains("error")) << result.output;
    return out;
  }

  std::unique_ptr<lab::Lab> lab_;
  lab::NetworkNamespace* client_ = nullptr;
};

TEST_F(NamespaceNetworkTest, AFullTunnelThroughTheNamespacesResolvConf) {
  // Taken before the tunnel opens, so that it holds the physical link's gateway and the file's own
  // server.
  const Json snapshot = drive("snapshot")["snapshot"];
  // Compared as text, which pins the key names that a saved state file depends on.
  EXPECT_EQ(TovikJSON::encode(snapshot),
            R"({"defaultDevice":"to-gateway","defaultGateway":"192.168.50.1","persistentDNS":{"resolv.conf":["192.168.50.1"]}})");
  auto tun = openTunnel();
  addDef1Routes();
  const TunnelInfo info = fullTunnel();

  EXPECT_EQ(drive("publish", info)["note"], "the tunnel's DNS servers answer every query");
  // The tunnel's domain and servers go in front, and the lab's own stay behind them.
  EXPECT_EQ(lab::readFile(client_->resolvConf()),
            "# written by the lab\n"
            "options edns0 trust-ad\n"
            "search corp.example lan\n"
            "nameserver 10.8.0.53\n"
            "nameserver 10.8.0.54\n"
            "nameserver 192.168.50.1\n");
  EXPECT_EQ(drive("verify", info)["problems"], Json::array());

  // The device must be gone first, because restore leaves the entries of an interface that still
  // exists.
  endTunnel(tun);
  // There is no note about a route: def1 routes leave the physical default in place, so nothing
  // has to be added.
  EXPECT_EQ(drive("restore", {{"snapshot", snapshot}, {"info", info}})["notes"],
            Json::array({"removed the DNS entries of tun0"}));
  EXPECT_EQ(lab::readFile(client_->resolvConf()), kClientResolvConf);
}

TEST_F(NamespaceNetworkTest, FullAndSplitTunnelsOnResolved) {
  if (auto reason = FakeResolved::unavailableReason(); !reason.empty()) GTEST_SKIP() << reason;
  // The stub's address in the file, together with a bus that answers, puts resolved in force.
  lab_->writeFile(client_->resolvConf(), "nameserver 127.0.0.53\noptions edns0 trust-ad\n", 0644);
  // The fake knows its links by index, so the index of the physical link is needed before the fake
  // is made.
  const int physical = inside(*client_, [] { return int(::if_nametoindex("to-gateway")); });
  FakeResolved fake(R"({"links": {")" + std::to_string(physical) + R"(": {"dns": ["192.168.50.1"]}}})");
  LinuxSystemNetwork network(settings(fake.address()));
  NetworkStateGuard guard(network);

  const auto snapshot = inside(*client_, [&] { return guard.snapshot(); });
  // The snapshot has every link, so lo is there too with an empty list.
  EXPECT_EQ(snapshot, (NetworkSnapshot{{{"lo", {}}, {"to-gateway", {"192.168.50.1"}}}, "192.168.50.1", "to-gateway"}));

  auto tun = openTunnel();
  addDef1Routes();
  // The bus calls name the link by index, which exists only once the tunnel is open.
  const std::string tunnel = std::to_string(inside(*client_, [] { return int(::if_nametoindex("tun0")); }));
  TunnelInfo info = fullTunnel();
  EXPECT_EQ(inside(*client_, [&] { return guard.publish(info); }), "the tunnel's DNS servers answer every query");
  // The flag beside a domain means that it only routes queries. So "corp.example" is also
  // searched, while "." just draws every name to the tunnel.
  EXPECT_EQ(fake.calls(),
            (Strings{R"({"ifindex":)" + tunnel + R"(,"method":"SetLinkDNS","servers":["10.8.0.53","10.8.0.54"]})",
                     R"({"domains":[["corp.example",false],[".",true]],"ifindex":)" + tunnel +
                         R"(,"method":"SetLinkDomains"})",
                     R"({"enable":true,"ifindex":)" + tunnel + R"(,"method":"SetLinkDefaultRoute"})"}));
  EXPECT_EQ(inside(*client_, [&] { return guard.verify(info); }), Strings{});

  // The same tunnel turned split: only its networks and its domains.
  lab_->ip(*client_, {"route", "del", "0.0.0.0/1"});
  lab_->ip(*client_, {"route", "del", "128.0.0.0/1"});
  lab_->ip(*client_, {"route", "add", "10.20.0.0/16", "dev", "tun0"});
  info.domains = Strings{"corp.example", "lab.example"};
  info.splitInclude = Strings{"10.20.0.0/16"};
  // Forgets the first publish, so that the comparison below sees the second alone.
  fake.clearCalls();
  EXPECT_EQ(inside(*client_, [&] { return guard.publish(info); }),
            "the tunnel's DNS servers answer for corp.example, lab.example");
  // The second publish sets all three values again. The "." domain is gone and the default route
  // is turned off, so other names no longer go to the tunnel.
  EXPECT_EQ(fake.calls(),
            (Strings{R"({"ifindex":)" + tunnel + R"(,"method":"SetLinkDNS","servers":["10.8.0.53","10.8.0.54"]})",
                     R"({"domains":[["corp.example",false],["lab.example",false]],"ifindex":)" + tunnel +
                         R"(,"method":"SetLinkDomains"})",
                     R"({"enable":false,"ifindex":)" + tunnel + R"(,"method":"SetLinkDefaultRoute"})"}));
  EXPECT_EQ(inside(*client_, [&] { return guard.verify(info); }), Strings{});

  // resolved forgets a link that goes; restore only forgets it too.
  endTunnel(tun);
  fake.clearCalls();
  EXPECT_EQ(inside(*client_, [&] { return guard.restore(snapshot, info); }),
            Strings{"removed the DNS entries of tun0"});
  // The link's settings went with the link, so removing the entry must clear the registry without
  // a word on the bus.
  EXPECT_TRUE(fake.calls().empty());
}

TEST_F(NamespaceNetworkTest, LookupsOfASplitRouteAndOfDefaultWithDef1Routes) {
  LinuxSystemNetwork network(settings());
  auto tun = openTunnel();
  lab_->ip(*client_, {"route", "add", "10.20.0.0/16", "dev", "tun0"});
  auto lookup = [&](const std::string& destination) {
    return inside(*client_, [&] { return network.interfaceForDestination(destination); });
  };
  EXPECT_EQ(lookup("10.20.3.4"), "tun0");
  // A split tunnel leaves outside addresses on the physical link.
  EXPECT_EQ(lookup("198.51.100.1"), "to-gateway");
  EXPECT_EQ(lookup("192.168.50.1"), "to-gateway");

  // def1 routes take all traffic but leave the default route where it was.
  addDef1Routes();
  // The same address now goes through the tunnel while "default" still names the physical link.
  // Publish depends on this difference to recognise a def1 tunnel as full.
  EXPECT_EQ(lookup("198.51.100.1"), "tun0");
  EXPECT_EQ(lookup("default"), "to-gateway");
  EXPECT_EQ(inside(*client_, [&] { return network.defaultRouter(); }), "192.168.50.1");

  lab_->ip(*client_, {"route", "del", "default"});
  // The two halves are no default route, so "default" has no answer although traffic still flows
  // through the tunnel.
  EXPECT_EQ(lookup("default"), std::nullopt);
  EXPECT_EQ(lookup("198.51.100.1"), "tun0");
}

TEST_F(NamespaceNetworkTest, ADefaultRouteAFullTunnelReplacedComesBackFromTheSnapshot) {
  LinuxSystemNetwork network(settings());
  NetworkStateGuard guard(network);
  // From the replacement below until the restore, this is the only place that still knows the
  // physical gateway.
  const auto snapshot = inside(*client_, [&] { return guard.snapshot(); });
  ASSERT_EQ(snapshot.defaultGateway, "192.168.50.1");

  auto tun = openTunnel();
  // Unlike def1 routes, this overwrites the physical default route.
  lab_->ip(*client_, {"route", "replace", "default", "dev", "tun0"});
  EXPECT_EQ(inside(*client_, [&] { return network.interfaceForDestination("default"); }), "tun0");
  // The default route exists but leads through a tunnel, so it gives no router to return to.
  EXPECT_EQ(inside(*client_, [&] { return network.defaultRouter(); }), std::nullopt);

  endTunnel(tun);  // the default route goes with the device
  EXPECT_EQ(inside(*client_, [&] { return network.interfaceForDestination("default"); }), std::nullopt);
  TunnelInfo info = fullTunnel();
  // Nothing was published and resolv.conf is unchanged, so the route is the only thing to report.
  EXPECT_EQ(inside(*client_, [&] { return guard.restore(snapshot, info); }),
            Strings{"added the default route via 192.168.50.1"});
  EXPECT_EQ(inside(*client_, [&] { return network.interfaceForDestination("default"); }), "to-gateway");
  EXPECT_EQ(inside(*client_, [&] { return network.defaultRouter(); }), "192.168.50.1");
  // The default route is back, so the second call leaves before it looks at the snapshot's
  // gateway.
  EXPECT_TRUE(inside(*client_, [&] { return guard.restore(snapshot, info); }).empty());
}

TEST_F(NamespaceNetworkTest, AddDefaultRouteOfABadValueRunsNothing) {
  LinuxSystemNetwork network(settings());
  // With no default route in place, a bad value that got through would show as a new route and not
  // fail on the existing one.
  lab_->ip(*client_, {"route", "del", "default"});
  const std::string before = routes();
  // The first six have a bad gateway. The last three pair a good gateway with a bad device, so the
  // device must be checked on its own; the longest name has 22 characters where 15 are allowed.
  const std::vector<std::pair<std::string, std::optional<std::string>>> bad{
      {"192.168.50.1\n", std::nullopt},
      {"192.168.50.1\0evil"s, std::nullopt},
      {"192.168.50.1 dev to-gateway", std::nullopt},
      {"fd00::1", std::nullopt},
      {"default", std::nullopt},
      {"", std::nullopt},
      {"192.168.50.1", "../to-gateway"},
      {"192.168.50.1", "to-gateway\n"},
      {"192.168.50.1", "to-gateway-is-too-long"},
  };
  for (const auto& [gateway, device] : bad) {
    try {
      inside(*client_, [&] { network.addDefaultRoute(gateway, device); });
      ADD_FAILURE() << netvalues::display(gateway) << " was added";
    } catch (const NetworkError& e) {
      // Refused means that the value was turned down before the kernel was asked.
      EXPECT_TRUE(std::holds_alternative<NetworkError::Refused>(e.error())) << e.what();
    }
  }
  EXPECT_EQ(routes(), before);

  // The kernel's refusal is a route failure with the kernel's reason.
  try {
    // This gateway is well formed and passes the value checks, but no route leads to it, so the
    // refusal has to come from the kernel.
    inside(*client_, [&] { network.addDefaultRoute("10.99.0.1", std::nullopt); });
    ADD_FAILURE() << "a gateway on no link was added";
  } catch (const NetworkError& e) {
    EXPECT_TRUE(std::holds_alternative<NetworkError::Route>(e.error())) << e.what();
    // A search backwards from position 0 can match only at the start, so this tests the prefix and
    // leaves the kernel's own wording open.
    EXPECT_EQ(std::string(e.what()).rfind("the route could not be changed: ", 0), 0u) << e.what();
  }
  EXPECT_EQ(routes(), before);

  inside(*client_, [&] { network.addDefaultRoute("192.168.50.1", "to-gateway"); });
  EXPECT_EQ(inside(*client_, [&] { return network.interfaceForDestination("default"); }), "to-gateway");
  // The same route a second time is an error and not a silent success, which is why restore first
  // looks for an existing default route.
  EXPECT_THROW(inside(*client_, [&] { network.addDefaultRoute("192.168.50.1", "to-gateway"); }), NetworkError);
}

}  // namespace
}  // namespace tovik
