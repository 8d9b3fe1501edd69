// The helper's registration over a scripted systemctl (PID 1 here is not
// systemd), the real command runner, and the shipped unit templates checked
// by systemd-analyze.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include "helper-client/registration/HelperRegistration.hpp"
#include "tests/support/ManualExecutor.hpp"

namespace tovik {
namespace {

namespace fs = std::filesystem;
using Status = HelperRegistration::Status;
using Result = ServiceCommands::Result;

// Exit status 1 with an empty standard output: unitState finds no word to go by and reads the unit
// as missing because the error text contains "No such file or directory". That phrase has to stay
// in the text; without it the same result would be unknown.
const Result kMissing{1, "", "Failed to get unit file state for x: No such file or directory\n"};
// Carries the same phrase as kMissing, but with status -1, which unitState tests first. So a
// systemctl that could not be started gives notFound and is not mistaken for a unit that is not
// installed.
const Result kNoProgram{-1, "", "/usr/bin/systemctl: No such file or directory"};

// Answers each command line from a script, later on the main thread as the
// real runner does, and keeps every command line it was given.
class ScriptedCommands : public ServiceCommands {
 public:
  explicit ScriptedCommands(MainExecutor& main) : main_(main) {}
  // Joins the arguments with single spaces to look the command up in `script`. The joined line
  // cannot tell one argument containing a space from two arguments, which is why `calls` keeps the
  // vector itself.
  void run(std::vector<std::string> argv, Completion<Result> done) override {
    calls.push_back(argv);
    std::string line;
    for (const auto& a : argv) line += (line.empty() ? "" : " ") + a;
    auto found = script.find(line);
    // A command nobody scripted does not stop the test here. It answers as a failure to run, so
    // status gives notFound, while registering or unregistering gives commandFailed with
    // "unscripted: ..." as the reason.
    Result result = found == script.end() ? Result{-1, "", "unscripted: " + line} : found->second;
    // Copies go into the task because `run` has returned, and its locals are gone, by the time the
    // executor gets to it.
    main_.post([done, result] { done(result); });
  }
  // Keyed by the whole command line, with the full program paths, exactly as `run` joins it.
  std::map<std::string, Result> script;
  std::vector<std::vector<std::string>> calls;

 private:
  MainExecutor& main_;
};

// `main` is declared before `commands`, which keeps a reference to it: members are built in this
// order and destroyed in reverse.
struct Fixture {
  ManualExecutor main;
  ScriptedCommands commands{main};

