// The requirement texts that the application, the helper and the staged
// engines demand of one another, and the check of a program against one.
//
// Linux has no code signatures, so a program "satisfies" a requirement when it
// is a root-owned regular file that neither group nor others may write,
// inside the bundle, whose SHA-256 is the digest the bundle records for the
// requirement's identifier (recorded at install time), and when the
// requirement names the bundle's own team. No program is Developer ID signed.
// A program's build identifier is the SHA-256 of its executable.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace tovik {

class CodeSigningRequirement {
 public:
  CodeSigningRequirement() = delete;

  class RequirementError : public std::exception {
   public:
    // `unsigned_`: the code has no team identifier or no recorded digest.
    enum class Kind { invalidIdentifier, invalidTeamID, securityFramework, unsigned_ };

    static RequirementError invalidIdentifier(std::string identifier);
    static RequirementError invalidTeamID(std::string teamID);
    static RequirementError securityFramework(std::int32_t status);
    static RequirementError unsignedCode();

    Kind kind() const noexcept { return kind_; }
    const std::string& text() const noexcept { return text_; }
    std::int32_t status() const noexcept { return status_; }
    // "invalidIdentifier(\"a b\")", "securityFramework(-67050)", "unsigned".
    const char* what() const noexcept override { return description_.c_str(); }

    friend bool operator==(const RequirementError& a, const RequirementError& b) {
      return a.kind_ == b.kind_ && a.text_ == b.text_ && a.status_ == b.status_;
    }

   private:
    RequirementError(Kind kind, std::string text, std::int32_t status);
    Kind kind_;
    std::string text_;
    std::int32_t status_;
    std::string description_;
  };

  // Statuses of a failed check, with the values the platform's signature
  // checks use for the same failures.
  struct Status {
    static constexpr std::int32_t requirementFailed = -67050;   // owner, mode, place, team or Developer ID
    static constexpr std::int32_t requirementInvalid = -67052;  // not a requirement text of ours
    static constexpr std::int32_t badObjectFormat = -67049;     // not a regular file
    static constexpr std::int32_t signatureFailed = -67061;     // digest differs from the recorded one
    static constexpr std::int32_t unsignedCode = -67062;        // no digest recorded for it
    static constexpr std::int32_t codeNotFound = -67068;        // missing or unreadable
  };

  static constexpr std::string_view developerIDRequirement =
      "anchor apple generic and certificate 1[field.1.2.840.113635.100.6.2.6] exists and certificate "
      "leaf[field.1.2.840.113635.100.6.1.13] exists";

  // What the bundle says about its code: its folder, the team identifier
  // ("TovikTeamIdentifier" of share/Info.json) and the SHA-256 recorded for
  // each code identifier ("TovikCodeDigests").
  struct Bundle {
    std::filesystem::path root;
    std::optional<std::string> teamID;
    std::map<std::string, std::string> digests;

    // Reads root/share/Info.json; a missing or unreadable file gives a bundle
    // without team and digests, which satisfies no requirement.
    static Bundle load(const std::filesystem::path& root);
    // The bundle of the running program: two folders above /proc/self/exe.
    static Bundle ofRunningProgram();
  };

  static std::string requirement(const std::optional<std::string>& identifier, const std::string& teamID,
                                 bool developerID);

  static std::string teamIdentifier();
  static std::string teamIdentifier(const Bundle& bundle);
  static bool isDeveloperIDSigned() noexcept { return false; }

  // Both give the SHA-256 of the code they checked, as cdhash does: read
  // from the one descriptor the checks were made on.
  static std::string validate(const std::filesystem::path& codeAt, const std::string& requirement);
  static std::string validate(const std::filesystem::path& codeAt, const std::string& requirement,
                              const Bundle& bundle);

  // SHA-256 of the file, 64 lower-case hexadecimal digits.
  static std::string cdhash(const std::filesystem::path& ofCodeAt);
  static std::string cdhash();
};

}  // namespace tovik
