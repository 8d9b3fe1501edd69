// Set-up and removal of the charon test network; see the header for its
// layout. Every program runs from an argument vector, never through a shell
// with our values in its text.
#include "tests/harness/CharonTestNetwork.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include <fmt/format.h>

// Builds a private client and server network out of two namespaces joined by a veth pair, runs one
// charon in each, and probes whether traffic gets from one to the other. The constructor picks
// unique names, starts a guardian process, then makes the namespaces and the configured responder;
// the initiator waits for startInitiator. The guardian comes first because it alone removes the
// namespaces and the folder, on the end of its input. Teardown therefore stops the charons, closes
// that pipe and waits for the guardian. Set-up steps report failure by throwing, with the output
// or log of the program concerned where there is one.
extern char** environ;

namespace tovik::harness {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* charonPath = "/usr/lib/ipsec/charon";
// A whole environment entry, name included, ready for an envp array. It serves the started
// programs; run() does its own lookup, as posix_spawn searches no PATH.
constexpr const char* toolPath = "PATH=/usr/bin:/bin:/usr/sbin:/sbin";

// Tells apart several networks of one process; the pid in the tag tells apart processes. Atomic,
// so that networks built on different threads still get different numbers.
std::atomic<int> networkCounter{0};

std::runtime_error failure(const std::string& what) { return std::runtime_error("charon test network: " + what); }

// A file that cannot be opened reads as empty text, so a failure message may include a log that
// does not exist yet.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

void writeFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  // A buffered write can fail as late as the flush, and the destructor would swallow that error.
  if (!out.flush()) throw failure("cannot write " + path);
}

// The pointers lead into `texts`, which must stay alive and unchanged until the program is
// started. The closing null marks the end of the array for exec.
std::vector<char*> cStrings(std::vector<std::string>& texts) {
  std::vector<char*> out;
  for (auto& t : texts) out.push_back(t.data());
  out.push_back(nullptr);
  return out;
}