  // Starts an operation, lets the executor deliver, and hands back the outcome. The completion
  // refers to the local `got`, so it has to arrive during `runPending`. A status reading of an
  // enabled socket posts its second answer from within the first, so this one call must run tasks
  // posted meanwhile too.
  template <class T>
  Outcome<T> wait(std::function<void(Completion<T>)> start) {
    std::optional<Outcome<T>> got;
    start([&](Outcome<T> o) { got.emplace(std::move(o)); });
    main.runPending();
    // EXPECT and not ASSERT, because ASSERT returns without a value and cannot be used in a
    // function that returns one. The next line gives the caller a failed outcome instead.
    EXPECT_TRUE(got) << "no completion";
    return got ? std::move(*got) : Outcome<T>(std::make_exception_ptr(std::runtime_error("none")));
  }
  Status status(const HelperRegistration& r) {
    return wait<Status>([&](Completion<Status> d) { r.status(std::move(d)); }).value();
  }
};

// Taking the value of a failed outcome rethrows the stored exception, which is how its kind, code
// and text are reached. An exception of another type is not caught here and ends the test as a
// failure.
HelperRegistrationError errorOf(Outcome<void> outcome) {
  try {
    std::move(outcome).value();
  } catch (const HelperRegistrationError& error) {
    return error;
  }
  ADD_FAILURE() << "expected a registration error";
  // Reached only after the failure above has been recorded; it just gives the caller something to
  // go on with.
  return HelperRegistrationError(HelperRegistrationError::Kind::commandFailed, "none");
}

// Whether `service` is set decides two things: whether an answer to the second question is
// scripted, and how many commands the test expects.
struct StatusCase {
  const char* name;
  Result socket;
  std::optional<Result> service;  // asked only once the socket is enabled
  Status expected;
};

TEST(HelperRegistrationTests, StatusMapsWhatSystemctlSaysOfBothUnits) {
  // The word printed decides, not the exit status: "frobnicated" with status 0 is unknown, and
  // "linked" with status 1 is installed. The case not booted with systemd looks like kMissing,
  // status 1 and no output, but lacks the phrase about the missing file and so becomes notFound.
  // For the service, installed is enough: "linked" or "static" under an enabled socket gives
  // enabled.
  const StatusCase cases[] = {
      {"socket_missing_v252", kMissing, {}, Status::notRegistered},
      {"socket_not_found", {4, "not-found\n", ""}, {}, Status::notRegistered},
      {"socket_disabled", {1, "disabled\n", ""}, {}, Status::requiresApproval},
      {"socket_linked", {1, "linked\n", ""}, {}, Status::requiresApproval},
      {"socket_masked", {1, "masked\n", ""}, {}, Status::requiresApproval},
      {"enabled_with_service", {0, "enabled\n", ""}, Result{1, "linked\n", ""}, Status::enabled},
      {"enabled_runtime_static_service", {0, "enabled-runtime\n", ""}, Result{0, "static\n", ""}, Status::enabled},
      {"enabled_service_missing", {0, "enabled\n", ""}, kMissing, Status::notRegistered},
      {"enabled_service_unknown", {0, "enabled\n", ""}, Result{1, "bad\n", ""}, Status::notFound},
      {"no_systemctl", kNoProgram, {}, Status::notFound},
      {"not_booted_with_systemd",
       {1, "", "System has not been booted with systemd as init system (PID 1).\n"},
       {},
       Status::notFound},
      {"unknown_state", {0, "frobnicated\n", ""}, {}, Status::notFound},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new fixture for each case, so that neither scripted answers nor counted calls carry over.
    Fixture f;
    HelperRegistration registration("com.tovik.vpn.helper", "/opt/tovik-vpn", f.commands);
    f.commands.script["/usr/bin/systemctl is-enabled -- com.tovik.vpn.helper.socket"] = c.socket;
    if (c.service) f.commands.script["/usr/bin/systemctl is-enabled -- com.tovik.vpn.helper.service"] = *c.service;
    EXPECT_EQ(f.status(registration), c.expected);
    // One command when the socket's answer settles the status, two when the socket is enabled and
    // the service has to be asked about as well.
    EXPECT_EQ(f.commands.calls.size(), c.service ? 2u : 1u);
    // Nothing is cached: a second reading asks systemctl again.
    f.status(registration);
    EXPECT_EQ(f.commands.calls.size(), c.service ? 4u : 2u);
  }
}

TEST(HelperRegistrationTests, LabelsThatCannotNameAUnitAreRefusedBeforeAnyCommand) {
  // These fail on the first character (".plist", "-x"), on a character within, or on length: 201
  // is one more than the limit. "é" fails because its bytes lie outside the ASCII ranges that
  // isValidLabel compares with.
  const std::string refused[] = {"", ".plist", "-x", "a/b", "../etc", "a b", "a_b", "a\"b", "é", std::string(201, 'a')};
  for (const auto& label : refused) {
    SCOPED_TRACE(label);
    EXPECT_FALSE(HelperRegistration::isValidLabel(label));
    Fixture f;
    HelperRegistration registration(label, "/opt/tovik-vpn", f.commands);
    // A status reading has no error for a bad label; it reports notFound at once, whereas the two
    // operations below fail with invalidLabel.
    EXPECT_EQ(f.status(registration), Status::notFound);
    auto reg = f.wait<void>([&](Completion<void> d) { registration.registerHelper(std::move(d)); });
    EXPECT_EQ(errorOf(std::move(reg)).kind(), HelperRegistrationError::Kind::invalidLabel);
    auto unreg = f.wait<void>([&](Completion<void> d) { registration.unregister(std::move(d)); });
    EXPECT_EQ(errorOf(std::move(unreg)).kind(), HelperRegistrationError::Kind::invalidLabel);
    // Holds after all three operations, since they share this fixture. The label is checked before
    // the bundle's files, so the bundle path need not exist.
    EXPECT_TRUE(f.commands.calls.empty());
  }
  // The accepted edges: a single letter, a single digit, and exactly 200 characters.
  for (const std::string& label : {std::string("com.tovik.vpn.helper"), std::string("a"), std::string("7"),
                                   std::string("A-1.b"), std::string(200, 'a')})
    EXPECT_TRUE(HelperRegistration::isValidLabel(label)) << label;
}

// A bundle folder with the two unit files and the helper program, as root
// would install it. It lies in a fresh folder under /run, because every
// folder up to "/" must be root's alone, and /tmp is not.
class BundleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "unit files must be root's; run as root";
    struct stat run {};
    // lstat, so that a symbolic link at /run is not taken for the folder. Octal 022 is the write
    // bit of the group and of others, the same two bits that rootsAlone refuses.
    if (lstat("/run", &run) != 0 || !S_ISDIR(run.st_mode) || run.st_uid != 0 || (run.st_mode & 022) != 0)
      GTEST_SKIP() << "needs /run as root's own folder";
    // A writable array, because mkdtemp replaces the X's in place and the result is read back from
    // it.
    char pattern[] = "/run/tovik-bundle-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    root = pattern;
    // mkdtemp creates the folder with mode 0700. 0755 lets others read and enter it without giving
    // them a write bit, so the folder still passes rootsAlone.
    chmod(root.c_str(), 0755);
    bundle = root / "bundle";
    makeBundle(bundle);
  }
  // May run more than once in a test: the loops below call it by hand before SetUp, and the
  // framework calls it again at the end. Clearing `root` makes a repeated call, or one after a
  // skipped SetUp, do nothing.
  void TearDown() override {
    if (!root.empty()) fs::remove_all(root);
    root.clear();
  }
  // The unit files and folders get their modes from the process's umask. With 022 they come out as
  // 0644 and 0755 and pass; a umask of 002 would leave them writable by the group, and the cases
  // that expect a registration would be refused.
  void makeBundle(const fs::path& at) {
    fs::create_directories(at / "share/systemd");
    for (auto suffix : {".service", ".socket"}) std::ofstream(at / "share/systemd" / (label + suffix)) << "#\n";
    fs::create_directories(at / "libexec");
    std::ofstream(at / "libexec/TovikVPNHelper") << "#!/bin/true\n";
    chmod((at / "libexec/TovikVPNHelper").c_str(), 0755);
  }
  // Must match registerHelper word for word, socket before service. The paths are built from `at`
  // as given, so a bundle reached through a symbolic link appears under the link's name, not the
  // resolved one.
  std::string enableLine(const fs::path& at) const {
    auto units = (at / "share/systemd" / label).string();
    return "/usr/bin/pkexec /usr/bin/systemctl enable --now -- " + units + ".socket " + units + ".service";
  }
  const std::string label = "com.tovik.vpn.helper";
  fs::path root;
  fs::path bundle;
  // One fixture for the whole test: calling TearDown and SetUp by hand renews the bundle but
  // leaves the script and the recorded calls as they are.
  Fixture f;
};

