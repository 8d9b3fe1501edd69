/*
 * Lays out a private bundle and root folder, runs the test helper on them inside a network
 * namespace, and speaks to it over its Unix socket in length-prefixed frames. Construction touches
 * files alone; start() launches the process and normally probes the socket until a hello is
 * answered. A Client owns one connection with its own decoder and event queue, so replies and
 * pushed events may interleave on it. callAs() uses no Client: a forked child changes user, makes
 * one request and pipes the raw reply back for the parent to decode.
 */
#include "tests/support/HelperLab.hpp"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "helper-protocol/HelperReplies.hpp"

namespace tovik::testing {

namespace fs = std::filesystem;

namespace {

const fs::path kBuild = TOVIK_BINARY_DIR;

fs::path program() { return kBuild / "test-programs/tovik-test-helper"; }

// What the helper stages, with Info.json: the bundle's own layout.
constexpr const char* kBundleFiles[] = {"libexec/tovik-oc-bridge", "libexec/tovik-ovpn-dns", "engines/charon",
                                        "engines/openvpn",         "engines/vpnc-script",    "share/strongswan.conf"};

// send() may take only part of the bytes, hence the loop. MSG_NOSIGNAL makes a peer that has hung
// up show as an error, thrown as LabError, where SIGPIPE would end the test process.
void writeAll(int fd, const std::string& bytes) {
  for (std::size_t done = 0; done < bytes.size();) {
    ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw lab::LabError(std::string("cannot write to the helper: ") + std::strerror(errno));
    done += static_cast<std::size_t>(n);
  }
}

// The caller owns the descriptor; -1 means no connection. callAs() also runs this in its forked
// child, so it must neither allocate nor throw. The zeroed address and the copy of at most size -
// 1 bytes keep the path terminated.
int connectTo(const fs::path& socket) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, socket.c_str(), sizeof address.sun_path - 1);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

std::string HelperLab::unavailableReason() {
  if (auto reason = lab::Lab::unavailableReason({program().string()}); !reason.empty()) return reason;
  // These are the files the constructor copies; an absent one would make copy_file throw there.
  for (const char* file : kBundleFiles)
    if (::access((kBuild / file).c_str(), R_OK) != 0) return (kBuild / file).string() + " is missing";
  if (::access((kBuild / "share/Info.json").c_str(), R_OK) != 0) return "the build has no share/Info.json";
  return {};
}

HelperLab::HelperLab(lab::Lab& lab, const lab::NetworkNamespace& where, Options options)
    : lab_(lab), where_(where), options_(std::move(options)) {
  // Keeps several helpers in one lab apart: the first gets helper-1-bundle and helper-1-root, the
  // second helper-2-bundle and helper-2-root.
  static int serial = 0;
  const std::string name = "helper-" + std::to_string(++serial);
  bundle_ = lab_.folder() / (name + "-bundle");
  root_ = lab_.folder() / (name + "-root");
  for (const auto& folder : {bundle_ / "libexec", bundle_ / "engines", bundle_ / "share", root_}) {
    fs::create_directories(folder);
    // Set explicitly because the umask narrows what create_directories makes: under 077 the
    // folders would be 0700, closed to other users.
    fs::permissions(folder, fs::perms(0755));
  }
  // Made only as a parent of the folders above, so the loop has not set its mode.
  fs::permissions(bundle_, fs::perms(0755));
  // Copies, never links: a test may spoil one.
  for (const char* file : kBundleFiles) fs::copy_file(kBuild / file, bundle_ / file);

  Json info = TovikJSON::parse(lab::readFile(kBuild / "share/Info.json"));
  // The order matters: editInfo runs after the client group is set and can override it, and the
  // label is read last so that paths() follows an edited one.
  info["TovikHelperClientGroup"] = options_.clientGroup;
  if (options_.editInfo) options_.editInfo(info);
  label_ = info.contains("TovikHelperLabel") && info["TovikHelperLabel"].is_string()
               ? info["TovikHelperLabel"].get<std::string>()
               : std::string(kDefaultHelperLabel);
  writeInfo(info);
}

// Does not update label_, so paths() keeps the label found at construction even if `info` names
// another.
void HelperLab::writeInfo(const Json& info) const {
  const fs::path path = bundle_ / "share/Info.json";
  std::ofstream(path, std::ios::trunc) << info.dump(2) << "\n";
  ::chmod(path.c_str(), 0644);
}

void HelperLab::start(bool waitUntilServing) {
  lab::Program helper;
  helper.argv = {program().string(),
                 "--test-root",
                 root_.string(),
                 "--test-bundle",
                 bundle_.string(),
                 "--test-idle-check-ms",
                 std::to_string(options_.idleCheck.count())};
  helper.log = root_ / "helper.log";
  for (const auto& variable : options_.environment) helper.environment.push_back(variable);
  // Its /run is root()/run, so that what openvpn's DNS hook writes to the
  // fixed /run/tovikvpn-openvpn lands in paths().openvpnRunFolder().
  helper.privateRun = true;
  helper.runFolder = root_ / "run";
  fs::create_directories(helper.runFolder);
  process_ = lab_.start(where_, helper);
  if (!waitUntilServing) return;
  // A bare connection is not enough, since the kernel accepts it into the backlog before the
  // helper handles it; only an answered hello counts.
  const bool serving = lab::waitUntil(
      [&] {
        // A helper that has already ended stops the wait at once; the running() check after the
        // wait turns that into the error with its log.
        if (!process_.running()) return true;
        int fd = connectTo(paths().helperSocket());
        if (fd < 0) return false;
        ::close(fd);
        try {
          connect().call("hello", {}, std::chrono::seconds(5));
          return true;
        } catch (const lab::LabError&) {
          // A refused, dropped or late hello is just another failed try, repeated after 50 ms
          // until the 30 seconds are over.
          return false;
        }
      },
      std::chrono::seconds(30), std::chrono::milliseconds(50));
  if (!serving || !process_.running()) throw lab::LabError("the helper did not start serving; its log:\n" + log());
}

HelperLab::Usage HelperLab::usageOf(pid_t pid) {
  Usage usage;
  const fs::path process = "/proc/" + std::to_string(pid);
  auto field = [](const std::string& status, const std::string& name) {
    // The newline and colon pin the whole name: without the newline, voluntary_ctxt_switches would
    // also match inside nonvoluntary_ctxt_switches. For "\nVmRSS:   5120 kB" the offset is 5 + 2 =
    // 7, just past the colon, and strtol skips the blanks and stops at the unit, giving 5120. An
    // absent field counts as 0.
    auto at = status.find("\n" + name + ":");
    return at == std::string::npos ? 0L : std::strtol(status.c_str() + at + name.size() + 2, nullptr, 10);
  };
  usage.residentKB = field(lab::readFile(process / "status"), "VmRSS");
  // The added newline lets a field on the very first line match too.
  const std::string rollup = "\n" + lab::readFile(process / "smaps_rollup");
  usage.proportionalKB = field(rollup, "Pss");
  usage.privateKB = field(rollup, "Private_Clean") + field(rollup, "Private_Dirty");
  std::error_code ec;
  // With `ec`, a task folder that cannot be opened gives no iterations instead of an exception.
  // The loop is needed because the process's own status file counts the switches of its main
  // thread alone.
  for (const auto& task : fs::directory_iterator(process / "task", ec)) {
    const std::string status = lab::readFile(task.path() / "status");
    usage.contextSwitches += field(status, "voluntary_ctxt_switches") + field(status, "nonvoluntary_ctxt_switches");
  }
  return usage;
}

std::string HelperLab::log() const { return lab::readFile(root_ / "helper.log"); }

// The child reports through its exit status: 0 answered, 1 no complete reply, 2 no connection, 3
// the user could not be changed. The path and frame are built before the fork because the child
// must not allocate.
HelperLab::CallAs HelperLab::callAs(uid_t uid, gid_t gid, std::string_view op) const {
  const fs::path socket = paths().helperSocket();
  const std::string frame = encodeLinkFrame(LinkRequest{1, std::string(op), ""});
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) throw lab::LabError("pipe failed");
  const pid_t child = ::fork();
  if (child < 0) throw lab::LabError("fork failed");
  if (child == 0) {
    // Only system calls from here on: the test process has threads. The
    // reply frame's bytes go to the pipe as they come.
    ::close(out[0]);
    // Groups go first and the uid last: once setuid has given up root, the other two calls would
    // be refused.
    if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0) ::_exit(3);
    int fd = connectTo(socket);
    if (fd < 0) ::_exit(2);
    // A helper that hangs up at once must not end the child with SIGPIPE.
    if (::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(frame.size())) ::_exit(1);
    unsigned char buffer[65536];
    std::size_t got = 0;
    for (;;) {
      pollfd p{fd, POLLIN, 0};
      // Thirty seconds of silence exits with 1 as well, so the outcome hungUp covers a helper that
      // stays connected without answering.
      if (::poll(&p, 1, 30000) != 1) ::_exit(1);
      ssize_t n = ::read(fd, buffer + got, sizeof buffer - got);
      if (n <= 0) ::_exit(1);
      got += static_cast<std::size_t>(n);
      if (got >= 4) {
        // The first four bytes are the big-endian length of what follows: 00 00 01 02 means 258,
        // so the frame is complete at 262 bytes.
        const std::size_t length = (std::size_t{buffer[0]} << 24) | (std::size_t{buffer[1]} << 16) |
                                   (std::size_t{buffer[2]} << 8) | std::size_t{buffer[3]};
        if (got >= 4 + length || got == sizeof buffer) break;
      }
    }
    ::_exit(::write(out[1], buffer, got) == static_cast<ssize_t>(got) ? 0 : 1);
  }
  ::close(out[1]);
  std::string bytes;
  char buffer[65536];
  // The end of file comes only once every write end is closed, the parent's own included. Draining
  // the pipe before waitpid matters: a child blocked on a full pipe would never exit.
  for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(out[0]);
  int status = 0;
  if (::waitpid(child, &status, 0) != child || !WIFEXITED(status)) throw lab::LabError("the client child failed");
  if (WEXITSTATUS(status) == 3) throw lab::LabError("the client child could not become uid " + std::to_string(uid));
  if (WEXITSTATUS(status) == 2) return {CallAs::Outcome::cannotConnect, {}};
  if (WEXITSTATUS(status) != 0) return {CallAs::Outcome::hungUp, {}};
  LinkFrameDecoder decoder;
  decoder.feed(bytes);
  auto reply = decoder.next();
  if (!reply || !std::holds_alternative<LinkReply>(*reply)) throw lab::LabError("the helper sent no reply frame");
  return {CallAs::Outcome::answered, std::get<LinkReply>(*reply).payload};
}

