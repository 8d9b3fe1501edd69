// Realistic and hostile configurations from the fixtures: what the importer
// makes of each, that nothing outside the keep rules survives, and that the
// real openvpn 2.6 accepts every rendering.
//
// The acceptance run gives openvpn the text the helper would give it, with
// the helper's kind of command line (management socket with password
// queries, no retries), inside a network namespace of its own made with
// unshare(1): its loopback is down, so every remote is a closed port and
// nothing leaves the test. A run passes once openvpn has read its options,
// loaded its keys and started to connect.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>

#include "core/text/Base64.hpp"
#include "core/openvpn/OpenVPNConfigLoader.hpp"
#include "core/openvpn/OpenVPNDirectiveRules.hpp"
#include "core/openvpn/tests/OpenVPNFixtures.hpp"

// POSIX leaves the declaration of environ to the program. posix_spawn takes the environment as an
// argument, so handing it this one gives the child the environment of the test.
extern char** environ;

namespace tovik {
namespace {

namespace fs = std::filesystem;
using Problem = OpenVPNConfig::Problem;
using Reason = OpenVPNConfig::Reason;
using LeftOut = OpenVPNConfig::LeftOut;

// The empty second argument means no stored keys go in, so key material comes from inline blocks
// or through the loader, which looks up relative names such as ca.crt in the fixture folder. A
// refusal is thrown as a Problem, so a test that expects one needs its own try block.
OpenVPNConfig parseFixture(const std::string& name) {
  return OpenVPNConfig::parse(testing::readFixture(name), {}, OpenVPNConfigLoader::forFolder(testing::fixturePath("")));
}

// Every directive the renderer may write: keep rules and the few the parser
// handles itself.
void expectOnlyKeptDirectives(const OpenVPNConfig& config, const std::string& name) {
  // These names pass at the top level without a Keep rule. They do not pass inside a connection
  // block, where check demands a rule with inConnection set.
  static const std::set<std::string> special{"dev",         "dev-type", "auth-user-pass", "setenv",
                                             "dhcp-option", "dns",      "key-direction"};
  auto check = [&](const OpenVPNConfig::Directive& d, bool inConnection) {
    const auto* rule = openvpn::ruleFor(d.name);
    // keep stays null in two cases: the table has no rule for the name, or the rule is of another
    // kind, such as File or LeaveOut. A directive that should have been left out therefore fails
    // here even though the table knows it.
    const auto* keep = rule ? std::get_if<OpenVPNConfig::Rule::Keep>(&rule->value) : nullptr;
    if (inConnection)
      EXPECT_TRUE(keep && keep->inConnection) << name << ": " << d.name;
    else
      EXPECT_TRUE(keep || special.count(d.name)) << name << ": " << d.name;
  };
  for (const auto& item : config.items) {
    if (const auto* d = std::get_if<OpenVPNConfig::Directive>(&item)) check(*d, false);
    if (const auto* c = std::get_if<OpenVPNConfig::Connection>(&item))
      for (const auto& d : c->directives) check(d, true);
  }
}

std::multiset<std::pair<std::string, Reason>> leftOutOf(const OpenVPNConfig& config) {
  std::multiset<std::pair<std::string, Reason>> out;
  for (const auto& l : config.leftOut) out.emplace(l.directive, l.reason);
  return out;
}

// A fixture that must import, with the exact lines the importer reports as left out. An empty set
// asserts that nothing was dropped.
struct AcceptedCase {
  const char* file;
  std::multiset<std::pair<std::string, Reason>> leftOut;
};

// Shared by the import test and the openvpn acceptance run, so a fixture added here is put through
// both. The hostile files in it are accepted on purpose: their dangerous lines are dropped and the
// rest must still form a working configuration.
const std::vector<AcceptedCase>& acceptedCorpus() {
  using R = Reason;
  static const std::vector<AcceptedCase> cases{
      {"good-inline.ovpn",
       {{"resolv-retry", R::setByTovikVPN}, {"verb", R::setByTovikVPN}, {"mute", R::setByTovikVPN}}},
      {"good-files.ovpn", {{"auth-nocache", R::setByTovikVPN}}},
      {"good-connections.ovpn", {}},
      {"good-challenge.ovpn",
       {{"dhcp-option WINS", R::otherPlatform}, {"setenv", R::notSupported}, {"block-outside-dns", R::otherPlatform}}},
      {"good-username-only.ovpn", {}},
      {"hostile-quoting.ovpn", {}},
      {"hostile-programs.ovpn",
       {{"script-security", R::setByTovikVPN},
        {"up", R::runsProgram},
        {"down", R::runsProgram},
        {"down-pre", R::runsProgram},
        {"up-delay", R::runsProgram},
        {"up-restart", R::runsProgram},
        {"route-up", R::runsProgram},
        {"route-pre-down", R::runsProgram},
        {"ipchange", R::runsProgram},
        {"tls-verify", R::runsProgram},
        {"tls-export-cert", R::runsProgram},
        {"tls-crypt-v2-verify", R::runsProgram},
        {"learn-address", R::runsProgram},
        {"client-connect", R::runsProgram},
        {"client-disconnect", R::runsProgram},
        {"client-crresponse", R::runsProgram},
        {"auth-user-pass-verify", R::runsProgram},
        {"dns-updown", R::runsProgram},
        {"iproute", R::runsProgram},
        {"up", R::runsProgram},
        {"setenv", R::notSupported},
        {"setenv-safe", R::notSupported},
        {"up", R::runsProgram}}},
      {"hostile-code.ovpn",
       {{"plugin", R::loadsCode},
        {"providers", R::loadsCode},
        {"engine", R::loadsCode},
        {"pkcs11-providers", R::loadsCode},
        {"pkcs11-id", R::notSupported},
        {"cryptoapicert", R::otherPlatform}}},
      {"hostile-files.ovpn",
       {{"config", R::setByTovikVPN},
        {"cd", R::setByTovikVPN},
        {"chroot", R::setByTovikVPN},
        {"log", R::setByTovikVPN},
        {"log-append", R::setByTovikVPN},
        {"status", R::setByTovikVPN},
        {"writepid", R::setByTovikVPN},
        {"tmp-dir", R::setByTovikVPN},
        {"management", R::setByTovikVPN},
        {"management", R::setByTovikVPN},
        {"askpass", R::passwordFile},
        {"auth-user-pass", R::passwordFile},
        {"http-proxy-user-pass", R::passwordFile},
        {"capath", R::notSupported},
        {"replay-persist", R::notSupported},
        {"dh", R::serverOnly},
        {"<auth-user-pass>", R::passwordFile}}},
  };
  return cases;
}

TEST(OpenVPNCorpus, ConfigurationsAreKeptWithTheirLeftOutLines) {
  for (const auto& c : acceptedCorpus()) {
    SCOPED_TRACE(c.file);
    OpenVPNConfig config;
    // Catching the refusal here turns it into a failure of this one file, and the loop goes on
    // with the others.
    try {
      config = parseFixture(c.file);
    } catch (const Problem& p) {
      ADD_FAILURE() << p.description();
      continue;
    }
    EXPECT_EQ(leftOutOf(config), c.leftOut);
    expectOnlyKeptDirectives(config, c.file);
    // Rendering must be a fixed point: the text, parsed again with the keys from the first parse
    // and no loader, gives the same items and the same text. Nothing may be left out the second
    // time, because the dropped lines must not be in the stored text at all.
    auto again = OpenVPNConfig::parse(config.text(), config.secrets);
    EXPECT_EQ(again.items, config.items);
    EXPECT_TRUE(again.leftOut.empty());
    EXPECT_EQ(again.text(), config.text());
  }
  auto inlineConfig = parseFixture("good-inline.ovpn");
  EXPECT_EQ(inlineConfig.hints.rememberPassword, true);
  EXPECT_EQ(OpenVPNConfig::cipherFallbackDirective(inlineConfig)->arguments[0], "DEFAULT:AES-256-CBC");
  auto challenge = parseFixture("good-challenge.ovpn");
  EXPECT_EQ(challenge.hints.reconnect, true);
  EXPECT_EQ(challenge.staticChallenge(), (OpenVPNConfig::StaticChallenge{"Enter your one-time code", true, true}));
  EXPECT_TRUE(challenge.asksForCredentials());
  // Neighbouring values differ on purpose: each remote must come back with its own host, port and
  // protocol, in the order of the file.
  EXPECT_EQ(parseFixture("good-connections.ovpn").remotes(),
            (std::vector<OpenVPNConfig::Remote>{{"127.0.0.1", 1194, "udp"}, {"127.0.0.2", 8443, "tcp-client"}}));
  auto files = parseFixture("good-files.ovpn");
  EXPECT_TRUE(OpenVPNConfig::hasBlock(OpenVPNConfig::Block::crlVerify, files.items, files.secrets));
  EXPECT_EQ(files.secrets.size(), 2u);
}

TEST(OpenVPNCorpus, HostileConfigurationsAreRefused) {
  // Part of the expected Problem below, so it has to match the wording of the parser to the
  // letter.
  const std::string escape = "a backslash escapes only \\, \" and spaces";
  // The number in each expected problem is the line of the fixture that causes it: 5 for a
  // top-level line, 7 for one inside a connection block. Adding or removing a line above it in a
  // fixture means changing the number here.
  const std::pair<const char*, Problem> cases[] = {
      {"hostile-ca-absolute.ovpn", Problem::fileOutsideFolder(5, "/etc/ssl/certs/ca-certificates.crt")},
      {"hostile-cert-parent.ovpn", Problem::fileOutsideFolder(5, "../../etc/ssl/cert.pem")},
      {"hostile-key-climb.ovpn", Problem::fileOutsideFolder(5, "keys/../../../root/.ssh/id_rsa")},
      {"hostile-tls-auth-backslash.ovpn", Problem::fileOutsideFolder(5, "..\\ta.key")},
      {"hostile-file-in-connection.ovpn", Problem::notInConnection(7, "ca")},
      {"hostile-block-in-connection.ovpn", Problem::nestedBlock(7)},
      {"hostile-escape-newline.ovpn", Problem::syntax(5, escape)},
      {"hostile-quoted-host.ovpn", Problem::invalidArguments(5, "remote")},
      {"hostile-quoted-domain.ovpn", Problem::invalidArguments(5, "dhcp-option")},
      {"hostile-dev-name.ovpn", Problem::invalidArguments(5, "dev")},
      {"hostile-tap.ovpn", Problem::tap(5)},
      {"hostile-static-key.ovpn", Problem::staticKey(5)},
      {"hostile-inline-secret.ovpn", Problem::staticKey(5)},
      {"hostile-long-line.ovpn", Problem::lineTooLong(5)},
  };
  for (const auto& [file, problem] : cases) {
    try {
      // Returning at all is the failure. The comparison in the handler then makes sure that the
      // file was refused for the intended reason and not for some other mistake in it.
      parseFixture(file);
      ADD_FAILURE() << file << ": accepted";
    } catch (const Problem& p) {
      EXPECT_EQ(p, problem) << file << ": " << p.description();
    }
  }

  // Every directive that names a file, with every way out of the folder,
  // also when the file is there to be read.
  const auto load = OpenVPNConfigLoader::forFolder(testing::fixturePath(""));
  // Nine directives times six paths. The paths are absolute, climb out directly or by way of a
  // subfolder, are the bare parent, or hold a backslash. The last one is the absolute path of a
  // file that does lie in the folder, so the form of the path alone must be enough for the
  // refusal.
  for (const char* directive :
       {"ca", "cert", "extra-certs", "crl-verify", "key", "pkcs12", "tls-auth", "tls-crypt", "tls-crypt-v2"}) {
    for (const std::string& path : std::vector<std::string>{"/etc/passwd", "../openvpn/ca.crt", "keys/../../ca.crt",
                                                            "..", "keys\\ca.crt", testing::fixturePath("ca.crt")}) {
      // Rendering with an empty name yields a space and then the path quoted as the renderer does
      // it; substr(1) removes that space. Without the quoting, the tokenizer would treat the
      // backslash in keys\ca.crt as an escape and the line would fail for a different reason.
      const std::string line = std::string(directive) + " " + OpenVPNConfig::renderDirective("", {path}).substr(1);
      try {
        OpenVPNConfig::parse(testing::clientWith(line), {}, load);
        ADD_FAILURE() << line << ": accepted";
      } catch (const Problem& p) {
        EXPECT_EQ(p, Problem::fileOutsideFolder(1, path)) << line << ": " << p.description();
      }
    }
  }
}

// ---- the real openvpn ----

class Scratch {
 public:
  // mkdtemp replaces the six X characters in place and creates the folder, so pattern holds the
  // real name afterwards. On failure path stays empty, which callers must check before use.
  Scratch() {
    std::string pattern =
        (fs::temp_directory_path() / ("tovik-ovpn-" + std::to_string(::getpid()) + "-XXXXXX")).string();
    if (::mkdtemp(pattern.data())) path = pattern;
  }
  // The check keeps a failed construction from passing an empty path to remove_all.
  ~Scratch() {
    if (!path.empty()) fs::remove_all(path);
  }
  fs::path path;
};

// Owns a started process: leaving the scope kills and reaps it, on early returns too. The guard on
// pid matters, since kill with -1 would signal every process the caller may signal, and with 0 its
// own process group. unshare runs openvpn in its own place without forking, so the pid is that of
// openvpn.
struct Child {
  pid_t pid = -1;
  ~Child() {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
};

struct Run {
  bool started = false;  // read its options, loaded its keys, began to connect
  // What the child wrote to stdout and stderr, or a short message when it could not be started.
  std::string output;
};

// A new network namespace needs privileges, hence the check for root. The two paths are the ones
// runOpenVPN starts, so they have to change together.
bool canRunOpenVPN() {
  return ::geteuid() == 0 && ::access("/usr/sbin/openvpn", X_OK) == 0 && ::access("/usr/bin/unshare", X_OK) == 0;
}

// Starts openvpn on the text and reads its output until a marker shows that it began to connect,
// the pipe closes or 30 seconds pass. Meanwhile it acts as the management client and answers
// password queries. The process is not waited for: Child kills it on return.
Run runOpenVPN(const std::string& text, const char* verb = "3") {
  Run run;
  // Declared before child and so destroyed after it: openvpn is dead before the folder with its
  // configuration and socket is removed.
  Scratch scratch;
  if (scratch.path.empty()) {
    run.output = "no scratch folder";
    return run;
  }
  const std::string config = (scratch.path / "config.ovpn").string();
  const std::string socketPath = (scratch.path / "m.sock").string();
  // The temporary stream is closed at the end of this statement, so the whole text is in the file
  // before openvpn opens it.
  std::ofstream(config) << text;

  int out[2];
  // Close-on-exec keeps both pipe ends out of the child, while the copies made by dup2 on 1 and 2
  // stay open there. Together with closing out[1] in the parent after the spawn, this lets the
  // read below see end of file once openvpn is gone.
  if (::pipe2(out, O_CLOEXEC) != 0) return run;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // With stdin on /dev/null openvpn cannot wait for someone at the terminal; passwords have to go
  // through the management socket.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, out[1], 2);
  // The "--" ends the options of unshare, so the rest belongs to openvpn. The options after
  // --config are read after the file. The retry and timeout limits keep a run short, because no
  // server ever answers.
  std::vector<std::string> args{"unshare",
                                "--net",
                                "--",
                                "/usr/sbin/openvpn",
                                "--config",
                                config,
                                "--verb",
                                verb,
                                "--dev",
                                "tun",
                                "--connect-retry-max",
                                "1",
                                "--resolv-retry",
                                "0",
                                "--server-poll-timeout",
                                "2",
                                "--auth-retry",
                                "none",
                                "--script-security",
                                "1",
                                "--management",
                                socketPath,
                                "unix",
                                "--management-query-passwords"};
  std::vector<char*> argv;
  // argv only points into the strings of args, so args must not be changed or go out of scope
  // before the spawn. The null pointer ends the list.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  Child child;
  // posix_spawn returns the error number itself, so anything but 0 is a failure. The pid is then
  // unspecified and is set back to -1 below, which keeps ~Child from signalling a stranger.
  int spawned = posix_spawn(&child.pid, "/usr/bin/unshare", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  if (spawned != 0) {
    child.pid = -1;
    ::close(out[0]);
    run.output = "cannot start unshare";
    return run;
  }

  int management = -1;
  std::string managementInput;
  // A steady clock, so that a change of the system time neither cuts the wait short nor stretches
  // it.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  bool open = true;
  while (open && !run.started && std::chrono::steady_clock::now() < deadline) {
    pollfd fds[2] = {{out[0], POLLIN, 0}, {management, POLLIN, 0}};
    // The second entry counts only once the management socket is connected. The timeout of 200 ms
    // brings the loop back to its deadline check even when openvpn prints nothing. An interrupted
    // poll is simply tried again.
    if (::poll(fds, management >= 0 ? 2 : 1, 200) < 0 && errno != EINTR) break;
    if (fds[0].revents) {
      char buffer[4096];
      ssize_t got = ::read(out[0], buffer, sizeof buffer);
      if (got <= 0)
        open = false;
      else
        run.output.append(buffer, static_cast<std::size_t>(got));
    }
    // The socket exists only after openvpn has announced it, so connecting earlier would fail. The
    // search covers all output so far, since one read may end in the middle of the message. If
    // connecting fails, management goes back to -1 and the next pass tries again.
    if (management < 0 && run.output.find("MANAGEMENT: unix domain socket listening") != std::string::npos) {
      management = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      // Zeroed first, so the path copied in below, which brings no terminator of its own, ends in
      // a null byte.
      sockaddr_un address{};
      address.sun_family = AF_UNIX;
      std::copy(socketPath.begin(), socketPath.end(), address.sun_path);
      if (::connect(management, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(management);
        management = -1;
      }
    }
    // In the pass that connects, poll has not watched this socket yet and revents is still 0, so
    // the first read happens one pass later and cannot block.
    if (management >= 0 && fds[1].revents) {
      char buffer[4096];
      ssize_t got = ::read(management, buffer, sizeof buffer);
      if (got > 0) managementInput.append(buffer, static_cast<std::size_t>(got));
      // A read may bring several lines or part of one. Complete lines are taken off the front, and
      // an unfinished rest stays in managementInput until more arrives.
      for (auto end = managementInput.find('\n'); end != std::string::npos; end = managementInput.find('\n')) {
        std::string line = managementInput.substr(0, end);
        managementInput.erase(0, end + 1);
        std::string reply;
        // openvpn holds its start until these queries are answered. The key password has to be the
        // one the encrypted fixture key was made with; lines that ask for nothing get no reply.
        if (line.find(">PASSWORD:Need 'Auth' username/password") == 0)
          reply = "username \"Auth\" tester\npassword \"Auth\" secret\n";
        else if (line.find(">PASSWORD:Need 'Private Key' password") == 0)
          reply = "password \"Private Key\" test\n";
        if (!reply.empty() && ::write(management, reply.data(), reply.size()) < 0) break;
      }
    }
    // The first two markers appear when a UDP or a TCP connection is tried. A host name that
    // cannot be resolved counts as well: the namespace has no name server to reach, and openvpn
    // looks a name up only after it has read its options and keys.
    for (const char* marker : {"link remote:", "Attempting to establish TCP connection", "Cannot resolve host address"})
      if (run.output.find(marker) != std::string::npos) run.started = true;
  }
  // An error message outweighs a marker, so a run that printed both does not pass.
  for (const char* failure : {"Options error", "Unrecognized option", "Cannot load"})
    if (run.output.find(failure) != std::string::npos) run.started = false;
  if (management >= 0) ::close(management);
  ::close(out[0]);
  return run;
}

TEST(OpenVPNCorpus, OpenVPN26AcceptsEveryRenderedCorpusFile) {
  if (!canRunOpenVPN()) GTEST_SKIP() << "needs root, /usr/sbin/openvpn and unshare";
  for (const auto& c : acceptedCorpus()) {
    SCOPED_TRACE(c.file);
    auto stored = parseFixture(c.file);
    // What the helper does: parse the stored text with the stored keys and
    // render it for openvpn.
    auto config = OpenVPNConfig::parse(stored.text(), stored.secrets);
    // text() leaves the keys out; textWith puts them back in, together with the changes openvpn
    // 2.6 needs.
    auto run = runOpenVPN(config.textWith(config.secrets));
    EXPECT_TRUE(run.started) << run.output;
  }
}

// Quoting as the renderer writes it is read back by openvpn as the same one
// word: at verb 4 openvpn prints the verify-x509-name it read.
TEST(OpenVPNCorpus, OpenVPN26ReadsRenderedWordsUnchanged) {
  if (!canRunOpenVPN()) GTEST_SKIP() << "needs root, /usr/sbin/openvpn and unshare";
  const std::string keys = testing::inlineBlock("ca", testing::readFixture("ca.crt")) +
                           testing::inlineBlock("cert", testing::readFixture("client.crt")) +
                           testing::inlineBlock("key", testing::readFixture("client.key"));
  // Each word holds something the renderer could get wrong: quotes inside or all around, comment
  // characters, two blanks in a row, bytes beyond ASCII. "end\\" is the word end\, whose backslash
  // would escape the closing quote if it were written singly.
  const std::string words[] = {
      "CN=vpn \"server\"",
      "a\\b",
      "x #y;z",
      "it's",
      "\\\"",
      "end\\",
      "two  blanks",
      "C=DE, O=Tovik, CN=gr\xC3\xBC\xC3\x9F",
      "\"up /bin/sh\"",
  };
  for (const std::string& word : words) {
    SCOPED_TRACE(word);
    OpenVPNConfig config;
    // The directive is built by hand, so the word reaches the renderer exactly as listed.
    config.items = {OpenVPNConfig::Directive{"verify-x509-name", {word, "subject"}}};
    // Through the parser too, so that the text is one it accepts.
    auto parsed = OpenVPNConfig::parse("client\nremote 127.0.0.1 1194\n" + config.text() + keys);
    // Index 2, because client and remote come first in the text.
    EXPECT_EQ(OpenVPNConfig::topLevelDirectives(parsed.items)[2].arguments[0], word);
    auto run = runOpenVPN(parsed.textWith(parsed.secrets), "4");
    EXPECT_TRUE(run.started) << run.output;
    // The quotes and the line break belong to the search, so a word that was cut short or had
    // something added does not match.
    EXPECT_NE(run.output.find("verify_x509_name = '" + word + "'\n"), std::string::npos) << run.output.substr(0, 4000);
  }
}

TEST(OpenVPNCorpus, OpenVPN26RefusesTheUnadaptedText) {
  if (!canRunOpenVPN()) GTEST_SKIP() << "needs root, /usr/sbin/openvpn and unshare";
  // The stored text with the keys appended but without the 2.6 adaptations
  // (three-word static-challenge, DEFAULT in data-ciphers): the run must
  // fail, or the acceptance runs above would prove nothing.
  for (const char* line : {"static-challenge \"Code\" 1 concat\n", "data-ciphers DEFAULT:AES-256-CBC\n"}) {
    auto config = OpenVPNConfig::parse(testing::readFixture("good-files.ovpn") + line, {},
                                       OpenVPNConfigLoader::forFolder(testing::fixturePath("")));
    std::string text = config.text();
    // Adds the keys as plain blocks, so that this text differs from textWith in the adaptations
    // and not in missing keys.
    for (const auto& [kind, value] : config.secrets)
      text += testing::inlineBlock(std::string(rawValue(kind)), value.revealed());
    auto run = runOpenVPN(text);
    EXPECT_FALSE(run.started) << line;
    EXPECT_NE(run.output.find("Options error"), std::string::npos) << run.output;
    // The counterpart: the same configuration starts when rendered properly, so the refusal above
    // comes from the missing adaptation.
    EXPECT_TRUE(runOpenVPN(config.textWith(config.secrets)).started) << line;
  }
}

// What the import refuses as a conflict, openvpn refuses too: the checks
// are no stricter than openvpn.
TEST(OpenVPNCorpus, OpenVPN26RefusesWhatTheImportRefusesAsConflicts) {
  if (!canRunOpenVPN()) GTEST_SKIP() << "needs root, /usr/sbin/openvpn and unshare";
  const std::string ca = testing::inlineBlock("ca", testing::readFixture("ca.crt"));
  const std::string certKey = testing::inlineBlock("cert", testing::readFixture("client.crt")) +
                              testing::inlineBlock("key", testing::readFixture("client.key"));
  // PKCS #12 is binary, so its inline block carries it as base64.
  const std::string p12 = testing::inlineBlock("pkcs12", base64::encode(testing::readFixture("client.p12")));
  const std::string ta = testing::inlineBlock("tls-auth", testing::readFixture("ta.key"));
  const std::string tc = testing::inlineBlock("tls-crypt", testing::readFixture("ta.key"));
  const std::string v2 = testing::inlineBlock("tls-crypt-v2", testing::readFixture("v2client.key"));
  // The last two texts spread the conflict over two levels, with TCP at the top and fragment in
  // the connection block, then the other way round. A check that looks at each level alone would
  // miss them.
  const std::string texts[] = {
      ca + certKey + p12,
      ca + testing::inlineBlock("key", testing::readFixture("client.key")) + p12,
      ca + certKey + ta + tc,
      ca + certKey + tc + v2,
      ca + certKey + ta + v2,
      ca + certKey + "keepalive 10 60\nping 5\n",
      ca + certKey + "keepalive 10 60\nping-exit 5\n",
      ca + certKey + "ping-restart 5\nkeepalive 10 60\n",
      ca + certKey + "keepalive 10 60\nping-restart 0\nping-exit 5\n",
      ca + certKey + "tls-version-min 1.3\ntls-version-max 1.2\n",
      ca + certKey + "tun-mtu 1400\nlink-mtu 1500\n",
      ca + certKey + "proto tcp-client\nfragment 1300\n",
      ca + certKey + "remote 127.0.0.2 1194 tcp\nfragment 1300\n",
      ca + certKey + "proto tcp-client\n<connection>\nremote 127.0.0.2\nfragment 1300\n</connection>\n",
      ca + certKey + "fragment 1300\n<connection>\nremote 127.0.0.2 1194 tcp\n</connection>\n",
  };
  for (const auto& body : texts) {
    const std::string text = "client\nremote 127.0.0.1 1194\n" + body;
    // Shows only what follows the last block, which keeps certificates and keys out of the trace.
    SCOPED_TRACE(text.substr(text.rfind('>') + 1));
    try {
      OpenVPNConfig::parse(text);
      ADD_FAILURE() << "accepted";
    } catch (const Problem& p) {
      // Only the kind is compared, as the line number and wording differ from text to text.
      EXPECT_EQ(p.kind(), Problem::Kind::conflict) << p.description();
    }
    // openvpn gets the raw text here, since a refused import leaves no configuration to render.
    auto run = runOpenVPN(text);
    EXPECT_FALSE(run.started);
    EXPECT_NE(run.output.find("Options error"), std::string::npos) << run.output;
  }
}

TEST(OpenVPNCorpus, OpenVPN26AcceptsEveryKeptDirective) {
  if (!canRunOpenVPN()) GTEST_SKIP() << "needs root, /usr/sbin/openvpn and unshare";
  std::istringstream list(testing::readFixture("kept-directives.txt"));
  // The last group is the one being filled. A blank line starts a new one only if that group has
  // content, so several blank lines in a row make no empty groups; lines starting with # are
  // skipped and do not end a group.
  std::vector<std::string> groups{""};
  for (std::string line; std::getline(list, line);) {
    if (line.rfind("#", 0) == 0) continue;
    if (line.empty()) {
      if (!groups.back().empty()) groups.emplace_back();
    } else {
      groups.back() += line + "\n";
    }
  }
  if (groups.back().empty()) groups.pop_back();
  // Guards against a list that was read short: with few or no groups the loop below would pass
  // without proving much.
  ASSERT_GT(groups.size(), 100u);
  const std::string keys = testing::inlineBlock("ca", testing::readFixture("ca.crt")) +
                           testing::inlineBlock("cert", testing::readFixture("client.crt")) +
                           testing::inlineBlock("key", testing::readFixture("client.key"));
  for (const auto& group : groups) {
    SCOPED_TRACE(group);
    OpenVPNConfig config;
    try {
      config = OpenVPNConfig::parse("client\nremote 127.0.0.1 1194\n" + group + keys);
    } catch (const Problem& p) {
      ADD_FAILURE() << p.description();
      continue;
    }
    // A directive that was left out would never reach openvpn, and the run would pass without
    // having tested it.
    EXPECT_TRUE(config.leftOut.empty());
    auto run = runOpenVPN(config.textWith(config.secrets));
    EXPECT_TRUE(run.started) << run.output;
  }
}

}  // namespace
}  // namespace tovik