TEST_F(BundleTest, RegisterLinksAndEnablesBothUnitsWithOnePasswordPrompt) {
  HelperRegistration registration(label, bundle, f.commands);
  auto line = enableLine(bundle);
  f.commands.script[line] = {0, "", "Created symlink ...\n"};
  auto ok = f.wait<void>([&](Completion<void> d) { registration.registerHelper(std::move(d)); });
  EXPECT_TRUE(ok.hasValue());
  ASSERT_EQ(f.commands.calls.size(), 1u);

  // For 126 commandError puts its own wording in place of what pkexec printed; other failures keep
  // the first line of the error output, as the next case shows.
  f.commands.script[line] = {126, "", "Error executing command as another user: Request dismissed\n"};
  auto dismissed = errorOf(f.wait<void>([&](Completion<void> d) { registration.registerHelper(std::move(d)); }));
  EXPECT_EQ(dismissed.kind(), HelperRegistrationError::Kind::commandFailed);
  EXPECT_EQ(dismissed.code(), 126);
  EXPECT_STREQ(dismissed.what(), "registering the helper: the administrator password was not given");

  f.commands.script[line] = {1, "", "Failed to enable unit: Unit file x does not exist.\n"};
  auto failed = errorOf(f.wait<void>([&](Completion<void> d) { registration.registerHelper(std::move(d)); }));
  EXPECT_EQ(failed.code(), 1);
  EXPECT_STREQ(failed.what(), "registering the helper: Failed to enable unit: Unit file x does not exist.");
}

