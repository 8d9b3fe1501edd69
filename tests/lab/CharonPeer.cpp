// Setting up the charon gateway; see the header for its layout.
#include "tests/lab/CharonPeer.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include <fmt/format.h>

namespace tovik::lab {

namespace {

using namespace std::chrono_literals;

// unavailableReason() checks the same path that startCharon() runs, so the check covers the very
// binary the tests start.
constexpr const char* charonPath = "/usr/lib/ipsec/charon";

// Builds the error without throwing it; callers write the throw themselves.
LabError failure(const std::string& what) { return LabError("charon peer: " + what); }

// Probes by connecting, because a socket file can exist before anything listens on it. Each call
// opens a fresh socket and closes it at once, so startCharon() can poll it repeatedly.
bool socketAccepts(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // Copies at most one byte less than the field holds; the zero-initialised struct then supplies
  // the terminating zero.
  std::memcpy(address.sun_path, path.c_str(), std::min(path.size(), sizeof address.sun_path - 1));
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return ok;
}

// strongswan.conf of either side: the plugins both need plus the side's own
// plugin, its own settings and its plugins' settings.
std::string charonConfiguration(const std::string& socket, const std::string& plugin, const std::string& settings,
                                const std::string& pluginSettings) {
  // Since load_modular is off, only the plugins on the load line are loaded, and `plugin` is
  // appended to that list. The `settings` and `pluginSettings` text is pasted directly before the
  // next line's indentation, so each must be empty or bring its own indentation and end with a
  // newline. Doubled braces are fmt's escape for literal ones.
  return fmt::format(R"(charon {{
  load_modular = no
  load = random nonce aes sha1 sha2 hmac gmp pem pkcs1 x509 pubkey kdf curve25519 kernel-libipsec kernel-netlink socket-default vici xauth-generic {}
{}  plugins {{
    vici {{
      socket = unix://{}
    }}
{}  }}
  filelog {{
    stderr {{
      default = 1
    }}
  }}
}}
)",
                     plugin, settings, socket, pluginSettings);
}

// Aggressive mode with a pre-shared key needs charon's consent as a responder.
std::string responderConfiguration(const std::string& socket, const CharonPeer::Gateway& gateway) {
  std::string settings;
  if (gateway.aggressive) settings += "  i_dont_care_about_security_and_use_aggressive_mode_psk = yes\n";
  if (gateway.unity) settings += "  cisco_unity = yes\n";
  // Unity takes two changes together: the cisco_unity setting above and the unity plugin on the
  // load line.
  return charonConfiguration(socket, gateway.unity ? "attr unity" : "attr", settings, "");
}

std::string joined(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& item : items) out += (out.empty() ? "" : ", ") + item;
  return out;
}

// The first address of "a.b.c.0/24".
std::string firstAddress(const std::string& subnet) {
  auto slash = subnet.find('/');
  auto dot = subnet.rfind('.', slash);
  return subnet.substr(0, dot) + ".1";
}

// Test-only: kernel-libipsec, and retransmits short enough that a refused
// exchange ends within seconds.
std::string initiatorConfiguration(const std::string& socket, const std::string& resolvConf) {
  // With these values charon waits 1.0, 1.2 and 1.44 seconds, so it gives up on a silent peer
  // after about 3.6 seconds.
  return charonConfiguration(socket, "resolve",
                             "  retransmit_tries = 2\n"
                             "  retransmit_timeout = 1.0\n"
                             "  retransmit_base = 1.2\n",
                             fmt::format("    resolve {{\n      file = {}\n    }}\n", resolvConf));
}

// Wraps a secret in quotes for swanctl.conf. Characters that would end or alter the quoted string
// are refused instead of escaped, so a test with such a secret fails during construction.
std::string quotedSecret(const std::string& secret) {
  for (char c : secret)
    if (c == '"' || c == '\\' || c == '\n') throw failure("a test secret may not hold quotes or backslashes");
  return "\"" + secret + "\"";
}

// Writes the swanctl.conf of the responder: a single IKEv1 connection in which the client proves
// the pre-shared key first (remote-1) and its XAuth login second (remote-2). The name "clients"
// must match between the connection's pools line and the pools section. The constructor expects
// exactly one connection to load, so adding another here means changing that check too.
std::string responderConnections(const CharonPeer::Credentials& c, const CharonPeer::Gateway& g) {
  return fmt::format(R"(connections {{
  gateway {{
    version = 1
    aggressive = {aggressive}
    local_addrs = {gateway}
    pools = clients
    proposals = {ike}
    local-1 {{
      auth = psk
    }}
    remote-1 {{
      auth = psk
    }}
    remote-2 {{
      auth = xauth
    }}
    children {{
      inside {{
        local_ts = {subnet}
        esp_proposals = {esp}
      }}
    }}
  }}
}}
pools {{
  clients {{
    addrs = {pool}
    dns = {dns}
  }}
}}
secrets {{
  ike-1 {{
    secret = {psk}
  }}
  xauth-1 {{
    id = {user}
    secret = {password}
  }}
}}
)",
                     fmt::arg("aggressive", g.aggressive ? "yes" : "no"), fmt::arg("ike", g.ikeProposals),
                     fmt::arg("esp", g.espProposals), fmt::arg("gateway", CharonPeer::gatewayAddress),
                     fmt::arg("subnet", joined(g.subnets)),
                     fmt::arg("pool", g.pool), fmt::arg("dns", CharonPeer::dnsServer), fmt::arg("psk", quotedSecret(c.preSharedKey)),
                     fmt::arg("user", c.xauthUser), fmt::arg("password", quotedSecret(c.xauthPassword)));
}

}  // namespace

