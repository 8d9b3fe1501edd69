// Building and removing a lab. Every change is announced to the guardian before it is made when its name is
// known in advance (a namespace), or right after the call that picks the name (mkdtemp); /etc/netns/<name>/
// is recorded only once this lab has created it, so that nothing of another's is ever removed.
#include "tests/lab/Lab.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <future>
#include <sstream>

#include "tests/lab/Guardian.hpp"
#include "tests/lab/Teardown.hpp"

namespace tovik::lab {

namespace fs = std::filesystem;

namespace {

// Counts the labs of this process. Together with the pid it gives each lab its own name prefix,
// and being atomic it does so even when several threads build labs at once.
std::atomic<int> labSerial{0};

// The role becomes part of the namespace's name, of paths below /run/netns and /etc/netns and of
// default link names, so only plain characters pass. Twelve is the limit because "to-" plus 12
// characters makes 15, the longest link name join() takes.
bool isRole(const std::string& role) {
  if (role.empty() || role.size() > 12) return false;
  for (char c : role)
    if (!std::islower(static_cast<unsigned char>(c)) && !std::isdigit(static_cast<unsigned char>(c))) return false;
  return true;
}

std::string commandLine(const std::vector<std::string>& argv) {
  std::string line;
  for (const auto& a : argv) line += (line.empty() ? "" : " ") + a;
  return line;
}

// /etc/netns may be made or removed by a parallel lab at any moment: make it when missing and retry the
// namespace's own folder when it vanished in between. Never removes /etc/netns.
bool makeEtcFolder(const std::string& folder) {
  // The first mkdir may succeed or find the folder there, and a parallel lab may still remove it
  // before the second. That shows as ENOENT, the one error worth another round.
  for (int attempt = 0; attempt < 50; ++attempt) {
    if (::mkdir("/etc/netns", 0755) != 0 && errno != EEXIST)
      throw LabError(std::string("cannot make /etc/netns: ") + std::strerror(errno));
    // True only when this very call made the folder. An existing one gives false, so the caller
    // neither records nor removes it.
    if (::mkdir(folder.c_str(), 0755) == 0) return true;
    if (errno == EEXIST) return false;
    if (errno != ENOENT) throw LabError("cannot make " + folder + ": " + std::strerror(errno));
  }
  throw LabError("/etc/netns keeps disappearing");
}

}  // namespace

// A file that is empty or cannot be opened inserts no characters, so both give an empty string and
// callers cannot tell them apart.
std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Only existence is tested (F_OK), so `needs` may name plugins and devices as well as programs.
// The first missing path is the one reported.
std::string Lab::unavailableReason(const std::vector<std::string>& needs) {
  if (::geteuid() != 0) return "network namespaces need root";
  std::vector<std::string> all = {"/usr/sbin/ip", guardianProgram()};
  all.insert(all.end(), needs.begin(), needs.end());
  for (const auto& path : all)
    if (::access(path.c_str(), F_OK) != 0) return path + " is missing";
  return {};
}

// The guardian comes first so that the folder has a keeper from the start. If a later step throws,
// ~Lab() does not run, but the guardian_ member still goes, which closes the link and has the
// guardian remove what was recorded.
Lab::Lab() {
  guardian_ = GuardianLink::start();
  std::string pattern = labFolderPattern;
  // mkdtemp writes the chosen name over the X's, hence the writable copy of the pattern.
  if (!::mkdtemp(pattern.data())) throw LabError(std::string("mkdtemp: ") + std::strerror(errno));
  folder_ = pattern;
  guardian_->record("path", folder_.string());
  ::chmod(folder_.c_str(), 0755);
  // With pid 4321, the second lab of the process has the prefix "tovik-4321-1", and its role
  // "client" becomes "tovik-4321-1-client".
  prefix_ = std::string(labNamespacePrefix) + std::to_string(::getpid()) + "-" + std::to_string(labSerial++);
}

Lab::~Lab() { tearDown(); }

// Works backwards through the namespaces and forgets an item only once its removal succeeded.
// Whatever fails here stays recorded, and the guardian tries it again when the link closes.
void Lab::tearDown() noexcept {
  for (auto it = namespaces_.rbegin(); it != namespaces_.rend(); ++it) {
    const auto& netns = **it;
    // Processes go before the name does: a running process would keep the namespace alive after
    // its name is deleted, and nothing could find it by name any more.
    killProcessesInNamespace(netns.name(), std::chrono::seconds(10));
    if (deleteNamespace(netns.name())) guardian_->forget("netns", netns.name());
    if (netns.ownEtcFolder_) {
      std::string etc = "/etc/netns/" + netns.name();
      if (removeLabPath(etc)) guardian_->forget("path", etc);
    }
  }
  // References handed out by addNamespace() end here.
  namespaces_.clear();
  if (!folder_.empty() && removeLabPath(folder_)) guardian_->forget("path", folder_.string());
  // Last, because every forget above needs the link. When nobody else holds it, this closes the
  // socket and waits for the guardian to finish.
  guardian_.reset();
}

pid_t Lab::guardianPid() const { return guardian_->pid(); }

NetworkNamespace& Lab::addNamespace(const std::string& role, const std::optional<std::string>& resolvConf) {
  if (!isRole(role)) throw LabError("a namespace role is 1 to 12 lower-case letters or digits, not \"" + role + "\"");
  std::string name = prefix_ + "-" + role;
  // Must come before the record. A second "client" would otherwise fail in `ip netns add`, and the
  // forget after that failure would drop the guardian's record of the first one.
  for (const auto& existing : namespaces_)
    if (existing->name() == name) throw LabError("the lab has a namespace " + role + " already");

  guardian_->record("netns", name);
  // run() and not mustRun(), so that the record can be withdrawn before the error is thrown.
  Result added = run(Program{.argv = {"ip", "netns", "add", name}});
  if (!added.ok()) {
    guardian_->forget("netns", name);
    throw LabError("ip netns add " + name + " failed: " + added.output);
  }
  // The constructor is private to Lab, which make_unique cannot reach. Each namespace has its own
  // allocation, so returned references stay valid while the vector grows. It is listed before the
  // next steps so that tearDown() removes it even if one of them throws.
  namespaces_.push_back(std::unique_ptr<NetworkNamespace>(new NetworkNamespace(name, role)));
  NetworkNamespace& netns = *namespaces_.back();
  ip(netns, {"link", "set", "lo", "up"});

  if (resolvConf) {
    std::string etc = "/etc/netns/" + name;
    if (!makeEtcFolder(etc)) throw LabError(etc + " exists already and is not this lab's");
    // Set as soon as the folder is ours, so that tearDown() removes it even when the record or the
    // write below throws.
    netns.ownEtcFolder_ = true;
    guardian_->record("path", etc);
    netns.resolvConf_ = etc + "/resolv.conf";
    writeFile(netns.resolvConf_, *resolvConf, 0644);
  }
  return netns;
}

VethPair Lab::join(NetworkNamespace& a, const std::string& addressA, NetworkNamespace& b, const std::string& addressB,
                   std::optional<VethPair> names) {
  // For the roles "client" and "server" the client's end is "to-server" and the server's is
  // "to-client".
  VethPair ends = names.value_or(VethPair{"to-" + b.role(), "to-" + a.role()});
  // Linux keeps a link name in 16 bytes including the closing null.
  for (const auto& end : {ends.nameA, ends.nameB})
    if (end.empty() || end.size() > 15) throw LabError("a link name is 1 to 15 characters, not \"" + end + "\"");
  // Both ends are made inside their namespaces: the host never sees them.
  mustRun(Program{.argv = {"ip", "link", "add", ends.nameA, "netns", a.name(), "type", "veth", "peer", "name",
                           ends.nameB, "netns", b.name()}});
  for (const auto& [netns, end, address] :
       {std::tuple{&a, ends.nameA, addressA}, std::tuple{&b, ends.nameB, addressB}}) {
    std::vector<std::string> add = {"addr", "add", address, "dev", end};
    // An IPv6 address is usable at once, without duplicate address detection.
    if (address.find(':') != std::string::npos) add.push_back("nodad");
    ip(*netns, add);
    ip(*netns, {"link", "set", end, "up"});
  }
  return ends;
}

// With -n, ip enters the namespace itself, so the program is started from the host's side.
void Lab::ip(const NetworkNamespace& where, const std::vector<std::string>& arguments) {
  std::vector<std::string> argv = {"ip", "-n", where.name()};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  mustRun(Program{.argv = argv});
}

Process Lab::start(const NetworkNamespace& where, const Program& program) {
  return spawnProcess(program, where.name(), guardian_);
}

Process Lab::start(const Program& program) { return spawnProcess(program, "", guardian_); }

// A program that fails is not an error here: the caller looks at the Result. mustRun() is the
// variant that throws.
Result Lab::run(const NetworkNamespace& where, Program program, Clock::duration timeout) {
  return runProcess(std::move(program), where.name(), guardian_, timeout);
}

Result Lab::run(Program program, Clock::duration timeout) {
  return runProcess(std::move(program), "", guardian_, timeout);
}

std::string Lab::mustRun(const NetworkNamespace& where, Program program) {
  // Taken first, because `program` is moved away by the run.
  std::string line = commandLine(program.argv) + " in " + where.name();
  Result result = run(where, std::move(program));
  if (!result.ok()) throw LabError(line + " failed (" + std::to_string(result.status) + "): " + result.output);
  return result.output;
}

std::string Lab::mustRun(Program program) {
  std::string line = commandLine(program.argv);
  Result result = run(std::move(program));
  if (!result.ok()) throw LabError(line + " failed (" + std::to_string(result.status) + "): " + result.output);
  return result.output;
}

void Lab::writeFile(const fs::path& path, const std::string& text, unsigned mode) const {
  // O_NOFOLLOW refuses a symbolic link as the last part of the path instead of writing through it.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode);
  if (fd < 0) throw LabError("cannot write " + path.string() + ": " + std::strerror(errno));
  // open() applies the umask to the mode and ignores the mode for an existing file, so it is set
  // explicitly.
  bool ok = ::fchmod(fd, mode) == 0;
  // write() may take only part of the text, so each round goes on from `done`.
  for (std::size_t done = 0; ok && done < text.size();) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    ok = n > 0;
    if (ok) done += std::size_t(n);
  }
  // The descriptor is closed even after a failed write, and an error that only close() reports
  // counts too.
  ok = ::close(fd) == 0 && ok;
  if (!ok) throw LabError("cannot write " + path.string());
}