TEST_F(BundleTest, RegisterRefusesUnitFilesThatAnotherUserCouldChange) {
  // The functions refer to the member `bundle` and read it when called, so each one changes the
  // bundle that the latest SetUp made.
  const std::pair<const char*, std::function<void()>> spoilers[] = {
      {"group_writable_unit", [&] { chmod((bundle / "share/systemd" / (label + ".socket")).c_str(), 0664); }},
      {"other_writable_folder", [&] { chmod((bundle / "share/systemd").c_str(), 0757); }},
      {"unit_of_another_user", [&] { chown((bundle / "share/systemd" / (label + ".service")).c_str(), 65534, 0); }},
      {"bundle_of_another_user", [&] { chown(bundle.c_str(), 65534, 65534); }},
      {"group_writable_helper", [&] { chmod((bundle / "libexec/TovikVPNHelper").c_str(), 0775); }},
      {"helper_of_another_user", [&] { chown((bundle / "libexec/TovikVPNHelper").c_str(), 65534, 0); }},
      {"helper_folder_of_another_user", [&] { chown((bundle / "libexec").c_str(), 65534, 65534); }},
      {"helper_missing", [&] { fs::remove(bundle / "libexec/TovikVPNHelper"); }},
      {"unit_missing", [&] { fs::remove(bundle / "share/systemd" / (label + ".service")); }},
      {"unit_is_a_link",
       [&] {
         auto unit = bundle / "share/systemd" / (label + ".service");
         fs::remove(unit);
         // The target is normally a regular file of root's, so following the link could let it
         // pass. trustedFile uses lstat, sees the link itself and refuses it as not being a
         // regular file.
         fs::create_symlink("/etc/passwd", unit);
       }},
  };
  for (const auto& [name, spoil] : spoilers) {
    SCOPED_TRACE(name);
    TearDown();
    SetUp();
    // Each case has a bundle of its own; the registration must look at it.
    HelperRegistration registration(label, bundle, f.commands);
    spoil();
    auto error = errorOf(f.wait<void>([&](Completion<void> d) { registration.registerHelper(std::move(d)); }));
    EXPECT_EQ(error.kind(), HelperRegistrationError::Kind::untrustedUnits);
    // The refused path is the bundle folder or something inside it, so the message contains the
    // bundle's path in each case.
    EXPECT_NE(std::string(error.what()).find(bundle.string()), std::string::npos) << error.what();
    // The calls are not cleared between cases, so a command sent in an earlier case would show
    // here too.
    EXPECT_TRUE(f.commands.calls.empty());
  }
}

