// The OpenVPN supervisor with stand-ins for openvpn: the run folder and the
// management socket, the listener's peer check, the channel's lines, a whole
// scripted run over the real socket, the configuration on standard input,
// and the conformance suite of every TunnelProcess.
#include "TovikVPNHelper/openvpn/OpenVPNSupervisor.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>

#include <fcntl.h>

#include <atomic>
#include <fstream>
#include <future>

#include "TovikVPNHelper/openvpn/ManagementChannel.hpp"
#include "TovikVPNHelper/process/BridgeRunner.hpp"
#include "TovikVPNHelper/openvpn/tests/OpenVPNTestSupport.hpp"
#include "TovikVPNHelper/process/tests/TunnelProcessConformance.hpp"
#include "core/openvpn/OpenVPNConfig.hpp"
#include "tests/lab/Process.hpp"
#include "tests/support/TempDir.hpp"

namespace tovik::testing {
namespace {

namespace fs = std::filesystem;
using Code = ConnectionError::Code;
using ::testing::HasSubstr;
using ::testing::Not;

const std::string kFingerprint =
    "46:69:AF:A6:76:1F:6E:7A:11:B6:86:4D:FA:0A:23:5D:5D:CB:0D:E6:14:3D:FA:7F:71:D1:4C:5B:7F:ED:06:3F";

// The smallest start the tests need. The extra lines go in front of "client", so each has to end
// with its own line feed or it would run into the next directive.
OpenVPNStart startWith(const std::string& extraLines = "") {
  OpenVPNStart start;
  start.config = extraLines + "client\nremote 10.0.0.1 1194\npeer-fingerprint " + kFingerprint + "\nauth-user-pass\n";
  start.username = "alice";
  start.password = SecretString("secret");
  start.reconnect = true;
  return start;
}

void writeFile(const fs::path& path, const std::string& text, fs::perms perms = fs::perms::owner_read |
                                                                                 fs::perms::owner_write) {
  // The stream is a temporary and closes at the end of this statement, so the text is written out
  // before the mode changes.
  std::ofstream(path, std::ios::binary) << text;
  fs::permissions(path, perms);
}

// Connects to a Unix socket from a child process (running as `uid` when it
// is not 0), says so on the returned descriptor, and waits until the
// connection is closed: it exits with 0 then. The child's pid and the
// descriptor.
std::pair<pid_t, UniqueFD> connectFromChild(const fs::path& path, uid_t uid = 0) {
  int notify[2];
  // Close-on-exec keeps the pipe out of any program started meanwhile; a copy of the write end
  // held there would keep the read below from seeing the end of the pipe.
  if (::pipe2(notify, O_CLOEXEC) != 0) return {-1, UniqueFD()};
  pid_t pid = ::fork();
  // The child of a process with several threads has just this one, and a lock held by another
  // stays locked, so it keeps to plain system calls and leaves with _exit, which runs no
  // destructors of the test.
  if (pid == 0) {
    // The user changes before the connection is made, because the kernel records the peer's
    // identity at connect.
    if (uid != 0 && ::setuid(uid) != 0) ::_exit(3);
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.string().size());
    // connect succeeds as soon as the connection is in the listener's queue, so a child can be
    // connected before anything accepts it.
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) ::_exit(2);
    (void)!::write(notify[1], "c", 1);
    // Nothing is sent to the child, so this read blocks until the other side closes. A result of 0
    // is that close; data or an error gives exit code 1.
    char byte;
    ::_exit(::read(fd, &byte, 1) == 0 ? 0 : 1);
  }
  ::close(notify[1]);
  UniqueFD connected(notify[0]);
  char byte;
  // A child that failed closes its end of the pipe as it exits, and the read returns 0 instead of
  // hanging. That works because the parent closed its own write end first. The pid is returned
  // even then, so the child can be reaped.
  if (::read(connected.get(), &byte, 1) != 1) return {pid, UniqueFD()};
  return {pid, std::move(connected)};
}