HelperLab::Client::Client(const fs::path& socket) : fd_(connectTo(socket)) {
  if (fd_ < 0) throw lab::LabError("cannot connect to " + socket.string() + ": " + std::strerror(errno));
}

HelperLab::Client::~Client() {
  if (fd_ >= 0) ::close(fd_);
}

// The source is left with -1, so just one destructor closes the descriptor. Partly decoded bytes
// and waiting events move along with it.
HelperLab::Client::Client(Client&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      lastID_(other.lastID_),
      decoder_(std::move(other.decoder_)),
      events_(std::move(other.events_)) {}

std::uint64_t HelperLab::Client::send(std::string_view op, const std::string& payload) {
  // Ids start at 1 and rise by one per request on this connection; call() finds its reply by them.
  const std::uint64_t id = ++lastID_;
  writeAll(fd_, encodeLinkFrame(LinkRequest{id, std::string(op), payload}));
  return id;
}

std::optional<LinkFrame> HelperLab::Client::readFrame(lab::Clock::time_point deadline) {
  for (;;) {
    // One read can bring several frames, so those already buffered go out first, even when the
    // deadline has passed.
    if (auto frame = decoder_.next()) return frame;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - lab::Clock::now()).count();
    pollfd p{fd_, POLLIN, 0};
    // The check on `left` comes first because poll takes a negative timeout as no limit.
    if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) != 1) return std::nullopt;
    char buffer[65536];
    ssize_t n = ::read(fd_, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw lab::LabError("the helper closed the connection");
    decoder_.feed(std::string_view(buffer, static_cast<std::size_t>(n)));
  }
}