std::string CharonPeer::unavailableReason() {
  return Lab::unavailableReason({charonPath, "/usr/sbin/swanctl",
                                 "/usr/lib/ipsec/plugins/libstrongswan-kernel-libipsec.so",
                                 "/usr/lib/ipsec/plugins/libstrongswan-xauth-generic.so", "/dev/net/tun"});
}

CharonPeer::CharonPeer() : CharonPeer(Credentials{}) {}

CharonPeer::CharonPeer(Credentials responder) : CharonPeer(std::move(responder), Gateway{}) {}

// The other constructors delegate here. The order matters: addresses and configuration files come
// first, then charon, then swanctl, which needs charon's VICI socket. If a step throws,
// CharonPeer's own destructor does not run; only the base and the members already built are
// destroyed.
CharonPeer::CharonPeer(Credentials responder, Gateway gateway)
    : PeerNetwork("198.51.100.1/24", std::string(gatewayAddress) + "/24"),
      credentials_(std::move(responder)),
      gateway_(std::move(gateway)) {
  // Puts one host address of each offered subnet on the server's loopback, so that there is
  // something inside the subnet to answer through the tunnel.
  for (const auto& subnet : gateway_.subnets) lab_.ip(*server_, {"addr", "add", firstAddress(subnet) + "/32", "dev", "lo"});

  auto responderFolder = (folder() / "responder").string();
  ::mkdir(responderFolder.c_str(), 0700);
  ::mkdir(initiatorRunFolder().c_str(), 0700);
  auto responderSocket = responderFolder + "/charon.vici";
  lab_.writeFile(responderFolder + "/strongswan.conf", responderConfiguration(responderSocket, gateway_));
  lab_.writeFile(responderFolder + "/swanctl.conf", responderConnections(credentials_, gateway_));
  // The lab:: prefix is needed because the member function of the same name hides the free
  // function inside this class.
  lab_.writeFile(initiatorConfiguration(), lab::initiatorConfiguration(initiatorSocket(), initiatorResolvConf()));

  responder_ =
      startCharon(*server_, responderFolder + "/strongswan.conf", responderFolder + "/charon.log", responderSocket);
  // startCharon() has returned, so the VICI socket already accepts and swanctl needs no retry.
  Result loaded = lab_.run(Program{.argv = {"swanctl", "--load-all", "--file", responderFolder + "/swanctl.conf",
                                            "--uri", "unix://" + responderSocket}});
  // Checks the printed count as well as the exit status, so a run that loaded no connection is not
  // taken for success.
  if (!loaded.ok() || loaded.output.find("successfully loaded 1 connections") == std::string::npos)
    throw failure("swanctl could not configure the responder: " + loaded.output);
}

void CharonPeer::startInitiator() {
  if (initiator_.pid() > 0) throw failure("the initiator runs already");
  // initiator_ is assigned only once startCharon() has returned, so a failed start leaves it
  // unchanged.
  initiator_ = startCharon(*client_, initiatorConfiguration(), initiatorRunFolder() + "/charon.log", initiatorSocket());
}

// charon's pid file path is compiled in: each charon gets a private /run, which also keeps the host's /run
// untouched.
Process CharonPeer::startCharon(const NetworkNamespace& where, const std::string& configuration, const std::string& log,
                                const std::string& socket) {
  // STRONGSWAN_CONF points each charon at its own configuration, which lets two of them run from
  // one installation.
  Process charon = lab_.start(where, Program{.argv = {charonPath},
                                             .environment = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "LC_ALL=C",
                                                             "STRONGSWAN_CONF=" + configuration},
                                             .log = log,
                                             .privateRun = true});
  // The wait also ends when charon exits, so a bad configuration is reported without sitting out
  // the 15 seconds. The second running() check then tells that exit from a socket that opened.
  if (!waitUntil([&] { return !charon.running() || socketAccepts(socket); }, 15s) || !charon.running())
    throw failure("charon in " + where.name() + " did not open its VICI socket: " + readFile(log));
  return charon;
}

std::string CharonPeer::initiatorLog() const { return readFile(initiatorRunFolder() + "/charon.log"); }
std::string CharonPeer::responderLog() const { return readFile(folder() / "responder" / "charon.log"); }