// Waits for the child and gives its exit code, or 128 plus the signal as a shell does: SIGKILL, 9,
// is 137.
int reap(pid_t pid) {
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

TEST(RunFolderTest, IsMadeRootOnlyAndClearedOfAnEarlierRun) {
  TempDir dir("tovik-ovpn-folder");
  const fs::path folder = dir.path() / "tovikvpn-openvpn";
  OpenVPNSupervisor::prepareRunDirectory(folder);
  EXPECT_EQ(fs::status(folder).permissions(), fs::perms::owner_all);

  // Opens the folder to everyone, so that the second call has to tighten an existing folder and
  // not just create one with the right mode.
  fs::permissions(folder, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
  for (const char* name : {"management.sock", "dns.json", "dns.json.tmp", "other"}) writeFile(folder / name, "x");
  OpenVPNSupervisor::prepareRunDirectory(folder);
  EXPECT_EQ(fs::status(folder).permissions(), fs::perms::owner_all);
  for (const char* name : {"management.sock", "dns.json", "dns.json.tmp"}) EXPECT_FALSE(fs::exists(folder / name));
  // Files of an earlier run go by name; the folder is not emptied, so what the supervisor does not
  // know stays.
  EXPECT_TRUE(fs::exists(folder / "other"));
}

TEST(RunFolderTest, RefusesALinkAFileAndAFolderOfAnotherUser) {
  TempDir dir("tovik-ovpn-folder");
  const fs::path real = dir.path() / "real", link = dir.path() / "link", file = dir.path() / "file";
  fs::create_directory(real);
  fs::create_directory_symlink(real, link);
  writeFile(file, "");
  // The link leads to a folder that would itself be taken, so the check has to look at the link
  // and not at its target.
  for (const auto& path : {link, file}) {
    try {
      OpenVPNSupervisor::prepareRunDirectory(path);
      ADD_FAILURE() << path << " was taken";
    } catch (const OpenVPNSupervisor::SetupError& error) {
      EXPECT_EQ(error, OpenVPNSupervisor::SetupError::unsafeRunDirectory(path));
      EXPECT_EQ(std::string(error.what()), path.string() + " is not a directory of the helper's own");
    }
  }
  // This comes after the checks that need no root, so they run for every user.
  if (::geteuid() != 0) GTEST_SKIP() << "handing a folder to another user needs root";
  // The folder is still a real directory; its owner is the one thing that changed.
  ASSERT_EQ(::chown(real.c_str(), 65534, 65534), 0);
  EXPECT_THROW(OpenVPNSupervisor::prepareRunDirectory(real), OpenVPNSupervisor::SetupError);
}

TEST(ManagementSocketTest, ListensWhereAStaleSocketWasAndRefusesAPathTooLong) {
  TempDir dir("tovik-ovpn-socket");
  const fs::path socketPath = dir.path() / "management.sock";
  { UniqueFD stale = OpenVPNSupervisor::listenManagementSocket(socketPath); }
  // Closing a Unix socket does not remove its file, which is what a helper that ended abruptly
  // leaves behind.
  ASSERT_TRUE(fs::exists(socketPath));
  EXPECT_THROW(OpenVPNSupervisor::listenManagementSocket(socketPath), OpenVPNSupervisor::SetupError)
      << "bind fails on a socket file left behind";
  // Clearing the folder is what makes the path free again, so it has to come before listening.
  OpenVPNSupervisor::prepareRunDirectory(dir.path());
  EXPECT_TRUE(OpenVPNSupervisor::listenManagementSocket(socketPath));

  // With the separator this is one byte over 108, the size of the address's path field on Linux: a
  // folder of 30 characters gets 78 more, 109 in all.
  const fs::path longPath = dir.path() / std::string(108 - dir.path().string().size(), 'x');
  ASSERT_GE(longPath.string().size(), 108u);
  try {
    OpenVPNSupervisor::listenManagementSocket(longPath);
    ADD_FAILURE() << "a path without room for its NUL was bound";
  } catch (const OpenVPNSupervisor::SetupError& error) {
    EXPECT_EQ(std::string(error.what()), "cannot listen on " + longPath.string() + ": File name too long");
  }
}

// Gives each test a context that runs on its own, a strand and a socket path. The listener and the
// channel are made, used and dropped on the strand; the test's thread reaches them through
// asio::post and waits for the result.
class ManagementConnectionTest : public ::testing::Test {
 protected:
  ManagementConnectionTest() : strand_(asio::make_strand(context_.executor())) {}

  RunningContext context_;
  SupervisedProcess::Strand strand_;
  TempDir dir_{"tovik-ovpn-management"};
  fs::path socketPath_ = dir_.path() / "management.sock";
};

// Passwords travel over the socket: a process that connects first is not
// taken unless it is the one the helper spawned.
TEST_F(ManagementConnectionTest, OnlyTheSpawnedProcessIsTaken) {
  if (::geteuid() != 0) GTEST_SKIP() << "the peer must run as root";
  UniqueFD listening = OpenVPNSupervisor::listenManagementSocket(socketPath_);
  // The rogue connects first, so it is first in the queue. Both children run as root, which leaves
  // the pid as the one difference between them.
  auto [rogue, rogueConnected] = connectFromChild(socketPath_);
  ASSERT_TRUE(rogueConnected) << "the rogue could not connect";
  auto [spawned, spawnedConnected] = connectFromChild(socketPath_);
  ASSERT_TRUE(spawnedConnected);

  std::promise<ManagementListener::Socket> accepted;
  std::shared_ptr<ManagementListener> listener;
  // The pid is copied into the lambda, since a structured binding cannot be captured portably.
  asio::post(strand_, [&, expected = spawned] {
    listener = std::make_shared<ManagementListener>(
        strand_, std::move(listening), socketPath_, expected,
        [&](ManagementListener::Socket socket) { accepted.set_value(std::move(socket)); });
    listener->start();
  });
  // Exit code 0 means the child saw the connection close without a byte being sent to it.
  EXPECT_EQ(reap(rogue), 0) << "the rogue's connection was closed";
  auto future = accepted.get_future();
  // Bounded, so a listener that gives up after refusing the rogue fails the test and does not hang
  // it.
  ASSERT_EQ(future.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  auto socket = future.get();
  EXPECT_FALSE(fs::exists(socketPath_)) << "the socket file goes once the connection is taken";
  std::error_code ignored;
  // The spawned child waits for this close; without it the reap below would block.
  socket.close(ignored);
  EXPECT_EQ(reap(spawned), 0);
  // The listener is dropped on its strand, and the test waits for that because the callback refers
  // to locals of this function.
  std::promise<void> dropped;
  asio::post(strand_, [&] {
    listener.reset();
    dropped.set_value();
  });
  dropped.get_future().wait();
}

// The spawned process's pid alone is not enough: openvpn runs as root, and a
// process of that pid that no longer does is not taken.
TEST_F(ManagementConnectionTest, TheSpawnedProcessIsRefusedUnlessItRunsAsRoot) {
  if (::geteuid() != 0) GTEST_SKIP() << "changing to another user needs root";
  // The other user needs to pass through the folder and, in the mode set below, to write to the
  // socket file. Without both, connect would fail and the peer check would not be reached.
  fs::permissions(dir_.path(), fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  UniqueFD listening = OpenVPNSupervisor::listenManagementSocket(socketPath_);
  fs::permissions(socketPath_, fs::perms::all);
  auto [child, connected] = connectFromChild(socketPath_, 65534);
  ASSERT_TRUE(connected) << "the child could not connect";

  // Atomic, because the callback runs on the context's side while the test reads it here.
  std::atomic<bool> accepted{false};
  std::shared_ptr<ManagementListener> listener;
  asio::post(strand_, [&, expected = child] {
    listener = std::make_shared<ManagementListener>(strand_, std::move(listening), socketPath_, expected,
                                                    [&](ManagementListener::Socket socket) {
                                                      // Set before the close: the child exits once the
                                                      // socket closes, so after the reap the flag already
                                                      // holds the answer.
                                                      accepted = true;
                                                      std::error_code ignored;
                                                      socket.close(ignored);
                                                    });
    listener->start();
  });
  EXPECT_EQ(reap(child), 0) << "the connection was closed";
  EXPECT_FALSE(accepted) << "a peer of another user was taken";
  std::promise<void> dropped;
  asio::post(strand_, [&] {
    // No connection was taken, so the listener is still waiting and has to be closed before it is
    // dropped.
    listener->close();
    listener.reset();
    dropped.set_value();
  });
  dropped.get_future().wait();
}

TEST_F(ManagementConnectionTest, LinesArriveWholeOnceAndInOrder) {
  // A connected pair takes the place of the listener. The channel owns the first end once it is
  // made, and the test keeps the second as openvpn's side.
  int ends[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
  UniqueFD peer(ends[1]);
  std::mutex lock;
  std::vector<std::string> lines;
  std::shared_ptr<ManagementChannel> channel;
  asio::post(strand_, [&, fd = ends[0]] {
    channel = std::make_shared<ManagementChannel>(ManagementChannel::Socket(strand_, asio::local::stream_protocol(), fd),
                                                  [&](std::string line) {
                                                    // Lines arrive on the context's side, so every look
                                                    // at the vector takes the same lock.
                                                    std::lock_guard guard(lock);
                                                    lines.push_back(std::move(line));
                                                  });
    channel->start();
  });
  auto sendRaw = [&](std::string_view bytes) {
    ASSERT_EQ(::send(peer.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
  };
  sendRaw(">STATE:1,CONN");
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // a second read, not a readiness wait
  // Completes the word that the first send cut in two, and ends that line with a carriage return,
  // which is not part of the line. The byte 0xff is no UTF-8 and arrives as U+FFFD, the three
  // bytes ef bf bd.
  sendRaw("ECTED,SUCCESS\r\n>HOLD:Waiting for hold release:0\n\xff bad\n");
  // A line one byte over the limit is dropped whole, not cut, and reading resumes after its line
  // feed: "after" proves that the channel found the next line.
  sendRaw(std::string(ManagementChannel::maximumLineLength + 1, 'x') + "\nafter\n");
  const std::vector<std::string> expected = {">STATE:1,CONNECTED,SUCCESS", ">HOLD:Waiting for hold release:0",
                                             "\xef\xbf\xbd bad", "after"};
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    {
      std::lock_guard guard(lock);
      // Stops at the expected count and not at equality, so wrong lines end the wait too and the
      // comparison below shows them.
      if (lines.size() >= expected.size()) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  {
    std::lock_guard guard(lock);
    EXPECT_EQ(lines, expected);
  }

  // Written in order; after the peer went, a write raises no SIGPIPE.
  asio::post(strand_, [&] {
    channel->send("hold \"release\"\n");
    channel->send("state \"on\"\n");
  });
  const std::string commands = "hold \"release\"\nstate \"on\"\n";
  std::string got;
  // A stream may hand over both commands in one read or in several, so the bytes are gathered
  // until all are there.
  while (got.size() < commands.size()) {
    char buffer[64];
    ssize_t n = ::read(peer.get(), buffer, sizeof buffer);
    // An end of stream or an error would otherwise keep this loop going for good.
    ASSERT_GT(n, 0);
    got.append(buffer, static_cast<std::size_t>(n));
  }
  EXPECT_EQ(got, commands);
  peer.reset();
  std::promise<void> done;
  asio::post(strand_, [&] {
    // The peer is gone, so this write fails. A SIGPIPE would end the whole test program, which
    // makes reaching the next line the check.
    channel->send(std::string(1 << 20, 'y'));
    channel->close();
    // Sending after close is allowed and does nothing; the caller need not know that the channel
    // has closed.
    channel->send("dropped\n");
    channel.reset();
    done.set_value();
  });
  done.get_future().wait();
}

// openvpn played by tests/fake-openvpn.py from a scenario, spawned by the
// supervisor with its real command line in a run folder of a temporary root.
class SupervisorTest : public ::testing::Test {
 protected:
  // Makes the parent alone: the run folder inside it is for the supervisor to create on start.
  SupervisorTest() { fs::create_directories(dir_.path() / "run"); }
  // The supervisor uses the context, the recorder and the folder, so it goes before any of them.
  ~SupervisorTest() override { supervisor_.reset(); }

  fs::path runFolder() const { return dir_.path() / "run" / "tovikvpn-openvpn"; }
  fs::path scenarioPath() const { return dir_.path() / "scenario"; }

  // An executable that runs the fake with `steps`.
  std::string fake(const std::vector<std::string>& steps) {
    std::string text;
    for (const auto& step : steps) text += step + "\n";
    writeFile(scenarioPath(), text);
    fs::path wrapper = dir_.path() / "openvpn";
    // exec keeps the pid: the fake then is the very process the supervisor spawned, which the
    // listener's check asks for. A shell waiting in between would make it a stranger. "$@" passes
    // on openvpn's real command line.
    writeFile(wrapper,
              "#!/bin/sh\nexec /usr/bin/python3 " + std::string(TOVIK_SOURCE_DIR) +
                  "/TovikVPNHelper/openvpn/tests/fake-openvpn.py " + scenarioPath().string() + " \"$@\"\n",
              fs::perms::owner_all);
    return wrapper.string();
  }

  void make(const std::string& executable, OpenVPNStart start = startWith()) {
    // Short waits, so that a test of a timeout takes about a second or two. managementWait still
    // has to leave Python time to start and connect.
    OpenVPNSupervisor::Timings timings;
    timings.managementWait = std::chrono::milliseconds(1500);
    timings.killAfter = std::chrono::milliseconds(500);
    timings.lastWait = std::chrono::milliseconds(500);
    supervisor_ = std::make_unique<OpenVPNSupervisor>(context_.executor(), executable, "/bin/true", std::move(start),
                                                      "0.4.0", LogLevel::info, runFolder(), recorder_.handler(),
                                                      timings);
  }

  // The commands the fake read from the management socket, one per line and in order. It is read
  // after the run has ended, when the file is complete.
  std::vector<std::string> received() const {
    std::vector<std::string> lines;
    std::ifstream in(scenarioPath().string() + ".received");
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  bool waitFor(const std::function<bool(const std::vector<SupervisorOutput>&)>& done) {
    return waitForOutputs(recorder_, done, std::chrono::seconds(15));
  }
  // The first challenge of the run, or nothing while none has been asked; later ones are not
  // looked at.
  static std::optional<TunnelChallenge> challengeOf(const std::vector<SupervisorOutput>& outputs) {
    auto challenges = challengesOf(outputs);
    if (challenges.empty()) return std::nullopt;
    return challenges.front();
  }

  TempDir dir_{"tovik-ovpn-supervisor"};
  RunningContext context_;
  OutputRecorder recorder_;
  std::unique_ptr<OpenVPNSupervisor> supervisor_;
};

TEST_F(SupervisorTest, AWholeRunOverTheManagementSocketEndsInTheStop) {
  // The scenario takes turns: each "expect" holds the fake until the supervisor's command has
  // come, so the prompts follow one another as in a real sign-in.
  make(fake({"stdin " + (dir_.path() / "config").string(), "connect",
             "send >INFO:OpenVPN Management Interface Version 5 -- type 'help' for more info",
             "send >HOLD:Waiting for hold release:0", "expect hold", "send >PASSWORD:Need 'Auth' username/password",
             "expect password", "log 1798343899.722881 28000003 MANAGEMENT: >STATE:1798343899,WAIT,,,,,,",
             "send >STATE:1798343899,WAIT,,,,,,", "send >STATE:1798343899,AUTH,,,,,,",
             "send >PASSWORD:Need 'Private Key' password", "expect password",
             "send >STATE:1798343899,ASSIGN_IP,,10.8.0.2,,,,", "send >STATE:1798343899,ADD_ROUTES,,,,,,",
             "send >UPDOWN:UP", "send >UPDOWN:ENV,dev=tun0", "send >UPDOWN:ENV,ifconfig_local=10.8.0.2",
             "send >UPDOWN:ENV,ifconfig_netmask=255.255.255.0", "send >UPDOWN:ENV,END",
             "send >STATE:1798343899,CONNECTED,SUCCESS,10.8.0.2,10.77.0.1,1194,,", "wait"}));
  supervisor_->start();
  ASSERT_TRUE(supervisor_->pid());
  ASSERT_TRUE(waitFor([](const auto& outputs) { return challengeOf(outputs).has_value(); }));
  auto challenge = *challengeOf(recorder_.outputs());
  // The account prompt was answered from the start data, so the first question that reaches the
  // user is the one for the key, which the start data does not cover.
  EXPECT_EQ(challenge, (TunnelChallenge{"question-1", TunnelChallenge::Kind::keyPassword, std::nullopt, false}));
  // An answer has to carry the id of the open question. Another id is refused and leaves the
  // question open, and the right id works once.
  EXPECT_FALSE(supervisor_->answer("question-2", SecretString("x")));
  EXPECT_TRUE(supervisor_->answer("question-1", SecretString("keypass")));
  EXPECT_FALSE(supervisor_->answer("question-1", SecretString("keypass")));
  ASSERT_TRUE(waitFor([](const auto& outputs) {
    auto stages = stagesOf(outputs);
    return !stages.empty() && stages.back() == ConnectionStage::connected;
  }));
  using S = ConnectionStage;
  // The first stage comes from the start itself, the other five from the states WAIT, AUTH,
  // ASSIGN_IP, ADD_ROUTES and CONNECTED, in that order.
  EXPECT_EQ(stagesOf(recorder_.outputs()),
            (std::vector<S>{S::resolve, S::tls, S::auth, S::tunnel, S::routesDNS, S::connected}));

  Completions stops;
  supervisor_->stop(stops.next());
  ASSERT_TRUE(recorder_.waitForExited(std::chrono::seconds(10)));
  EXPECT_TRUE(stops.waitFor(1, std::chrono::seconds(10)));
  auto outputs = recorder_.outputs();
  // SIGTERM is 15, so this is 143: openvpn was ended by the signal and did not need the kill that
  // comes after killAfter.
  EXPECT_EQ(std::get<SupervisorOutput::Exited>(outputs.back().value).status, 128 + SIGTERM);
  EXPECT_TRUE(errorsOf(outputs).empty()) << "a stop ends with the exit alone";
  // Version and state go out on connecting, before the hold is released, so that no state of the
  // connection is missed. The refused answers to the key question left no trace here.
  EXPECT_EQ(received(), (std::vector<std::string>{"version \"5\"", "state \"on\"", "hold \"release\"",
                                                   "username \"Auth\" \"alice\"", "password \"Auth\" \"secret\"",
                                                   "password \"Private Key\" \"keypass\""}));
  EXPECT_FALSE(fs::exists(runFolder() / "management.sock"));
  bool logged = false;
  for (const auto& log : logsOf(outputs)) logged |= log.message == "MANAGEMENT: >STATE:1798343899,WAIT,,,,,,";
  EXPECT_TRUE(logged) << "openvpn's log reaches the service without its prefix";
}

// dns.json is the hook's: a regular file of the helper's own user, written
// as root in the root-only run folder. Anything else there is not read, and
// a named pipe in its place does not hold the supervisor.
TEST_F(SupervisorTest, DNSComesOnlyFromTheHooksOwnFile) {
  if (::geteuid() != 0) GTEST_SKIP() << "handing a file to another user needs root";
  const std::string dns = runFolder().string() + "/dns.json";
  const std::string text = R"({"v":1,"dev":"tun0","search_domains":[],"servers":[)"
                           R"({"addresses":[{"address":"10.8.0.53"}],"resolve_domains":[]}]})";
  const fs::path elsewhere = dir_.path() / "elsewhere.json";
  writeFile(elsewhere, text);
  // The step puts something at the path of dns.json; read says whether its servers should show up
  // in the tunnel.
  struct Case {
    const char* name;
    std::string step;
    bool read;
  };
  // The number after the path is the owner the fake gives the file. The second case and the link
  // carry the same valid text as the first, so just the owner or the kind of file can decide.
  const Case cases[] = {
      {"the hook's file", "file " + dns + " 0 " + text, true},
      {"another user's file", "file " + dns + " 65534 " + text, false},
      {"a named pipe", "fifo " + dns, false},
      {"a symbolic link", "link " + dns + " " + elsewhere.string(), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A recorder for each case, declared before the supervisor so that it outlives it; outputs of
    // one case would otherwise count in the next.
    OutputRecorder recorder;
    // The file is in place before the environment ends, since that is when the tunnel's data is
    // complete.
    auto openvpn = fake({"connect", "send >HOLD:Waiting for hold release:0", "expect hold",
                         "send >PASSWORD:Need 'Auth' username/password", "expect password", c.step,
                         "send >UPDOWN:UP", "send >UPDOWN:ENV,dev=tun0", "send >UPDOWN:ENV,ifconfig_local=10.8.0.2",
                         "send >UPDOWN:ENV,END", "send >STATE:1798343899,CONNECTED,SUCCESS,10.8.0.2,10.77.0.1,1194,,",
                         "wait"});
    OpenVPNSupervisor supervisor(context_.executor(), openvpn, "/bin/true", startWith(), "0.4.0", LogLevel::info,
                                 runFolder(), recorder.handler());
    supervisor.start();
    // Does not end the test on failure, so that the pipe is released and the supervisor stopped in
    // that case too.
    EXPECT_TRUE(waitForOutputs(
        recorder, [](const auto& outputs) { return timesReached(outputs, ConnectionStage::connected) == 1; },
        std::chrono::seconds(5)));
    // A reader stuck in opening the pipe goes on once a writer comes.
    if (UniqueFD writer(::open(dns.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)); writer) writer.reset();
    Completions stops;
    supervisor.stop(stops.next());
    ASSERT_TRUE(recorder.waitForExited(std::chrono::seconds(15)));
    // The stop's completion comes after `exited`, and calls into `stops`.
    ASSERT_TRUE(stops.waitFor(1, std::chrono::seconds(15)));
    auto tunnels = tunnelsOf(recorder.outputs());
    // The tunnel is reported in every case: a file that is not taken costs the DNS settings and
    // not the connection.
    ASSERT_EQ(tunnels.size(), 1u);
    EXPECT_EQ(tunnels[0].dns.has_value(), c.read);
  }
}

// The configuration the helper was sent is checked again with the import
// rules: a directive that runs a program never reaches openvpn, whichever
// client sent it.
TEST_F(SupervisorTest, AScriptDirectiveSentByAClientNeverReachesOpenVPN) {
  const fs::path received = dir_.path() / "config";
  // The fake stores what it got on standard input and exits, which is enough here: nothing needs
  // the management socket.
  make(fake({"stdin " + received.string(), "exit 1"}),
       startWith("up /bin/evil\nroute-up \"/bin/sh -c id\"\ntls-verify /bin/evil\nplugin /lib/evil.so\n"));
  supervisor_->start();
  ASSERT_TRUE(recorder_.waitForExited(std::chrono::seconds(10)));
  std::string config = readAll(received);
  // Shows that the configuration did arrive; on an empty file the checks below would all pass.
  EXPECT_THAT(config, HasSubstr("remote 10.0.0.1 1194"));
  for (const char* word : {"/bin/evil", "route-up", "plugin", "/bin/sh"}) EXPECT_THAT(config, Not(HasSubstr(word)));
}

TEST_F(SupervisorTest, ALargeConfigurationReachesOpenVPNWhole) {
  std::string routes;
  // Makes distinct routes until the text is over 200 KiB, more than a Linux pipe holds by default,
  // so it cannot be written in one go and has to continue as the child reads. Number 300 gives
  // 10.1.44.0.
  for (int i = 0; routes.size() < 200 * 1024; ++i)
    routes += "route 10." + std::to_string(i / 256 % 256) + "." + std::to_string(i % 256) + ".0 255.255.255.0\n";
  const fs::path received = dir_.path() / "config";
  auto start = startWith(routes);
  // Passes a copy, so the configuration is still here for the comparison below.
  make(fake({"stdin " + received.string(), "exit 1"}), start);
  supervisor_->start();
  ASSERT_TRUE(recorder_.waitForExited(std::chrono::seconds(20)));
  auto parsed = OpenVPNConfig::parse(start.config);
  // The supervisor sends its own rendering of the parsed configuration and not the client's text,
  // so that is what has to match, here with no secrets to put in.
  EXPECT_EQ(readAll(received), parsed.textWith({}));
  EXPECT_GT(readAll(received).size(), 200u * 1024);
}

TEST_F(SupervisorTest, OpenVPNThatNeverConnectsFailsAndIsEnded) {
  // The fake stays alive without connecting, so the end of managementWait is what fails the run.
  make(fake({"wait"}));
  supervisor_->start();
  ASSERT_TRUE(recorder_.waitForExited(std::chrono::seconds(15)));
  auto outputs = recorder_.outputs();
  EXPECT_EQ(errorsOf(outputs), (std::vector<BridgeError>{{ConnectionStage::resolve, Code::internal,
                                                          "OpenVPN did not connect to its management socket"}}));
  // The supervisor itself ends the process after reporting the error, and the exit is still the
  // last output.
  EXPECT_EQ(std::get<SupervisorOutput::Exited>(outputs.back().value).status, 128 + SIGTERM);
  EXPECT_FALSE(fs::exists(runFolder() / "management.sock"));
}

TEST_F(SupervisorTest, OpenVPNThatEndsBeforeConnectingIsNoManagementFailure) {
  // The exit comes well before managementWait is over. The reason is then the failure found in the
  // log, and the timeout's internal error must not be added to it.
  make(fake({"log 1798344117.192063 4000021 RESOLVE: Cannot resolve host address: nosuch.invalid:1194 "
             "(Temporary failure in name resolution)",
             "exit 1"}));
  supervisor_->start();
  ASSERT_TRUE(recorder_.waitForExited(std::chrono::seconds(10)));
  auto outputs = recorder_.outputs();
  EXPECT_EQ(errorsOf(outputs),
            (std::vector<BridgeError>{{ConnectionStage::resolve, Code::resolveFailed,
                                       "RESOLVE: Cannot resolve host address: nosuch.invalid:1194 (Temporary "
                                       "failure in name resolution)"}}));
  EXPECT_EQ(std::get<SupervisorOutput::Exited>(outputs.back().value).status, 1);
  EXPECT_EQ(stagesOf(outputs).front(), ConnectionStage::resolve) << "the first output is the first stage";
  // The file may go a little after the exit is reported, so this polls and does not look just
  // once.
  EXPECT_TRUE(lab::waitUntil([&] { return !fs::exists(runFolder() / "management.sock"); }, std::chrono::seconds(5)));
}

TEST_F(SupervisorTest, AFailedStartThrowsAndReportsNothing) {
  // A tap device is refused while the configuration is parsed, so the error is the parser's and no
  // process is started.
  make(fake({"exit 0"}), startWith("dev tap\n"));
  EXPECT_THROW(supervisor_->start(), OpenVPNConfig::Problem);

  make("/nonexistent/openvpn");
  try {
    supervisor_->start();
    ADD_FAILURE() << "a missing executable started";
  } catch (const BridgeRunner::RunError& error) {
    EXPECT_EQ(error.kind(), BridgeRunner::RunError::Kind::spawnFailed);
  }
  // The socket is opened before the process is spawned, so a failed spawn has to take its file
  // away again.
  EXPECT_FALSE(fs::exists(runFolder() / "management.sock"));

  fs::remove_all(runFolder());
  // A link in the place of the run folder is refused as in the folder's own test, here through the
  // whole start.
  fs::create_directory_symlink(dir_.path(), runFolder());
  make(fake({"exit 0"}));
  EXPECT_THROW(supervisor_->start(), OpenVPNSupervisor::SetupError);
  // With the supervisor gone no late output can follow, so the check below holds for all three
  // starts: a caller learns of the failure from the exception alone.
  supervisor_.reset();
  EXPECT_TRUE(recorder_.outputs().empty());
}

// Builds the supervisor for the shared suite, which knows nothing but an executor, an executable
// and a handler; the rest is fixed here.
std::unique_ptr<TunnelProcess> makeForConformance(asio::any_io_executor executor, const std::string& executable,
                                                  SupervisorOutputHandler output) {
  // Static, because the supervisor returned keeps using the folder after this function ends. The
  // tests of the suite share it one after another.
  static TempDir root("tovik-ovpn-conformance");
  fs::create_directories(root.path() / "run");
  OpenVPNSupervisor::Timings timings;
  // The two waits add up to the 600 ms given to the suite below, so a change to either belongs
  // there too.
  timings.killAfter = std::chrono::milliseconds(300);
  timings.lastWait = std::chrono::milliseconds(300);
  return std::make_unique<OpenVPNSupervisor>(std::move(executor), executable, "/bin/true", startWith(), "0.4.0",
                                             LogLevel::info, root.path() / "run" / "tovikvpn-openvpn",
                                             std::move(output), timings);
}

INSTANTIATE_TEST_SUITE_P(OpenVPNSupervisor, TunnelProcessConformance,
                         ::testing::Values(TunnelProcessTarget{"OpenVPNSupervisor", makeForConformance,
                                                               std::chrono::milliseconds(600)}),
                         TunnelProcessConformance::name);

}  // namespace
}  // namespace tovik::testing