// Whoever may write to a folder on the way to the units can rename the
// bundle and put other units in its place once root has linked them, so
// every folder up to "/" counts, and a symbolic link is followed to where
// it leads.
TEST_F(BundleTest, RegisterChecksEveryFolderUpToTheRoot) {
  constexpr uid_t nobody = 65534;
  struct Case {
    const char* name;
    // Lays out the case under `root` and gives the bundle path to register.
    std::function<fs::path()> layout;
    // The error must name this very folder. The walk goes down from "/" and stops at the first
    // folder that fails.
    const char* refusedFolder;  // relative to root; none: registration goes ahead
  };
  // The bundle in a folder "parent" that `spoil` then changes.
  auto inParent = [&](std::function<void(const char*)> spoil) {
    // `spoil` is copied because it is a parameter of inParent, which has returned by the time the
    // layout runs. `root` is read through the test object only then, so it is the folder of the
    // current case.
    return [&, spoil] {
      fs::create_directory(root / "parent");
      makeBundle(root / "parent/bundle");
      spoil((root / "parent").c_str());
      return root / "parent/bundle";
    };
  };
  const Case cases[] = {
      {"a parent of another user", inParent([](const char* p) { chown(p, nobody, nobody); }), "parent"},
      {"a group-writable parent", inParent([](const char* p) { chmod(p, 0775); }), "parent"},
      {"a sticky parent everyone may write to, as /tmp", inParent([](const char* p) { chmod(p, 01777); }), "parent"},
      {"a link in a folder of root's to a bundle of root's",
       [&] {
         // A relative target, which trustedFolder resolves against the folder holding the link:
         // `root`/link leads to `root`/bundle, and that path is then walked from "/" again.
         fs::create_directory_symlink("bundle", root / "link");
         return root / "link";
       },
       nullptr},
      {"a link that leads into a folder of another user",
       [&] {
         fs::create_directory(root / "theirs");
         makeBundle(root / "theirs/bundle");
         // Changes the owner of this one folder and not of what lies in it. The unit files and the
         // program remain root's and pass their own check, so it is the walk through the link that
         // has to refuse.
         chown((root / "theirs").c_str(), nobody, nobody);
         fs::create_directory_symlink(root / "theirs/bundle", root / "link");
         return root / "link";
       },
       "theirs"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    // Needed because the fixture outlives the case: the case that goes ahead expects exactly one
    // call.
    f.commands.calls.clear();
    fs::path at = c.layout();
    HelperRegistration registration(label, at, f.commands);
    // Scripted for the refused cases as well, so that a check that wrongly let one through would
    // end in a successful registration and be noticed.
    f.commands.script[enableLine(at)] = {0, "", ""};
    auto outcome = f.wait<void>([&](Completion<void> d) { registration.registerHelper(std::move(d)); });
    if (!c.refusedFolder) {
      EXPECT_TRUE(outcome.hasValue());
      EXPECT_EQ(f.commands.calls.size(), 1u);
      continue;
    }
    auto error = errorOf(std::move(outcome));
    EXPECT_EQ(error.kind(), HelperRegistrationError::Kind::untrustedUnits);
    EXPECT_EQ(std::string(error.what()), (root / c.refusedFolder).string() + " is not root's alone");
    EXPECT_TRUE(f.commands.calls.empty());
  }
}

// systemd has no settings page where a helper waiting for approval could
// be allowed; the way out is enabling its units, which the status row's
// button does.
TEST_F(BundleTest, OpeningTheSettingsEnablesAHelperThatWaitsForApproval) {
  HelperRegistration registration(label, bundle, f.commands);
  f.commands.script["/usr/bin/systemctl is-enabled -- com.tovik.vpn.helper.socket"] = {1, "linked\n", ""};
  EXPECT_EQ(f.status(registration), Status::requiresApproval);
  // Drops the status query, so that the first recorded call below is the one that enables the
  // units.
  f.commands.calls.clear();
  f.commands.script[enableLine(bundle)] = {0, "", ""};
  registration.openSystemSettings();
  // openSystemSettings takes no completion that could be waited for, so the posted answer is run
  // directly.
  f.main.runPending();
  ASSERT_EQ(f.commands.calls.size(), 1u);
  // Compares the separate arguments, which the joined line used as the script's key cannot show.
  EXPECT_EQ(f.commands.calls[0], (std::vector<std::string>{"/usr/bin/pkexec", "/usr/bin/systemctl", "enable", "--now",
                                                           "--", (bundle / "share/systemd" / label).string() + ".socket",
                                                           (bundle / "share/systemd" / label).string() + ".service"}));
}

// Needs neither root nor a real bundle: unregister names the units by label and does not look at
// the files.
TEST(HelperRegistrationTests, UnregisterDisablesBothUnitsAndPassesFailuresOn) {
  Fixture f;
  HelperRegistration registration("com.tovik.vpn.helper", "/opt/tovik-vpn", f.commands);
  const auto line =
      "/usr/bin/pkexec /usr/bin/systemctl disable --now -- com.tovik.vpn.helper.socket "
      "com.tovik.vpn.helper.service";
  f.commands.script[line] = {0, "", "Removed ...\n"};
  EXPECT_TRUE(f.wait<void>([&](Completion<void> d) { registration.unregister(std::move(d)); }).hasValue());
  // Unlike 126, status 127 has no wording of its own in commandError, so pkexec's line is passed
  // on.
  f.commands.script[line] = {127, "", "Error executing command as another user: Not authorized\n"};
  auto error = errorOf(f.wait<void>([&](Completion<void> d) { registration.unregister(std::move(d)); }));
  EXPECT_EQ(error.code(), 127);
  EXPECT_STREQ(error.what(), "unregistering the helper: Error executing command as another user: Not authorized");
}

TEST(ServiceCommandsTests, RunsArgvWithoutAShellAndReportsWhatHappened) {
  // A shell would run `id` and take the semicolon as the end of a command; here both arguments
  // reach echo unchanged.
  auto echoed = SpawnedServiceCommands::runNow({"/bin/echo", "$(id)", "a;b"});
  EXPECT_EQ(echoed.exitStatus, 0);
  EXPECT_EQ(echoed.output, "$(id) a;b\n");
  auto failing = SpawnedServiceCommands::runNow({"/bin/sh", "-c", "echo oops >&2; exit 3"});
  EXPECT_EQ(failing.exitStatus, 3);
  EXPECT_EQ(failing.errorOutput, "oops\n");
  // Every exit code is itself; only a signal (or a lost status) is -1.
  EXPECT_EQ(SpawnedServiceCommands::runNow({"/bin/sh", "-c", "exit 255"}).exitStatus, 255);
  // 143 is 128 + 15, the number a shell gives for a command ended by SIGTERM. As a plain exit code
  // it has to stay 143, while the next line's shell really dies of the signal and gives -1.
  EXPECT_EQ(SpawnedServiceCommands::runNow({"/bin/sh", "-c", "exit 143"}).exitStatus, 143);
  EXPECT_EQ(SpawnedServiceCommands::runNow({"/bin/sh", "-c", "kill -TERM $$"}).exitStatus, -1);
  EXPECT_EQ(SpawnedServiceCommands::runNow({"/no/such/program"}).exitStatus, -1);
  // A bare name fails even though echo is a common command: the program has to be given by its
  // path.
  EXPECT_EQ(SpawnedServiceCommands::runNow({"echo", "relative"}).exitStatus, -1);
  EXPECT_EQ(SpawnedServiceCommands::runNow({}).exitStatus, -1);
  {
    // With SIGCHLD ignored the kernel reaps the child and its status is
    // gone: a failing command must not read as a success.
    struct sigaction ignore = {}, previous = {};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGCHLD, &ignore, &previous);
    auto lost = SpawnedServiceCommands::runNow({"/bin/false"});
    // The signal's handling belongs to the whole process, so it is put back before anything is
    // checked; left ignored, it would make later commands lose their status too.
    sigaction(SIGCHLD, &previous, nullptr);
    EXPECT_EQ(lost.exitStatus, -1);
    EXPECT_NE(lost.errorOutput.find("exit status is lost"), std::string::npos) << lost.errorOutput;
  }

  ManualExecutor main;
  SpawnedServiceCommands commands(main);
  std::optional<Result> got;
  commands.run({"/bin/echo", "posted"}, [&](Outcome<Result> r) { got = std::move(r).value(); });
  // The real command finishes in its own time, so the executor is run until the answer has come
  // instead of once over what is already pending.
  ASSERT_TRUE(main.runUntil([&] { return got.has_value(); }));
  EXPECT_EQ(got->output, "posted\n");
}