// setns() moves only the calling thread, so the work gets a thread of its own and the caller stays
// in its namespace. The caller waits for the outcome, which lets a failed entry be thrown here. An
// exception that leaves `body` ends the process.
std::thread NetworkNamespace::thread(std::function<void()> body) const {
  int fd = ::open(("/run/netns/" + name_).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw LabError("cannot open the namespace " + name_ + ": " + std::strerror(errno));
  std::promise<bool> entered;
  auto result = entered.get_future();
  std::thread thread([fd, &entered, body = std::move(body)] {
    bool ok = ::setns(fd, CLONE_NEWNET) == 0;
    ::close(fd);
    entered.set_value(ok);
    if (ok) body();
  });
  if (!result.get()) {
    // Destroying a thread that is still joinable would end the process.
    thread.join();
    throw LabError("cannot enter the namespace " + name_);
  }
  return thread;
}

// A socket belongs to the namespace of the thread that makes it, so a short-lived thread is
// enough. errno is per thread and has to be copied inside it. The caller owns the descriptor and
// closes it.
int NetworkNamespace::socket(int domain, int type, int protocol) const {
  int fd = -1;
  int error = 0;
  thread([&] {
    fd = ::socket(domain, type | SOCK_CLOEXEC, protocol);
    error = errno;
  }).join();
  if (fd < 0) throw LabError("cannot make a socket in " + name_ + ": " + std::strerror(error));
  return fd;
}

bool NetworkNamespace::tcpAccepts(const std::string& address, int port) const {
  sockaddr_storage target{};
  socklen_t length = 0;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&target);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&target);
  if (::inet_pton(AF_INET, address.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(std::uint16_t(port));
    length = sizeof *v4;
  } else if (::inet_pton(AF_INET6, address.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(std::uint16_t(port));
    length = sizeof *v6;
  } else {
    throw LabError("not an IP address: " + address);
  }
  // Non-blocking, so that the poll below can limit the wait for an answer to one second.
  int fd = socket(target.ss_family, SOCK_STREAM | SOCK_NONBLOCK);
  bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&target), length) == 0;
  if (!connected && errno == EINPROGRESS) {
    pollfd p{fd, POLLOUT, 0};
    int error = 0;
    socklen_t size = sizeof error;
    // A refused connection also makes the socket writable, so SO_ERROR decides whether it was
    // established.
    connected = ::poll(&p, 1, 1000) == 1 && ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) == 0 && error == 0;
  }
  ::close(fd);
  return connected;
}

bool NetworkNamespace::listens(const std::string& protocol, int port) const {
  if (protocol != "udp" && protocol != "tcp") throw LabError("listens() knows udp and tcp, not " + protocol);
  bool found = false;
  // /proc/thread-self/net shows the namespace of the thread that reads it.
  thread([&] {
    // An IPv6 socket that accepts IPv4 as well is listed only in the "6" table, so both are read.
    // Once found is true, the inner loop no longer runs and cannot reset it.
    for (const std::string& table : {protocol, protocol + "6"}) {
      std::ifstream in("/proc/thread-self/net/" + table);
      std::string line;
      std::getline(in, line);  // the heading
      while (!found && std::getline(in, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state;
        fields >> slot >> local >> remote >> state;
        auto colon = local.rfind(':');
        if (colon == std::string::npos) continue;
        // The port is hexadecimal after the last colon: "0100007F:115B" is port 4443.
        bool bound = std::stoi(local.substr(colon + 1), nullptr, 16) == port;
        // UDP has no listening state, so being bound is enough there.
        found = bound && (protocol == "udp" || state == "0A");  // 0A: LISTEN
      }
    }
  }).join();
  return found;
}

}  // namespace tovik::lab