// Plays both ends from one thread, with one socket in each namespace: client sends, server
// receives and returns the bytes, client compares them. Each attempt waits up to a second per
// direction, so five failed attempts take at most about ten seconds. Throws if the server socket
// cannot be bound.
std::optional<std::string> CharonPeer::udpEcho() {
  int server = server_->socket(AF_INET, SOCK_DGRAM);
  // Left unbound, so the kernel picks the source address from the route in force at each send;
  // this is the address the server sees and the function returns.
  int client = client_->socket(AF_INET, SOCK_DGRAM);
  struct Closer {
    int a, b;
    ~Closer() {
      ::close(a);
      ::close(b);
    }
  } closer{server, client};

  sockaddr_in address{};
  address.sin_family = AF_INET;
  ::inet_pton(AF_INET, protectedAddress, &address.sin_addr);
  if (::bind(server, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) throw failure("bind failed");
  // The bind used port 0, so the kernel chose a free port. Reading the name back puts that port
  // into `address`, which the client sends to below.
  socklen_t length = sizeof address;
  ::getsockname(server, reinterpret_cast<sockaddr*>(&address), &length);

  auto waitReadable = [](int fd, int ms) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, ms) == 1;
  };
  // A few tries: the first datagram may meet the routes still being set.
  for (int attempt = 0; attempt < 5; ++attempt) {
    const char ping[] = "tovik";
    ::sendto(client, ping, sizeof ping, 0, reinterpret_cast<sockaddr*>(&address), sizeof address);
    if (!waitReadable(server, 1000)) continue;
    char buffer[64];
    sockaddr_in source{};
    socklen_t sourceLength = sizeof source;
    ssize_t n = ::recvfrom(server, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&source), &sourceLength);
    if (n <= 0) continue;
    ::sendto(server, buffer, std::size_t(n), 0, reinterpret_cast<sockaddr*>(&source), sourceLength);
    if (!waitReadable(client, 1000)) continue;
    char echo[64];
    if (::recv(client, echo, sizeof echo, 0) != n || std::memcmp(echo, buffer, std::size_t(n)) != 0) continue;
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &source.sin_addr, text, sizeof text);
    return std::string(text);
  }
  return std::nullopt;
}

bool CharonPeer::ping() { return ping(protectedAddress); }

// Builds the ICMP echo by hand and sends up to five, waiting about a second for each. Returns
// false on a failed send or when no matching reply comes.
bool CharonPeer::ping(const std::string& address) {
  int fd = client_->socket(AF_INET, SOCK_RAW, IPPROTO_ICMP);
  sockaddr_in target{};
  target.sin_family = AF_INET;
  ::inet_pton(AF_INET, address.c_str(), &target.sin_addr);
  // The identifier field has 16 bits, so only the low part of the process id is kept: 70000
  // becomes 4464, sent as bytes 0x11 0x70.
  const std::uint16_t id = static_cast<std::uint16_t>(::getpid());
  bool answered = false;
  for (std::uint16_t sequence = 1; sequence <= 5 && !answered; ++sequence) {
    // Echo request: type 8, code 0, checksum, identifier, sequence, payload.
    std::uint8_t packet[16] = {8,
                               0,
                               0,
                               0,
                               std::uint8_t(id >> 8),
                               std::uint8_t(id),
                               std::uint8_t(sequence >> 8),
                               std::uint8_t(sequence),
                               't',
                               'o',
                               'v',
                               'i',
                               'k',
                               0,
                               0,
                               0};
    // Internet checksum: add the big-endian 16-bit words with the checksum field still zero, fold
    // the carries back in, then invert. With identifier 0x1234 and sequence 1 the sum is 0x1700d,
    // which folds to 0x700e and gives the checksum 0x8ff1.
    std::uint32_t sum = 0;
    for (std::size_t i = 0; i < sizeof packet; i += 2) sum += std::uint32_t(packet[i] << 8 | packet[i + 1]);
    while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
    std::uint16_t checksum = static_cast<std::uint16_t>(~sum);
    packet[2] = std::uint8_t(checksum >> 8);
    packet[3] = std::uint8_t(checksum);
    // Without a route (no tunnel) the send fails at once.
    if (::sendto(fd, packet, sizeof packet, 0, reinterpret_cast<sockaddr*>(&target), sizeof target) < 0) break;
    auto deadline = Clock::now() + 1s;
    // Polls in short slices and keeps reading after a packet that does not match, since a raw ICMP
    // socket also receives other ICMP traffic of the namespace.
    while (!answered && Clock::now() < deadline) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 100) != 1) continue;
      std::uint8_t reply[256];
      ssize_t n = ::recv(fd, reply, sizeof reply, 0);
      if (n < 20) continue;
      // The low four bits of the first byte count 32-bit words: 0x45 means 5 words, or 20 bytes.
      // The next check makes sure the 8-byte ICMP header follows before it is read.
      std::size_t header = std::size_t(reply[0] & 0x0f) * 4;  // the raw socket hands over the IP header too
      if (std::size_t(n) < header + 8) continue;
      const std::uint8_t* icmp = reply + header;
      // Type 0 is an echo reply. Identifier and sequence must both match the packet just sent, so
      // a late reply to an earlier attempt does not count.
      answered =
          icmp[0] == 0 && icmp[4] == packet[4] && icmp[5] == packet[5] && icmp[6] == packet[6] && icmp[7] == packet[7];
    }
  }
  ::close(fd);
  return answered;
}

}  // namespace tovik::lab