// Runs a program found on the tool PATH and gives its exit status and its
// merged output.
std::pair<int, std::string> run(std::vector<std::string> argv) {
  int pipeEnds[2];
  // Close-on-exec keeps the original ends out of the started program; the copies made by dup2 on 1
  // and 2 do not carry the flag and stay open.
  if (::pipe2(pipeEnds, O_CLOEXEC) != 0) throw failure("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, pipeEnds[1], 1);
  posix_spawn_file_actions_adddup2(&actions, pipeEnds[1], 2);
  std::vector<std::string> env = {toolPath, "LC_ALL=C"};
  auto args = cStrings(argv);
  auto envp = cStrings(env);
  // The tools live in /usr/sbin or /sbin, independent of the caller's PATH.
  std::string program = argv[0].find('/') == std::string::npos ? "/usr/sbin/" + argv[0] : argv[0];
  // A bare name is tried in /usr/sbin, then in /usr/bin: "ip" becomes /usr/sbin/ip, or /usr/bin/ip
  // when the first is not executable.
  if (::access(program.c_str(), X_OK) != 0) program = "/usr/bin/" + argv[0];
  pid_t pid;
  int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipeEnds[1]);
  // posix_spawn returns its error number and need not set errno, hence strerror(spawned) below.
  if (spawned != 0) {
    ::close(pipeEnds[0]);
    throw failure("cannot run " + argv[0] + ": " + std::strerror(spawned));
  }
  std::string output;
  char buffer[4096];
  ssize_t n;
  // Read to the end before waiting: a child with more output than the pipe holds would block in
  // its write and never exit. The end comes only once every write end is closed, which is why ours
  // was closed above.
  while ((n = ::read(pipeEnds[0], buffer, sizeof buffer)) > 0 || (n < 0 && errno == EINTR))
    if (n > 0) output.append(buffer, std::size_t(n));
  ::close(pipeEnds[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // Death by a signal is given as 128 plus its number, as shells do: SIGKILL, 9, gives 137.
  return {WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status), output};
}

// For steps that set-up cannot go on without. The command line is put together first, because argv
// is moved into run() and is gone when the message is needed.
void mustRun(std::vector<std::string> argv) {
  std::string line;
  for (const auto& a : argv) line += a + " ";
  auto [status, output] = run(std::move(argv));
  if (status != 0) throw failure(line + "failed (" + std::to_string(status) + "): " + output);
}

bool socketAccepts(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The copy stops one byte short of the array, so the zeroed address always keeps a terminating
  // null.
  std::memcpy(address.sun_path, path.c_str(), std::min(path.size(), sizeof address.sun_path - 1));
  // The socket file can exist before anyone listens on it; only a successful connect shows that
  // charon takes requests.
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return ok;
}

// Ends a child: SIGTERM, up to five seconds to exit, then SIGKILL to its
// process group; always reaped.
void stopChild(pid_t pid) {
  ::kill(pid, SIGTERM);
  auto deadline = Clock::now() + 5s;
  while (Clock::now() < deadline) {
    int status;
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    // ECHILD means there is no such child left to wait for, so there is nothing more to end.
    if (r == pid || (r < 0 && errno == ECHILD)) return;
    std::this_thread::sleep_for(20ms);
  }
  ::kill(-pid, SIGKILL);
  ::kill(pid, SIGKILL);
  // SIGKILL cannot be caught or ignored, so this wait has no deadline. The kill by pid also
  // reaches a child that has not become the leader of its own group yet.
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
}

// A thread that enters a network namespace before it runs `body`; throws
// when the namespace cannot be entered, and `body` then never runs.
std::thread threadIn(const std::string& netns, std::function<void()> body) {
  // Opened on the calling thread, so that a missing namespace throws before any thread exists. The
  // new thread closes the descriptor.
  int nsfd = ::open(("/run/netns/" + netns).c_str(), O_RDONLY | O_CLOEXEC);
  if (nsfd < 0) throw failure("cannot open the namespace " + netns);
  // The thread borrows this promise from our stack. Once it has called set_value this function may
  // return, so the thread must not touch `entered` after that.
  std::promise<bool> entered;
  auto result = entered.get_future();
  std::thread thread([nsfd, &entered, body = std::move(body)] {
    // setns moves only the calling thread, so the rest of the test process stays in its own
    // network namespace.
    bool ok = ::setns(nsfd, CLONE_NEWNET) == 0;
    ::close(nsfd);
    entered.set_value(ok);
    if (ok) body();
  });
  if (!result.get()) {
    thread.join();
    throw failure("cannot enter the namespace " + netns);
  }
  // The caller has to join or detach it: destroying a std::thread that is still joinable
  // terminates the process.
  return thread;
}

// A socket keeps the namespace it was created in.
int socketIn(const std::string& netns, int type) {
  int fd = -1;
  // Descriptors belong to the whole process, so the socket outlives the thread that made it. The
  // join also makes the write to `fd` visible here.
  threadIn(netns, [&] { fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0); }).join();
  if (fd < 0) throw failure("cannot make a socket in " + netns);
  return fd;
}

