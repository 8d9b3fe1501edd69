/*
 * Edits resolv.conf as a list of lines, which parse() splits and text() joins again. insert() adds
 * our lines and returns their exact text as an edit; the caller must keep it, since nothing in the
 * file marks them as ours. remove(), without() and replaceOwnServers() find them again by
 * comparing text, not position, so other lines may have moved meanwhile.
 */
#include "platform/network/ResolvConf.hpp"

#include <algorithm>

namespace tovik {

namespace {

bool isBlank(char c) { return c == ' ' || c == '\t'; }

// The resolver's own rule: the keyword at the start of the line, then a blank.
bool hasKeyword(std::string_view line, std::string_view keyword) {
  return line.size() > keyword.size() && line.substr(0, keyword.size()) == keyword && isBlank(line[keyword.size()]);
}

std::vector<std::string> words(std::string_view rest) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < rest.size()) {
    while (i < rest.size() && isBlank(rest[i])) ++i;
    std::size_t end = i;
    while (end < rest.size() && !isBlank(rest[end])) ++end;
    // Trailing blanks leave end equal to i, and no empty word is added.
    if (end > i) out.emplace_back(rest.substr(i, end - i));
    i = end;
  }
  return out;
}

std::optional<std::string> nameserverOf(std::string_view line) {
  if (!hasKeyword(line, "nameserver")) return std::nullopt;
  // 10 is the length of "nameserver". Only the first word counts, so text after the address is
  // ignored.
  auto found = words(line.substr(10));
  if (found.empty()) return std::nullopt;
  return found.front();
}

std::string searchLineFor(const std::vector<std::string>& domains) {
  std::string line = "search";
  for (const auto& d : domains) line += " " + d;
  return line;
}

}  // namespace

ResolvConf ResolvConf::parse(std::string_view text) {
  ResolvConf file;
  if (text.empty()) return file;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find('\n', start);
    // Text without a last line feed is remembered as such: "a\nb" and "a\nb\n" give the same two
    // lines but differ in finalLineFeed_, so text() can return either unchanged.
    if (end == std::string_view::npos) {
      file.lines_.emplace_back(text.substr(start));
      file.finalLineFeed_ = false;
      break;
    }
    file.lines_.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
  return file;
}

std::string ResolvConf::text() const {
  std::string out;
  for (std::size_t i = 0; i < lines_.size(); ++i) {
    if (i > 0) out += '\n';
    out += lines_[i];
  }
  if (!lines_.empty() && finalLineFeed_) out += '\n';
  return out;
}

std::vector<std::string> ResolvConf::servers() const {
  std::vector<std::string> out;
  for (const auto& line : lines_) {
    if (auto server = nameserverOf(line)) out.push_back(*server);
  }
  return out;
}

std::optional<std::string> ResolvConf::firstServer() const {
  for (const auto& line : lines_) {
    if (auto server = nameserverOf(line)) return server;
  }
  return std::nullopt;
}

std::vector<std::string> ResolvConf::searchDomains() const {
  // Walks backwards, so the first match is the last search line; an earlier one has no effect.
  for (auto line = lines_.rbegin(); line != lines_.rend(); ++line) {
    if (hasKeyword(*line, "search")) return words(std::string_view(*line).substr(6));
  }
  return {};
}

