/*
 * Writes requirement texts of one fixed shape and checks a file on disk against such a text and a
 * bundle's recorded digests. A bundle comes from share/Info.json, either under a given root or
 * under the running program's own folder. Checking opens the file, parses the text back into
 * identifier and team, then tests file type, owner, mode, place and team before hashing and
 * comparing. Writing and parsing share the clause constants, so a change to wording or clause
 * order must suit both. Failures leave as RequirementError, mostly carrying a Status number.
 */
#include "helper-protocol/CodeSigningRequirement.hpp"

#include <array>
#include <cerrno>
#include <fstream>
#include <sstream>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/json/TovikJSON.hpp"
#include "core/system/ReadWhole.hpp"
#include "core/system/SHA256.hpp"
#include "core/system/UniqueFD.hpp"
#include "core/text/ASCII.hpp"

namespace tovik {

using RequirementError = CodeSigningRequirement::RequirementError;
using Status = CodeSigningRequirement::Status;

// The description is built here so that what(), which is noexcept, can hand out a pointer without
// allocating. The body reads text_ because the parameter text has already been moved from.
RequirementError::RequirementError(Kind kind, std::string text, std::int32_t status)
    : kind_(kind), text_(std::move(text)), status_(status) {
  switch (kind_) {
    case Kind::invalidIdentifier:
      description_ = "invalidIdentifier(\"" + text_ + "\")";
      break;
    case Kind::invalidTeamID:
      description_ = "invalidTeamID(\"" + text_ + "\")";
      break;
    case Kind::securityFramework:
      description_ = "securityFramework(" + std::to_string(status_) + ")";
      break;
    case Kind::unsigned_:
      description_ = "unsigned";
      break;
  }
}

RequirementError RequirementError::invalidIdentifier(std::string identifier) {
  return {Kind::invalidIdentifier, std::move(identifier), 0};
}
RequirementError RequirementError::invalidTeamID(std::string teamID) {
  return {Kind::invalidTeamID, std::move(teamID), 0};
}
RequirementError RequirementError::securityFramework(std::int32_t status) {
  return {Kind::securityFramework, {}, status};
}
RequirementError RequirementError::unsignedCode() { return {Kind::unsigned_, {}, 0}; }

namespace {

constexpr std::string_view kAnchor = "anchor apple generic";
constexpr std::string_view kIdentifierClause = " and identifier \"";
constexpr std::string_view kTeamClause = " and certificate leaf[subject.OU] = \"";

// [A-Za-z0-9][A-Za-z0-9.-]*
bool isValidIdentifier(std::string_view s) {
  if (s.empty() || !ascii::isAlnum(s[0])) return false;
  // Quotes and spaces are excluded, so a valid identifier can't end its quoted clause early when
  // the text is parsed.
  return ascii::all(s, [](char c) { return ascii::isAlnum(c) || c == '.' || c == '-'; });
}

// [A-Z0-9]{10}
bool isValidTeamID(std::string_view s) {
  return s.size() == 10 && ascii::all(s, [](char c) { return ascii::isUpper(c) || ascii::isDigit(c); });
}

// Cuts the shared anchor off the front of developerIDRequirement, which must therefore keep
// starting with kAnchor. What is left begins with " and certificate 1[" and can be appended
// directly after the team clause.
std::string_view developerIDClause() { return CodeSigningRequirement::developerIDRequirement.substr(kAnchor.size()); }

struct ParsedRequirement {
  std::optional<std::string> identifier;
  std::string teamID;
  bool developerID = false;
};

// Only texts built by requirement() are understood; anything else is refused.
std::optional<ParsedRequirement> parse(std::string_view text) {
  ParsedRequirement out;
  if (!text.starts_with(kAnchor)) return std::nullopt;
  text.remove_prefix(kAnchor.size());
  // Consumes a clause, its value and the closing quote from the front of text, which it captures
  // by reference. The calls must therefore follow the order in which the clauses were written.
  // With ` and identifier "a.b"` in front it returns a.b and leaves text at the next clause.
  auto quoted = [&](std::string_view clause) -> std::optional<std::string> {
    if (!text.starts_with(clause)) return std::nullopt;
    text.remove_prefix(clause.size());
    auto end = text.find('"');
    if (end == std::string_view::npos) return std::nullopt;
    std::string value(text.substr(0, end));
    text.remove_prefix(end + 1);
    return value;
  };
  if (text.starts_with(kIdentifierClause)) {
    out.identifier = quoted(kIdentifierClause);
    if (!out.identifier || !isValidIdentifier(*out.identifier)) return std::nullopt;
  }
  // The team clause is mandatory, while the identifier clause before it may be missing.
  auto team = quoted(kTeamClause);
  if (!team || !isValidTeamID(*team)) return std::nullopt;
  out.teamID = *team;
  // After the team, either nothing or exactly the Developer ID clause may remain; a single
  // trailing space is enough to refuse the text.
  if (text == developerIDClause())
    out.developerID = true;
  else if (!text.empty())
    return std::nullopt;
  return out;
}

// Hashes from the descriptor's current offset to the end, so nothing may have been read from it
// before. A file of 150000 bytes can arrive as 65536, 65536 and 18928 bytes, then 0 ends the loop.
// An interrupted read is retried; other read errors give nullopt rather than the digest of a
// partial file.
std::optional<std::string> sha256Hex(int fd) {
  SHA256 sha;
  std::array<char, 65536> buffer;
  for (;;) {
    ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    sha.update(buffer.data(), static_cast<std::size_t>(n));
  }
  return SHA256::hex(sha.finish());
}

bool isInside(const std::filesystem::path& file, const std::filesystem::path& folder) {
  std::error_code ec;
  auto f = std::filesystem::canonical(file, ec);
  if (ec) return false;
  auto d = std::filesystem::canonical(folder, ec);
  if (ec) return false;
  // Compares whole path components, not characters: for folder /opt/app, the file /opt/app2/x
  // differs at the second name and is refused, though the strings share a prefix. The folder
  // itself doesn't count as inside, because fi must have a component left. Both paths were made
  // canonical first, so symlinks and ".." are already resolved.
  auto [fi, di] = std::mismatch(f.begin(), f.end(), d.begin(), d.end());
  return di == d.end() && fi != f.end();
}

}  // namespace

CodeSigningRequirement::Bundle CodeSigningRequirement::Bundle::load(const std::filesystem::path& root) {
  Bundle bundle{root, std::nullopt, {}};
  auto infoPath = root / "share" / "Info.json";
  // The record is trusted only as far as the bundle is: root's, and writable by root alone.
  UniqueFD fd(::open(infoPath.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  // Owner and mode are taken from the open descriptor, so they describe the same file that is read
  // below.
  struct stat st {};
  if (!fd || fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != 0 ||
      (st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
    return bundle;
  const auto text = readWhole(fd.get());
  if (!text) return bundle;
  try {
    Json info = TovikJSON::parse(*text);
    if (!info.is_object()) return bundle;
    if (auto team = info.find("TovikTeamIdentifier"); team != info.end() && team->is_string())
      bundle.teamID = team->get<std::string>();
    if (auto digests = info.find("TovikCodeDigests"); digests != info.end() && digests->is_object())
      for (auto it = digests->begin(); it != digests->end(); ++it)
        if (it->is_string()) bundle.digests.emplace(it.key(), it->get<std::string>());
  } catch (const JSONError&) {
    // Returns a fresh bundle, so that a team or digests stored before the error don't survive it.
    return Bundle{root, std::nullopt, {}};
  }
  return bundle;
}

CodeSigningRequirement::Bundle CodeSigningRequirement::Bundle::ofRunningProgram() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return Bundle{};
  // For /opt/tovik/bin/helper the root is /opt/tovik. If the link can't be read, the bundle has an
  // empty root, which validate() refuses.
  return load(exe.parent_path().parent_path());
}

std::string CodeSigningRequirement::requirement(const std::optional<std::string>& identifier, const std::string& teamID,
                                                bool developerID) {
  // Both values are checked before being pasted in, since the text has no escaping for quotes.
  if (identifier && !isValidIdentifier(*identifier)) throw RequirementError::invalidIdentifier(*identifier);
  if (!isValidTeamID(teamID)) throw RequirementError::invalidTeamID(teamID);
  std::string text(kAnchor);
  if (identifier) text += std::string(kIdentifierClause) + *identifier + "\"";
  text += std::string(kTeamClause) + teamID + "\"";
  if (developerID) text += developerIDClause();
  return text;
}

std::string CodeSigningRequirement::teamIdentifier() { return teamIdentifier(Bundle::ofRunningProgram()); }

std::string CodeSigningRequirement::teamIdentifier(const Bundle& bundle) {
  if (!bundle.teamID) throw RequirementError::unsignedCode();
  return *bundle.teamID;
}

std::string CodeSigningRequirement::validate(const std::filesystem::path& codeAt, const std::string& requirement) {
  return validate(codeAt, requirement, Bundle::ofRunningProgram());
}

std::string CodeSigningRequirement::validate(const std::filesystem::path& codeAt, const std::string& requirement,
                                             const Bundle& bundle) {
  auto fail = [](std::int32_t status) { return RequirementError::securityFramework(status); };
  // The code first, then the requirement, then the one against the other. The
  // file is opened once and everything is read from that descriptor, so what
  // is checked is what was hashed.
  UniqueFD fd(::open(codeAt.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!fd) throw fail(errno == ELOOP ? Status::badObjectFormat : Status::codeNotFound);
  auto wanted = parse(requirement);
  if (!wanted) throw fail(Status::requirementInvalid);
  struct stat st {};
  if (fstat(fd.get(), &st) != 0) throw fail(Status::codeNotFound);
  if (!S_ISREG(st.st_mode)) throw fail(Status::badObjectFormat);
  if (st.st_uid != 0 || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) throw fail(Status::requirementFailed);
  if (bundle.root.empty() || !isInside(codeAt, bundle.root)) throw fail(Status::requirementFailed);
  // A bundle without a team compares unequal to every team, so it fails here too.
  if (wanted->developerID || bundle.teamID != wanted->teamID) throw fail(Status::requirementFailed);
  auto digest = sha256Hex(fd.get());
  if (!digest) throw fail(Status::codeNotFound);
  if (wanted->identifier) {
    auto recorded = bundle.digests.find(*wanted->identifier);
    if (recorded == bundle.digests.end()) throw fail(Status::unsignedCode);
    if (recorded->second != *digest) throw fail(Status::signatureFailed);
  } else {
    // Without an identifier, a match with any recorded digest is enough, and a mismatch can't be
    // told from an unrecorded program. Hence unsignedCode here, where a named identifier with
    // another digest gives signatureFailed.
    bool known = false;
    for (const auto& [identifier, recorded] : bundle.digests) known = known || recorded == *digest;
    if (!known) throw fail(Status::unsignedCode);
  }
  return *digest;
}

std::string CodeSigningRequirement::cdhash(const std::filesystem::path& ofCodeAt) {
  // Symlinks are followed here, unlike in validate(), because /proc/self/exe is itself one. Owner,
  // mode and place aren't examined.
  UniqueFD fd(::open(ofCodeAt.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) throw RequirementError::securityFramework(Status::codeNotFound);
  auto digest = sha256Hex(fd.get());
  if (!digest) throw RequirementError::securityFramework(Status::codeNotFound);
  return *digest;
}

std::string CodeSigningRequirement::cdhash() { return cdhash("/proc/self/exe"); }

}  // namespace tovik