// strongswan.conf of either side: the plugins both need plus the side's own
// plugin, its own settings and its plugins' settings.
std::string charonConfiguration(const std::string& socket, const std::string& plugin, const std::string& settings,
                                const std::string& pluginSettings) {
  // Doubled braces come out as single ones. `settings` and `pluginSettings` land at the start of a
  // line, so they must bring their own indentation and final newline; empty ones leave no trace.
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

std::string responderConfiguration(const std::string& socket) { return charonConfiguration(socket, "attr", "", ""); }

// Test-only: kernel-libipsec, and retransmits short enough that a refused
// exchange ends within seconds.
std::string initiatorConfiguration(const std::string& socket, const std::string& resolvConf) {
  // strongSwan multiplies the wait by the base after each try: 1.0, 1.2 and 1.44 seconds, so it
  // gives up after about 3.6 seconds.
  return charonConfiguration(socket, "resolve",
                             "  retransmit_tries = 2\n"
                             "  retransmit_timeout = 1.0\n"
                             "  retransmit_base = 1.2\n",
                             fmt::format("    resolve {{\n      file = {}\n    }}\n", resolvConf));
}

// The secret goes between double quotes in swanctl.conf, so characters that would end or alter the
// quoted text are refused, not escaped.
std::string quotedSecret(const std::string& secret) {
  for (char c : secret)
    if (c == '"' || c == '\\' || c == '\n') throw failure("a test secret may not hold quotes or backslashes");
  return "\"" + secret + "\"";
}

std::string responderConnections(const CharonTestNetwork::Credentials& c) {
  return fmt::format(R"(connections {{
  gateway {{
    version = 1
    aggressive = no
    local_addrs = {gateway}
    pools = clients
    proposals = aes256-sha256-modp2048, aes128-sha1-modp2048, default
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
        esp_proposals = aes256-sha256, aes128-sha1, default
      }}
    }}
  }}
}}
pools {{
  clients {{
    addrs = 10.99.1.0/28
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
                     fmt::arg("gateway", CharonTestNetwork::gatewayAddress),
                     fmt::arg("subnet", CharonTestNetwork::protectedSubnet),
                     fmt::arg("dns", CharonTestNetwork::dnsServer), fmt::arg("psk", quotedSecret(c.preSharedKey)),
                     fmt::arg("user", c.xauthUser), fmt::arg("password", quotedSecret(c.xauthPassword)));
}

// The guardian waits for the end of its input, which comes when the test
// process closes the pipe or dies, then kills what runs in the namespaces
// and removes them and the folder. Our names arrive as arguments, never in
// the script's text.
constexpr const char* guardianScript = R"(read -r _
for ns in "$1" "$2"; do
  pids=$(ip netns pids "$ns" 2>/dev/null)
  [ -n "$pids" ] && kill -KILL $pids 2>/dev/null
done
for ns in "$1" "$2"; do
  for i in 1 2 3 4 5 6 7 8 9 10; do
    ip netns del "$ns" 2>/dev/null || true
    [ -e "/run/netns/$ns" ] || break
    sleep 0.1
  done
done
rm -rf -- "$3"
)";

}  // namespace

// Gives the first reason why the network cannot be built here, or an empty string when none is
// found. The constructor does not ask, so a test should do so first and skip itself.
std::string CharonTestNetwork::unavailableReason() {
  if (::geteuid() != 0) return "network namespaces need root";
  for (const char* path :
       {charonPath, "/usr/sbin/swanctl", "/usr/sbin/ip", "/usr/lib/ipsec/plugins/libstrongswan-kernel-libipsec.so",
        "/usr/lib/ipsec/plugins/libstrongswan-xauth-generic.so", "/dev/net/tun"}) {
    if (::access(path, F_OK) != 0) return std::string(path) + " is missing";
  }
  return {};
}

CharonTestNetwork::CharonTestNetwork() : CharonTestNetwork(Credentials{}) {}

CharonTestNetwork::CharonTestNetwork(Credentials responder) : credentials_(std::move(responder)) {
  // Process 4242 gets the tag "4242-0" for its first network, hence the namespace "tovik-c-4242-0"
  // and the link "tvkc4242-0".
  auto tag = std::to_string(::getpid()) + "-" + std::to_string(networkCounter++);
  clientNamespace_ = "tovik-c-" + tag;
  serverNamespace_ = "tovik-s-" + tag;
  clientLink_ = "tvkc" + tag;
  serverLink_ = "tvks" + tag;
  // Linux interface names hold at most 15 characters. The prefix takes 4, so a seven-digit pid and
  // the dash leave three digits for the counter. The server's prefix is as long, so one check
  // covers both, and nothing has been created yet when it throws.
  if (clientLink_.size() > 15) throw failure("interface name too long: " + clientLink_);
  char folder[] = "/tmp/tovik-charon-XXXXXX";
  if (!::mkdtemp(folder)) throw failure("mkdtemp failed");
  folder_ = folder;
  try {
    startGuardian();
    setUp();
  } catch (...) {
    // The destructor does not run for an object whose constructor threw, so what was already made
    // has to be taken down here.
    tearDown();
    throw;
  }
}

