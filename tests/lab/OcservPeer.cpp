// Building the ocserv gateway; see the header for its layout.
#include "tests/lab/OcservPeer.hpp"

#include <unistd.h>

#include <random>

#include "tests/lab/TestCA.hpp"

namespace tovik::lab {

namespace {

// The rules in holdServer() spell out both port numbers as text, so a change here has to be made
// there too.
constexpr int mainPort = 4443;
constexpr int groupsPort = 4444;

// Gives two digits per byte, high half first: 0x3f becomes "3f", and 12 bytes become 24
// characters.
std::string randomHex(std::size_t bytes) {
  std::random_device random;
  std::string text;
  const char* digits = "0123456789abcdef";
  for (std::size_t i = 0; i < bytes; ++i) {
    unsigned value = random() & 0xff;
    text += digits[value >> 4];
    text += digits[value & 0xf];
  }
  return text;
}

}  // namespace

std::string OcservPeer::unavailableReason() {
  return Lab::unavailableReason(
      {"/usr/sbin/ocserv", "/usr/bin/ocpasswd", "/usr/bin/openssl", "/usr/bin/python3", "/dev/net/tun"});
}

// The configurations name the certificate, key and password files by path, so those are made
// first, then the configurations are written, and the servers start last.
OcservPeer::OcservPeer()
    : PeerNetwork("10.231.0.2/24", "10.231.0.1/24", "nameserver 10.231.0.1\nsearch lab-outside.test\n") {
  const auto& folder = lab_.folder();
  TestCA ca(lab_, folder, "Tovik Lab CA");
  ca.issue("server", "vpn.lab.test",
           "subjectAltName=DNS:vpn.lab.test,IP:" + address_ + "\nextendedKeyUsage=serverAuth\n");
  pin_ = TestCA::pin(serverCertificate());

  password_ = "lab-" + randomHex(12);
  // ocpasswd reads the password and its repetition from standard input.
  std::string twice = password_ + "\n" + password_ + "\n";
  lab_.mustRun(Program{.argv = {"ocpasswd", "-c", (folder / "ocpasswd").string(), user_}, .inputText = twice});
  // The same user and password in a second file, this time as a member of both groups that the
  // second gateway offers.
  lab_.mustRun(
      Program{.argv = {"ocpasswd", "-c", (folder / "ocpasswd-groups").string(), "-g", "Engineering,Sales", user_},
              .inputText = twice});

  // Both gateways run in one namespace at the same time, so their ports, address pools and device
  // prefixes must differ.
  writeConfiguration("ocserv", mainPort, "10.232.0.0", "fd00:232::/48", "vpns", "");
  // A second gateway whose users pick a group on the first form.
  writeConfiguration("ocserv-groups", groupsPort, "10.234.0.0", "fd00:234::/48", "vpng",
                     "select-group = Engineering\nselect-group = Sales[Sales Team]\nauto-select-group = false\n");
  if (!startServer())
    throw LabError("ocserv did not start: " + readFile(folder / "ocserv.log") + readFile(folder / "ocserv-groups.log"));
}

// Sockets, pid files and configurations are named after `name`, which keeps the two gateways
// apart. `extra` goes at the end as whole lines. DNS server, domains and routes are the same for
// both.
void OcservPeer::writeConfiguration(const std::string& name, int port, const std::string& pool,
                                    const std::string& pool6, const std::string& device, const std::string& extra) {
  const std::string folder = lab_.folder().string();
  // Any name other than "ocserv" gets the password file with groups.
  const std::string passwords = name == "ocserv" ? "ocpasswd" : "ocpasswd-groups";
  // The zeros for max-same-clients, rate-limit-ms and max-ban-score lift ocserv's limits. Tests
  // log in as one user from one address again and again, sometimes with a wrong password, and
  // would otherwise be turned away.
  std::string text = "auth = \"plain[passwd=" + folder + "/" + passwords + "]\"\n" + "listen-host = " + address_ +
                     "\n" + "tcp-port = " + std::to_string(port) + "\n" + "udp-port = " + std::to_string(port) + "\n" +
                     "socket-file = " + folder + "/" + name + ".sock\n" + "pid-file = " + folder + "/" + name +
                     ".pid\n" + "server-cert = " + folder + "/server.pem\n" + "server-key = " + folder +
                     "/server.key\n" +
                     "isolate-workers = false\n"
                     "max-clients = 16\n"
                     "max-same-clients = 0\n"
                     "rate-limit-ms = 0\n"
                     "max-ban-score = 0\n"
                     "min-reauth-time = 0\n"
                     "auth-timeout = 240\n"
                     "cookie-timeout = 300\n"
                     "deny-roaming = false\n"
                     "keepalive = 32400\n"
                     "dpd = 90\n"
                     "try-mtu-discovery = false\n"
                     "use-occtl = false\n"
                     "log-level = 2\n"
                     "device = " +
                     device + "\n" +
                     "predictable-ips = true\n"
                     "ipv4-network = " +
                     pool + "\n" +
                     "ipv4-netmask = 255.255.255.0\n"
                     "ipv6-network = " +
                     pool6 + "\n" +
                     "ipv6-subnet-prefix = 64\n"
                     "dns = 10.232.0.53\n"
                     "default-domain = lab.test, corp.lab.test\n"
                     "route = 10.232.0.0/255.255.255.0\n"
                     "route = 10.233.0.0/255.255.0.0\n"
                     "cisco-client-compat = true\n"
                     "dtls-legacy = true\n" +
                     extra;
  lab_.writeFile(lab_.folder() / (name + ".conf"), text);
}

// Emptying the list matters as much as stopping: startServer() fills it anew and then relies on
// entries 0 and 1 being the two current gateways.
void OcservPeer::stopServer() {
  for (auto& server : servers_) server.stop(std::chrono::seconds(0));
  servers_.clear();
}

// Also serves as a restart, since it stops running gateways first and reuses the configurations
// already written. False when either gateway exits or does not accept within 20 seconds.
bool OcservPeer::startServer() {
  stopServer();
  for (const std::string name : {"ocserv", "ocserv-groups"}) {
    servers_.push_back(
        lab_.start(*server_, Program{.argv = {"ocserv", "-f", "-c", (folder() / (name + ".conf")).string()},
                                     .log = folder() / (name + ".log"),
                                     .privateRun = true}));
  }
  // The condition also becomes true when a gateway has exited, which ends the wait at once instead
  // of after 20 seconds. The running() checks behind it then turn that case into false.
  return waitUntil(
             [this] {
               for (auto& server : servers_)
                 if (!server.running()) return true;
               return client_->tcpAccepts(address_, mainPort) && client_->tcpAccepts(address_, groupsPort);
             },
             std::chrono::seconds(20)) &&
         servers_[0].running() && servers_[1].running();
}

// Makes the gateways fall silent while their processes keep running. Packets are dropped, not
// rejected, so a client sees no refusal and has to run into its own time-out. Established
// connections stall as well, because the rules do not look at connection state.
void OcservPeer::holdServer() {
  const auto rules = lab_.folder() / "hold.nft";
  lab_.writeFile(rules,
                 "table inet tovik_hold {\n"
                 "  chain input {\n"
                 "    type filter hook input priority 0; policy accept;\n"
                 "    tcp dport { 4443, 4444 } drop\n"
                 "    udp dport { 4443, 4444 } drop\n"
                 "  }\n"
                 "}\n");
  lab_.mustRun(*server_, Program{.argv = {"nft", "-f", rules.string()}});
}

// The rules have a table of their own, so deleting it lifts the hold and nothing else. run()
// ignores the failure when no hold is in place.
void OcservPeer::releaseServer() {
  lab_.run(*server_, Program{.argv = {"nft", "delete", "table", "inet", "tovik_hold"}});
}

// The script gets the real gateway's certificate, key and login. `port` must be free in the server
// namespace: another listener there would answer the probe below in the script's place. Fakes of
// the same kind share one log file.
bool OcservPeer::startFakeGateway(const std::string& kind, int port) {
  const auto& folder = lab_.folder();
  fakes_.push_back(lab_.start(
      *server_, Program{.argv = {"/usr/bin/python3", std::string(TOVIK_SOURCE_DIR) + "/tests/lab/fake-gateway.py", kind,
                                 address_, std::to_string(port), (folder / "server.pem").string(),
                                 (folder / "server.key").string(), user_, password_},
                        .log = folder / ("fake-" + kind + ".log")}));
  Process& fake = fakes_.back();
  // As in startServer(), an early exit ends the wait and the last check reports it as false.
  return waitUntil([&] { return !fake.running() || client_->tcpAccepts(address_, port); }, std::chrono::seconds(20)) &&
         fake.running();
}

}  // namespace tovik::lab
