// The text of resolv.conf as the file back-end edits it: lines kept exactly as
// they are, so that taking out what we put in gives the same bytes back. Only
// "nameserver" and "search" lines are ever added, replaced or removed; every
// other line ("options", "domain", comments) stays where it is.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tovik {

// What publishing one link's servers changed in the file, kept with the link's
// registry entry so that exactly these lines can be taken out again.
struct ResolvConfEdit {
  // The nameserver lines we put in (without their line feed), first in the file.
  std::vector<std::string> nameserverLines;
  // The search line we wrote, and the one it replaced (none: ours was added).
  std::optional<std::string> searchLine{};
  std::optional<std::string> replacedSearchLine{};

  friend bool operator==(const ResolvConfEdit&, const ResolvConfEdit&) = default;
};

class ResolvConf {
 public:
  static ResolvConf parse(std::string_view text);
  std::string text() const;

  // glibc reads at most this many nameserver lines.
  static constexpr std::size_t maxServers = 3;

  // The address of every nameserver line, in file order.
  std::vector<std::string> servers() const;
  // The domains of the last search line (the one the resolver uses).
  std::vector<std::string> searchDomains() const;
  // The address of the first nameserver line.
  std::optional<std::string> firstServer() const;

  // Puts the servers first and the domains at the head of the search list.
  // The values must have been checked: a line feed here would be a line of its
  // own in the file.
  ResolvConfEdit insert(const std::vector<std::string>& servers, const std::vector<std::string>& searchDomains);
  // Takes out what `edit` put in, as far as it is still there: our lines where
  // they are found, the replaced search line back where ours still stands.
  void remove(const ResolvConfEdit& edit);
  // The file with every edit taken out: the file's own lines.
  ResolvConf without(const std::vector<ResolvConfEdit>& edits) const;
  // Replaces the file's own nameserver lines (those of no edit) with `servers`,
  // keeping the edits' lines first.
  void replaceOwnServers(const std::vector<ResolvConfEdit>& edits, const std::vector<std::string>& servers);

  static std::string nameserverLine(const std::string& server) { return "nameserver " + server; }

 private:
  std::vector<std::string> lines_;
  bool finalLineFeed_ = true;
};

}  // namespace tovik