CharonTestNetwork::~CharonTestNetwork() { tearDown(); }

void CharonTestNetwork::startGuardian() {
  int pipeEnds[2];
  // Without a guardian nobody else would remove the folder, so both failure paths do. It is still
  // empty, so rmdir is enough.
  if (::pipe2(pipeEnds, O_CLOEXEC) != 0) {
    ::rmdir(folder_.c_str());
    throw failure("pipe failed");
  }
  // After `sh -c` and the script, the next argument becomes $0; the namespaces are thus $1 and $2,
  // and the folder $3.
  std::vector<std::string> argv = {"/bin/sh",        "-c",   guardianScript, "tovik-charon-guardian", clientNamespace_,
                                   serverNamespace_, folder_};
  std::vector<std::string> env = {toolPath, "LC_ALL=C"};
  auto args = cStrings(argv);
  auto envp = cStrings(env);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Only the read end reaches the guardian. A write end left open in it would keep its own input
  // from ever ending; close-on-exec takes care of that.
  posix_spawn_file_actions_adddup2(&actions, pipeEnds[0], 0);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  // Its own session, so that a runner killing the test's process group
  // does not take the guardian with it.
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
  pid_t pid;
  int spawned = posix_spawn(&pid, "/bin/sh", &actions, &attributes, args.data(), envp.data());
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipeEnds[0]);
  if (spawned != 0) {
    ::close(pipeEnds[1]);
    ::rmdir(folder_.c_str());
    throw failure("cannot start the guardian");
  }
  guardian_ = pid;
  guardianPipe_ = pipeEnds[1];
}

void CharonTestNetwork::setUp() {
  const auto& c = clientNamespace_;
  const auto& s = serverNamespace_;
  mustRun({"ip", "netns", "add", c});
  mustRun({"ip", "netns", "add", s});
  // Both ends are made directly inside the namespaces.
  mustRun({"ip", "link", "add", clientLink_, "netns", c, "type", "veth", "peer", "name", serverLink_, "netns", s});
  mustRun({"ip", "-n", c, "addr", "add", "198.51.100.1/24", "dev", clientLink_});
  mustRun({"ip", "-n", s, "addr", "add", std::string(gatewayAddress) + "/24", "dev", serverLink_});
  // On the server's loopback, and set-up gives the client no route to it, so the client needs the
  // tunnel to reach it.
  mustRun({"ip", "-n", s, "addr", "add", std::string(protectedAddress) + "/32", "dev", "lo"});
  // New links, and the loopback of a new namespace, start out down.
  for (const auto& [ns, link] : {std::pair{c, clientLink_}, std::pair{s, serverLink_}}) {
    mustRun({"ip", "-n", ns, "link", "set", "lo", "up"});
    mustRun({"ip", "-n", ns, "link", "set", link, "up"});
  }

  auto responderFolder = folder_ + "/responder";
  ::mkdir(responderFolder.c_str(), 0700);
  ::mkdir(initiatorRunFolder().c_str(), 0700);
  auto responderSocket = responderFolder + "/charon.vici";
  writeFile(responderFolder + "/strongswan.conf", responderConfiguration(responderSocket));
  writeFile(responderFolder + "/swanctl.conf", responderConnections(credentials_));
  // Inside the class the plain name means the member that gives the file's path; the qualified one
  // is the function above that gives its text.
  writeFile(initiatorConfiguration(), harness::initiatorConfiguration(initiatorSocket(), initiatorResolvConf()));

  // Returns once the VICI socket accepts, so swanctl can connect at once. Stored before the load,
  // so that teardown stops this charon if loading fails.
  responder_ = startCharon(s, responderFolder + "/strongswan.conf", responderFolder + "/charon.log", responderSocket);
  // swanctl stays in the caller's network namespace: a Unix socket with a path is found through
  // the file system, and the folder lies outside the /run that charon has to itself.
  auto [status, output] =
      run({"swanctl", "--load-all", "--file", responderFolder + "/swanctl.conf", "--uri", "unix://" + responderSocket});
  if (status != 0 || output.find("successfully loaded 1 connections") == std::string::npos)
    throw failure("swanctl could not configure the responder: " + output);
}