// The shipped templates, rendered as the build renders them, pass
// systemd-analyze verify, and the checker does catch a broken unit here.
class UnitTemplateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (SpawnedServiceCommands::runNow({"/usr/bin/systemd-analyze", "--version"}).exitStatus != 0)
      GTEST_SKIP() << "systemd-analyze cannot run on this machine";
    char pattern[] = "/tmp/tovik-units-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    folder = pattern;
    fs::create_directories(folder / "libexec");
    std::ofstream(folder / "libexec/TovikVPNHelper") << "#!/bin/true\n";
    // The verifier checks that the program named in ExecStart exists and can be executed, so the
    // file needs its execute bit.
    fs::permissions(folder / "libexec/TovikVPNHelper", fs::perms::owner_all);
  }
  void TearDown() override {
    if (!folder.empty()) fs::remove_all(folder);
  }
  // Fills in a template's three placeholders, writes the unit into the test's folder and returns
  // the same text. A template that cannot be opened gives an empty text, which the searches for
  // expected lines then reveal.
  std::string render(const std::string& templateName, const std::string& unitName) {
    std::ifstream in(fs::path(TOVIK_SOURCE_DIR) / "share/systemd" / templateName);
    std::stringstream text;
    text << in.rdbuf();
    std::string s = text.str();
    const std::pair<std::string, std::string> values[] = {{"@TOVIK_HELPER_LABEL@", label},
                                                          {"@TOVIK_HELPER_CLIENT_GROUP@", "tovikvpn"},
                                                          {"@TOVIK_BUNDLE_DIR@", folder.string()}};
    for (const auto& [key, value] : values)
      for (auto at = s.find(key); at != std::string::npos; at = s.find(key)) s.replace(at, key.size(), value);
    std::ofstream(folder / unitName) << s;
    return s;
  }
  // Passes full paths, so that the files just rendered are checked and not installed units of the
  // same name. `--man=no` leaves out the check that the manual pages named in a unit exist.
  Result verify(std::initializer_list<std::string> units) {
    std::vector<std::string> argv{"/usr/bin/systemd-analyze", "verify", "--man=no"};
    for (const auto& u : units) argv.push_back((folder / u).string());
    return SpawnedServiceCommands::runNow(argv);
  }
  const std::string label = "com.tovik.vpn.helper";
  fs::path folder;
};

