/*
 * Tests how requirement texts are built, which inputs are refused, and how programs of a bundle
 * fare against a requirement. The fixture writes a small bundle with a record of digests, and its
 * tests load that record and hold files against it, intact or altered. Those tests need root and
 * are skipped without it. Failures are compared by their exact error, so that a refusal for the
 * wrong reason does not count as a pass.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <sys/stat.h>
#include <unistd.h>

#include "helper-protocol/CodeSigningRequirement.hpp"

namespace tovik {
namespace {

using CSR = CodeSigningRequirement;
using RequirementError = CSR::RequirementError;
// Ten capital letters and digits; the record written by the fixture names the same team, and the
// two must stay equal.
constexpr const char* kTeam = "AB12CD34EF";

TEST(CodeSigningRequirement, BuildsTheRequirementTexts) {
  struct Case {
    const char* name;
    std::optional<std::string> identifier;
    bool developerID;
    std::string expected;
  } cases[] = {
      {"team only", std::nullopt, false, R"(anchor apple generic and certificate leaf[subject.OU] = "AB12CD34EF")"},
      {"identifier and Developer ID", "tovik.vpn.oc-bridge", true,
       R"(anchor apple generic and identifier "tovik.vpn.oc-bridge" and certificate leaf[subject.OU] = "AB12CD34EF")"
       " and certificate 1[field.1.2.840.113635.100.6.2.6] exists and certificate leaf[field.1.2.840.113635.100.6.1.13]"
       " exists"},
      {"a single digit", "7", false,
       R"(anchor apple generic and identifier "7" and certificate leaf[subject.OU] = "AB12CD34EF")"},
  };
  // Whole texts are compared, so the order of the clauses is fixed too: identifier, team, then the
  // Developer ID fields.
  for (const auto& c : cases) EXPECT_EQ(CSR::requirement(c.identifier, kTeam, c.developerID), c.expected) << c.name;
  EXPECT_TRUE(CSR::developerIDRequirement.starts_with("anchor apple generic and certificate 1["));
}

TEST(CodeSigningRequirement, RefusesIdentifiersAndTeamsThatCouldBringInSyntax) {
  // Each entry breaks the form in its own way: empty, a leading dot or dash, an underscore, a
  // space, a quote, a letter outside ASCII. A quote would close the quoted string in the
  // requirement and let the rest be read as syntax.
  for (const char* identifier : {"", ".tovik", "-tovik", "tovik_vpn", "tovik vpn", "tovik\"vpn", "tövik"}) {
    SCOPED_TRACE(identifier);
    try {
      CSR::requirement(std::string(identifier), "bad team", false);
      ADD_FAILURE() << "built";
    } catch (const RequirementError& e) {
      EXPECT_EQ(e, RequirementError::invalidIdentifier(identifier)) << "the identifier is reported before the team";
    }
  }
  // One character short, one too many, lower case, a dash and a quote. Without an identifier, the
  // team is the only input left to refuse.
  for (const char* team : {"AB12CD34E", "AB12CD34EF1", "ab12cd34ef", "AB12CD34E-", "AB12CD34E\""}) {
    SCOPED_TRACE(team);
    try {
      CSR::requirement(std::nullopt, team, false);
      ADD_FAILURE() << "built";
    } catch (const RequirementError& e) {
      EXPECT_EQ(e, RequirementError::invalidTeamID(team));
    }
  }
  EXPECT_STREQ(RequirementError::invalidTeamID("x").what(), "invalidTeamID(\"x\")");
  EXPECT_STREQ(RequirementError::securityFramework(-67050).what(), "securityFramework(-67050)");
}

// A bundle in a temporary folder: bin/ with programs, share/Info.json with
// the team and the digests recorded for each identifier.
class BundleTest : public ::testing::Test {
 protected:
  // The programs are written before the record, because their digests are computed from the files
  // and go into it. A skip leaves before root_ is set.
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root: the checked files must be root's";
    char pattern[] = "/tmp/tovik-bundle-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    root_ = pattern;
    std::filesystem::create_directories(root_ / "bin");
    std::filesystem::create_directories(root_ / "share");
    write(root_ / "bin" / "bridge", "bridge program");
    write(root_ / "bin" / "library", "library code");
    digest_ = CSR::cdhash(root_ / "bin" / "bridge");
    write(root_ / "share" / "Info.json", std::string(R"({"TovikTeamIdentifier":"AB12CD34EF","TovikCodeDigests":{)") +
                                             R"("tovik.vpn.oc-bridge":")" + digest_ + R"(","lib":")" +
                                             CSR::cdhash(root_ / "bin" / "library") + R"("}})");
  }
  // Runs after a skipped or failed SetUp as well, when root_ may still be empty and there is no
  // folder to remove.
  void TearDown() override {
    if (!root_.empty()) std::filesystem::remove_all(root_);
  }
  // The stream is a temporary that closes at the end of its statement, so the text is in the file
  // before the mode is set or a digest taken. The explicit mode keeps the umask out of play and
  // gives write permission to the owner alone.
  static void write(const std::filesystem::path& path, const std::string& text) {
    std::ofstream(path) << text;
    chmod(path.c_str(), 0755);
  }
  std::string bridgeRequirement() const { return CSR::requirement("tovik.vpn.oc-bridge", kTeam, false); }

  std::filesystem::path root_;
  std::string digest_;
};

TEST_F(BundleTest, ReadsTheBundleRecord) {
  auto bundle = CSR::Bundle::load(root_);
  EXPECT_EQ(CSR::teamIdentifier(bundle), kTeam);
  EXPECT_EQ(bundle.digests.at("tovik.vpn.oc-bridge"), digest_);
  // 64 lower-case hexadecimal digits, the written form of 32 bytes.
  EXPECT_EQ(digest_.size(), 64u);
  EXPECT_EQ(digest_.find_first_not_of("0123456789abcdef"), std::string::npos);

  // A record others may change is no record.
  chmod((root_ / "share" / "Info.json").c_str(), 0666);
  // The content is unchanged and only the mode differs, yet loading gives an empty bundle and does
  // not throw.
  auto open = CSR::Bundle::load(root_);
  EXPECT_FALSE(open.teamID.has_value());
  EXPECT_TRUE(open.digests.empty());
}

TEST_F(BundleTest, ChecksProgramsAgainstRequirements) {
  // Loaded once, before any file is altered, so every case below is held against the digests taken
  // in SetUp.
  auto bundle = CSR::Bundle::load(root_);
  // What passes gives the digest it was checked by, the one a build is named from.
  EXPECT_EQ(CSR::validate(root_ / "bin" / "bridge", bridgeRequirement(), bundle), CSR::cdhash(root_ / "bin" / "bridge"));
  // Without an identifier in the requirement, a digest recorded under another name will do; this
  // one stands under "lib".
  EXPECT_NO_THROW(CSR::validate(root_ / "bin" / "library", CSR::requirement(std::nullopt, kTeam, false), bundle));

  using S = CSR::Status;
  // Has the same bytes as the bridge, so its place is the only thing wrong with it. It lies beside
  // the bundle folder, where TearDown does not reach, and is therefore removed at the end of the
  // test.
  auto outside = std::filesystem::path(root_.string() + "-outside");
  std::filesystem::copy_file(root_ / "bin" / "bridge", outside);
  // Each change is made just before its own case and stays in force for the later ones, so the
  // order of the rows matters. An identifier without a recorded digest counts as unsigned code,
  // whereas a recorded program with the wrong team fails the requirement.
  struct Case {
    const char* name;
    std::function<void()> change;
    std::filesystem::path program;
    std::string requirement;
    std::int32_t status;
  } cases[] = {
      {"another identifier", [] {}, root_ / "bin" / "bridge", CSR::requirement("tovik.vpn.charon", kTeam, false),
       S::unsignedCode},
      {"another team", [] {}, root_ / "bin" / "bridge", CSR::requirement("tovik.vpn.oc-bridge", "ZZ12CD34EF", false),
       S::requirementFailed},
      {"Developer ID asked", [] {}, root_ / "bin" / "bridge", CSR::requirement("tovik.vpn.oc-bridge", kTeam, true),
       S::requirementFailed},
      {"not a requirement of ours", [] {}, root_ / "bin" / "bridge", "anchor apple", S::requirementInvalid},
      {"a clause added", [] {}, root_ / "bin" / "bridge", bridgeRequirement() + " or true", S::requirementInvalid},
      {"missing", [] {}, root_ / "bin" / "none", bridgeRequirement(), S::codeNotFound},
      {"a folder", [] {}, root_ / "bin", bridgeRequirement(), S::badObjectFormat},
      {"a symbolic link", [&] { std::filesystem::create_symlink(root_ / "bin" / "bridge", root_ / "bin" / "link"); },
       root_ / "bin" / "link", bridgeRequirement(), S::badObjectFormat},
      {"outside the bundle", [] {}, outside, bridgeRequirement(), S::requirementFailed},
      {"group may write", [&] { chmod((root_ / "bin" / "bridge").c_str(), 0775); }, root_ / "bin" / "bridge",
       bridgeRequirement(), S::requirementFailed},
      {"not root's",
       [&] {
         // Takes back the group's write permission from the row before, so that the owner is the
         // only thing wrong.
         chmod((root_ / "bin" / "bridge").c_str(), 0755);
         chown((root_ / "bin" / "bridge").c_str(), 65534, 0);
       },
       root_ / "bin" / "bridge", bridgeRequirement(), S::requirementFailed},
      {"modified after recording",
       [&] {
         // Gives the file back to root first; otherwise the owner would be refused again and the
         // changed content never be noticed. Appending keeps owner and mode as they are.
         chown((root_ / "bin" / "bridge").c_str(), 0, 0);
         std::ofstream(root_ / "bin" / "bridge", std::ios::app) << "!";
       },
       root_ / "bin" / "bridge", bridgeRequirement(), S::signatureFailed},
      {"code no identifier records", [&] { write(root_ / "bin" / "other", "other"); }, root_ / "bin" / "other",
       CSR::requirement(std::nullopt, kTeam, false), S::unsignedCode},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.change();
    try {
      CSR::validate(c.program, c.requirement, bundle);
      ADD_FAILURE() << "passed";
    } catch (const RequirementError& e) {
      // The status tells which rule refused the program; the mere fact of an error would not.
      EXPECT_EQ(e, RequirementError::securityFramework(c.status)) << e.what();
    }
  }
  std::filesystem::remove(outside);
}

TEST_F(BundleTest, ABundleWithoutRecordPassesNothing) {
  // The programs stay in place, so the missing record is the only reason for the failures below.
  std::filesystem::remove(root_ / "share" / "Info.json");
  auto bundle = CSR::Bundle::load(root_);
  try {
    CSR::teamIdentifier(bundle);
    ADD_FAILURE() << "a team without record";
  } catch (const RequirementError& e) {
    EXPECT_EQ(e, RequirementError::unsignedCode());
  }
  // The requirement itself names a well-formed team and identifier, but the bundle has nothing
  // recorded to hold them against.
  EXPECT_THROW(CSR::validate(root_ / "bin" / "bridge", bridgeRequirement(), bundle), RequirementError);
  EXPECT_FALSE(CSR::isDeveloperIDSigned());
}

TEST(CodeSigningRequirement, TheBuildIdentifierIsTheExecutablesDigest) {
  std::string own = CSR::cdhash();
  EXPECT_EQ(own.size(), 64u);
  // The call without a path must agree with hashing the running program by its path. The link is
  // resolved first, so that the path given is that of the file itself.
  EXPECT_EQ(own, CSR::cdhash(std::filesystem::read_symlink("/proc/self/exe")));
  try {
    CSR::cdhash("/nonexistent/program");
    ADD_FAILURE() << "hashed nothing";
  } catch (const RequirementError& e) {
    EXPECT_EQ(e, RequirementError::securityFramework(CSR::Status::codeNotFound));
  }
}

}  // namespace
}  // namespace tovik