void CharonTestNetwork::startInitiator() {
  // Only tearDown clears `initiator_`, so a network starts its initiator once, even if that charon
  // has since ended.
  if (initiator_) throw failure("the initiator runs already");
  initiator_ =
      startCharon(clientNamespace_, initiatorConfiguration(), initiatorRunFolder() + "/charon.log", initiatorSocket());
}

pid_t CharonTestNetwork::startCharon(const std::string& netns, const std::string& configuration, const std::string& log,
                                     const std::string& socket) {
  std::vector<std::string> argv = {charonPath};
  std::vector<std::string> env = {toolPath, "LC_ALL=C", "STRONGSWAN_CONF=" + configuration};
  // Built before the fork: in the child of a process with several threads, an allocation could
  // wait forever on a lock that another thread held.
  auto args = cStrings(argv);
  auto envp = cStrings(env);
  // Opened before the child mounts over /run, where the namespace files are.
  int nsfd = ::open(("/run/netns/" + netns).c_str(), O_RDONLY | O_CLOEXEC);
  int logfd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  int nullfd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (nsfd < 0 || logfd < 0 || nullfd < 0) throw failure("cannot open the files for charon in " + netns);

  // Between fork and exec only system calls: charon's pid file path is
  // compiled in, so each charon gets a private /run in a mount namespace
  // of its own, which also keeps the host's /run untouched.
  pid_t pid = ::fork();
  if (pid == 0) {
    // A signal mask survives exec. Were SIGTERM blocked in the calling thread, charon would not
    // see the one stopChild sends.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    ::setpgid(0, 0);
    if (::setns(nsfd, CLONE_NEWNET) != 0) _exit(120);
    if (::unshare(CLONE_NEWNS) != 0) _exit(121);
    // Mounts are often shared with the host, and a new mount namespace keeps that link. Without
    // this step the tmpfs below could appear over the host's /run.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) _exit(122);
    if (::mount("tmpfs", "/run", "tmpfs", MS_NOSUID | MS_NODEV | MS_NOEXEC, "mode=0755") != 0) _exit(123);
    ::dup2(nullfd, 0);
    ::dup2(logfd, 1);
    ::dup2(logfd, 2);
    ::close_range(3, ~0U, 0);
    ::execve(charonPath, args.data(), envp.data());
    // Not exit(), which would run the test process's exit handlers and flush its copied output
    // buffers a second time.
    _exit(127);
  }
  ::close(nsfd);
  ::close(logfd);
  ::close(nullfd);
  if (pid < 0) throw failure("fork failed");

  auto deadline = Clock::now() + 15s;
  while (Clock::now() < deadline) {
    int status;
    // Checked before the socket, so that a charon that died is reported at once and not after 15
    // seconds. The number is the raw wait status: exit code 120 from a failed setns shows as
    // 30720, 127 from a failed exec as 32512.
    if (::waitpid(pid, &status, WNOHANG) == pid)
      throw failure("charon in " + netns + " ended with status " + std::to_string(status) + ": " + readFile(log));
    if (socketAccepts(socket)) return pid;
    std::this_thread::sleep_for(20ms);
  }
  // The pid is not in any member yet, so tearDown could not stop this child.
  stopChild(pid);
  throw failure("charon in " + netns + " did not open its VICI socket: " + readFile(log));
}

std::thread CharonTestNetwork::threadInClientNamespace(std::function<void()> body) const {
  return threadIn(clientNamespace_, std::move(body));
}

std::string CharonTestNetwork::initiatorLog() const { return readFile(initiatorRunFolder() + "/charon.log"); }
std::string CharonTestNetwork::responderLog() const { return readFile(folder_ + "/responder/charon.log"); }