TEST_F(UnitTemplateTest, RenderedUnitsVerifyCleanly) {
  auto service = render("helper.service.in", label + ".service");
  auto socket = render("helper.socket.in", label + ".socket");
  // The line break at the end of each string makes the value match to its end:
  // "RestartPreventExitStatus=78" followed by more text would not do.
  for (const std::string& line : {std::string("KillMode=process\n"), std::string("RestartPreventExitStatus=78\n"),
                                  "ExecStart=" + folder.string() + "/libexec/TovikVPNHelper\n"})
    EXPECT_NE(service.find(line), std::string::npos) << line;
  for (auto line : {"ListenStream=/run/com.tovik.vpn.helper/helper.sock\n", "SocketGroup=tovikvpn\n",
                    "SocketMode=0660\n", "DirectoryMode=0755\n", "Service=com.tovik.vpn.helper.service\n"})
    EXPECT_NE(socket.find(line), std::string::npos) << line;
  // No "@" may remain, so a placeholder that render does not know is caught. It also means the
  // templates cannot contain that character for another purpose, not even in a comment.
  EXPECT_EQ(service.find('@'), std::string::npos);
  EXPECT_EQ(socket.find('@'), std::string::npos);

  // Verified together because the socket names the service in its `Service=` line.
  auto result = verify({label + ".socket", label + ".service"});
  EXPECT_EQ(result.exitStatus, 0) << result.output << result.errorOutput;
  // Catches a warning that is printed while the exit status stays 0.
  EXPECT_EQ(result.errorOutput, "");

  std::ofstream(folder / "broken.service") << "[Service]\nExecStart=relative/helper\nKillMode=bogus\n";
  EXPECT_NE(verify({"broken.service"}).exitStatus, 0);
}

TEST(UnitTemplateBuildTest, TheBuildTreeHoldsTheUnitsRenderedForItself) {
  for (auto suffix : {".service", ".socket"}) {
    auto path = fs::path(TOVIK_BINARY_DIR) / "share/systemd" / (std::string("com.tovik.vpn.helper") + suffix);
    // One missing file skips the rest of the test, since the skip returns from it at once.
    if (!fs::exists(path)) GTEST_SKIP() << "built with another helper label";
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_EQ(text.str().find('@'), std::string::npos) << path;
  }
}

}  // namespace
}  // namespace tovik