std::string HelperLab::Client::call(std::string_view op, const std::string& payload, lab::Clock::duration timeout) {
  const std::uint64_t id = send(op, payload);
  // One deadline spans all the reads, so a steady flow of events cannot prolong the wait.
  const auto deadline = lab::Clock::now() + timeout;
  for (;;) {
    auto frame = readFrame(deadline);
    if (!frame) throw lab::LabError("no reply to " + std::string(op) + " in time");
    if (auto* event = std::get_if<LinkEvent>(&*frame)) events_.push_back(std::move(event->payload));
    // Replies with another id are dropped: after send() used id 1, a call() with id 2 reads past
    // reply 1, which cannot be fetched later.
    if (auto* reply = std::get_if<LinkReply>(&*frame); reply && reply->id == id) return std::move(reply->payload);
  }
}

// Events that call() set aside come first, oldest first, without touching the socket. Replies read
// while waiting here are discarded.
std::optional<std::string> HelperLab::Client::nextEvent(lab::Clock::duration timeout) {
  const auto deadline = lab::Clock::now() + timeout;
  while (events_.empty()) {
    auto frame = readFrame(deadline);
    if (!frame) return std::nullopt;
    if (auto* event = std::get_if<LinkEvent>(&*frame)) events_.push_back(std::move(event->payload));
  }
  std::string event = std::move(events_.front());
  events_.erase(events_.begin());
  return event;
}

bool HelperLab::Client::closedByHelper(lab::Clock::duration timeout) {
  try {
    // Frames that arrive during the wait are thrown away, events included, so nextEvent() will not
    // see them. The end of the connection shows as readFrame()'s LabError.
    while (readFrame(lab::Clock::now() + timeout)) {
    }
    return false;
  } catch (const lab::LabError&) {
    return true;
  }
}

}  // namespace tovik::testing