// Sends a datagram from the client namespace to the protected address and back. Gives the source
// address the server saw, or nothing after five tries, which take up to about ten seconds.
std::optional<std::string> CharonTestNetwork::udpEcho() {
  int server = socketIn(serverNamespace_, SOCK_DGRAM);
  int client = socketIn(clientNamespace_, SOCK_DGRAM);
  struct Closer {
    int a, b;
    ~Closer() {
      ::close(a);
      ::close(b);
    }
  } closer{server, client};

  // The port stays 0, so bind picks a free one; getsockname then puts it into `address`, which the
  // client sends to.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  ::inet_pton(AF_INET, protectedAddress, &address.sin_addr);
  if (::bind(server, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) throw failure("bind failed");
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
    // The length is compared first, so memcmp looks only at bytes that were received.
    if (::recv(client, echo, sizeof echo, 0) != n || std::memcmp(echo, buffer, std::size_t(n)) != 0) continue;
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &source.sin_addr, text, sizeof text);
    return std::string(text);
  }
  return std::nullopt;
}

bool CharonTestNetwork::ping() {
  int fd = -1;
  threadIn(clientNamespace_, [&] { fd = ::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP); }).join();
  if (fd < 0) throw failure("cannot make a raw socket");
  sockaddr_in target{};
  target.sin_family = AF_INET;
  ::inet_pton(AF_INET, protectedAddress, &target.sin_addr);
  // The field has 16 bits, so a larger pid is cut: 70000 becomes 4464.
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
    // The Internet checksum: add the 16-bit words with the checksum field still zero, fold the
    // carries back in, and invert. With id 0x1000 and sequence 1 the sum is 0x16dd9, folded
    // 0x6dda, inverted 0x9225, sent as 0x92 0x25.
    std::uint32_t sum = 0;
    for (std::size_t i = 0; i < sizeof packet; i += 2) sum += std::uint32_t(packet[i] << 8 | packet[i + 1]);
    while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
    std::uint16_t checksum = static_cast<std::uint16_t>(~sum);
    packet[2] = std::uint8_t(checksum >> 8);
    packet[3] = std::uint8_t(checksum);
    // Without a route (no tunnel) the send fails at once.
    if (::sendto(fd, packet, sizeof packet, 0, reinterpret_cast<sockaddr*>(&target), sizeof target) < 0) break;
    auto deadline = Clock::now() + 1s;
    // A raw ICMP socket gets other ICMP traffic of the namespace as well, so packets that do not
    // match are passed over until the second is up.
    while (!answered && Clock::now() < deadline) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 100) != 1) continue;
      std::uint8_t reply[256];
      ssize_t n = ::recv(fd, reply, sizeof reply, 0);
      if (n < 20) continue;
      // The low four bits count 32-bit words: 5 means a header of 20 bytes, more when there are
      // options.
      std::size_t header = std::size_t(reply[0] & 0x0f) * 4;  // the raw socket hands over the IP header too
      // The comparison below reads icmp[0] to icmp[7], so all eight bytes of the ICMP header must
      // have arrived.
      if (std::size_t(n) < header + 8) continue;
      const std::uint8_t* icmp = reply + header;
      // Type 0 is an echo reply. Identifier and sequence must be those just sent, so a late answer
      // to an earlier request does not count.
      answered =
          icmp[0] == 0 && icmp[4] == packet[4] && icmp[5] == packet[5] && icmp[6] == packet[6] && icmp[7] == packet[7];
    }
  }
  ::close(fd);
  return answered;
}

// Each member is reset once dealt with, so a second call does nothing, and a call after a failed
// set-up handles only what was started.
void CharonTestNetwork::tearDown() noexcept {
  if (initiator_) stopChild(*initiator_);
  if (responder_) stopChild(*responder_);
  initiator_.reset();
  responder_.reset();
  if (guardianPipe_ >= 0) {
    ::close(guardianPipe_);
    guardianPipe_ = -1;
  }
  if (guardian_ > 0) {
    // Waiting here means the guardian has finished its removal when this returns. Its script tries
    // each namespace up to ten times, 0.1 seconds apart, so stubborn ones can add about two
    // seconds.
    while (::waitpid(guardian_, nullptr, 0) < 0 && errno == EINTR) {
    }
    guardian_ = -1;
  }
}

}  // namespace tovik::harness