ResolvConfEdit ResolvConf::insert(const std::vector<std::string>& servers,
                                  const std::vector<std::string>& searchDomains) {
  ResolvConfEdit edit;
  // Without a nameserver line in the file, ours go to the end.
  std::size_t at = lines_.size();
  for (std::size_t i = 0; i < lines_.size(); ++i) {
    if (nameserverOf(lines_[i])) {
      at = i;
      break;
    }
  }
  for (const auto& server : servers) edit.nameserverLines.push_back(nameserverLine(server));
  // Before the file's first nameserver line, because the resolver asks in file order and stops
  // reading after maxServers lines.
  lines_.insert(lines_.begin() + static_cast<std::ptrdiff_t>(at), edit.nameserverLines.begin(),
                edit.nameserverLines.end());
  if (searchDomains.empty()) return edit;

  // The resolver takes the last search or domain line, so ours replaces the
  // last search line, or follows the last domain line.
  std::optional<std::size_t> lastSearch, lastDomain;
  // Searched only now, since the insertion above has shifted the lines after it.
  for (std::size_t i = 0; i < lines_.size(); ++i) {
    if (hasKeyword(lines_[i], "search")) lastSearch = i;
    if (hasKeyword(lines_[i], "domain")) lastDomain = i;
  }
  std::vector<std::string> domains = searchDomains;
  if (lastSearch && (!lastDomain || *lastSearch > *lastDomain)) {
    // Ours stay in front and duplicates drop out: "corp.example" put into "search home.lan
    // corp.example" gives "search corp.example home.lan".
    for (auto& existing : words(std::string_view(lines_[*lastSearch]).substr(6))) {
      if (std::find(domains.begin(), domains.end(), existing) == domains.end()) domains.push_back(existing);
    }
    edit.replacedSearchLine = lines_[*lastSearch];
    edit.searchLine = searchLineFor(domains);
    lines_[*lastSearch] = *edit.searchLine;
  } else {
    edit.searchLine = searchLineFor(domains);
    // Without a domain line there is no search line either at this point, so ours goes to index
    // at, just above the nameserver lines.
    const std::size_t where = lastDomain ? *lastDomain + 1 : at;
    lines_.insert(lines_.begin() + static_cast<std::ptrdiff_t>(where), *edit.searchLine);
  }
  return edit;
}

void ResolvConf::remove(const ResolvConfEdit& edit) {
  for (const auto& ours : edit.nameserverLines) {
    // Takes one line for each one inserted. If the file had the same line already, the first copy
    // goes and the other stays.
    auto found = std::find(lines_.begin(), lines_.end(), ours);
    if (found != lines_.end()) lines_.erase(found);
  }
  if (!edit.searchLine) return;
  // From the end, because the last search line is the one in effect. If ours was changed meanwhile
  // it is not found, and the search lines stay as they are.
  auto found = std::find(lines_.rbegin(), lines_.rend(), *edit.searchLine);
  if (found == lines_.rend()) return;
  if (edit.replacedSearchLine) {
    *found = *edit.replacedSearchLine;
  } else {
    // A reverse iterator's base() points one element past it, so it is advanced first to erase the
    // line found.
    lines_.erase(std::next(found).base());
  }
}

ResolvConf ResolvConf::without(const std::vector<ResolvConfEdit>& edits) const {
  ResolvConf copy = *this;
  for (const auto& edit : edits) copy.remove(edit);
  return copy;
}

void ResolvConf::replaceOwnServers(const std::vector<ResolvConfEdit>& edits, const std::vector<std::string>& servers) {
  // Our lines are the first unclaimed ones of their text, as remove() finds them.
  std::vector<bool> ours(lines_.size(), false);
  for (const auto& edit : edits) {
    for (const auto& line : edit.nameserverLines) {
      for (std::size_t i = 0; i < lines_.size(); ++i) {
        if (!ours[i] && lines_[i] == line) {
          ours[i] = true;
          break;
        }
      }
    }
  }
  std::optional<std::size_t> firstOwn, afterOurs;
  for (std::size_t i = 0; i < lines_.size(); ++i) {
    if (!nameserverOf(lines_[i])) continue;
    if (ours[i]) afterOurs = i + 1;
    else if (!firstOwn) firstOwn = i;
  }
  // The new servers take the place of the first own line, else follow our last line, else end the
  // file.
  const std::size_t at = firstOwn ? *firstOwn : afterOurs ? *afterOurs : lines_.size();
  std::vector<std::string> replaced;
  // Runs one step past the last line, so that servers due at the very end are still added.
  for (std::size_t i = 0; i <= lines_.size(); ++i) {
    if (i == at) {
      for (const auto& server : servers) replaced.push_back(nameserverLine(server));
    }
    if (i == lines_.size()) break;
    // Drops the file's own servers. With our A, own B, an options line and own C, replacing by D
    // gives A, D, options; an empty list just removes B and C.
    if (nameserverOf(lines_[i]) && !ours[i]) continue;
    replaced.push_back(lines_[i]);
  }
  lines_ = std::move(replaced);
}

}  // namespace tovik
