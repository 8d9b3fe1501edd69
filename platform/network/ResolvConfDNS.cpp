/*
 * Publishes a link's DNS by editing the text of resolv.conf, and records each edit in the registry
 * so that it can be taken out again. Changes to the file follow one path: take the registry's
 * lock, read and parse, change the parsed copy, then write its text. The queries take no lock and
 * work out their answer by comparing the file with the recorded edits. A link's record goes in
 * before its lines and comes out after them, so lines in the file stay traceable.
 */
#include "platform/network/ResolvConfDNS.hpp"

#include "platform/network/NetworkError.hpp"
#include "platform/network/NetworkValues.hpp"

namespace tovik {

// Entries of other back-ends, and entries that left nothing in the file, are passed over.
std::vector<ResolvConfEdit> ResolvConfDNS::edits() const {
  std::vector<ResolvConfEdit> out;
  for (const auto& entry : registry_.entries()) {
    if (entry.backend == DNSBackendKind::resolvConf && entry.edit) out.push_back(*entry.edit);
  }
  return out;
}

// "The link whose servers we put first": only while its first server still
// leads the file (someone else may have rewritten it since).
std::optional<RegistryEntry> ResolvConfDNS::primaryEntry(const ResolvConf& conf) const {
  const auto first = conf.firstServer();
  if (!first) return std::nullopt;
  for (const auto& entry : registry_.entries()) {
    // An entry qualifies only if the first line it inserted equals the file's first nameserver
    // line, compared as formatted text. A split tunnel has no lines here and so can't be primary.
    if (entry.backend == DNSBackendKind::resolvConf && entry.dns.allNames && entry.edit &&
        !entry.edit->nameserverLines.empty() && entry.edit->nameserverLines.front() == ResolvConf::nameserverLine(*first))
      return entry;
  }
  return std::nullopt;
}

std::map<std::string, std::vector<std::string>> ResolvConfDNS::configuredServers() {
  const auto conf = ResolvConf::parse(file_.read());
  // The system's own servers are what remains once every recorded edit is taken out of the parsed
  // copy. The file itself is not touched.
  return {{kResolvConfService, conf.without(edits()).servers()}};
}

std::optional<std::string> ResolvConfDNS::primaryLink() {
  try {
    if (auto entry = primaryEntry(ResolvConf::parse(file_.read()))) return entry->dns.link;
  } catch (const NetworkError&) {
  }
  return std::nullopt;
}

std::optional<std::pair<std::string, std::vector<std::string>>> ResolvConfDNS::primaryServers() {
  try {
    const auto conf = ResolvConf::parse(file_.read());
    if (auto entry = primaryEntry(conf)) return std::pair{entry->dns.link, entry->dns.servers};
    return std::pair{std::string(kResolvConfService), conf.without(edits()).servers()};
  } catch (const NetworkError&) {
    return std::nullopt;
  }
}

std::vector<std::string> ResolvConfDNS::resolvingServers() {
  try {
    auto servers = ResolvConf::parse(file_.read()).servers();
    // Cuts from the tail, so the servers nearest the top of the file are kept.
    if (servers.size() > ResolvConf::maxServers) servers.resize(ResolvConf::maxServers);
    return servers;
  } catch (const NetworkError&) {
    return {};
  }
}

void ResolvConfDNS::setServers(const std::string& service, const std::vector<std::string>& servers) {
  netvalues::requireServers(servers);
  if (service != kResolvConfService) {
    netvalues::requireInterfaceName(service);
    auto entry = registry_.find(service);
    if (!entry || entry->backend != DNSBackendKind::resolvConf)
      throw NetworkError::preferences("find service", "resolv.conf holds no servers of " + service);
    entry->dns.servers = servers;
    // No lock is taken on this path because publish takes it. Republishing also swaps the old
    // lines for new ones and updates the record.
    return publish(entry->dns);
  }
  const auto held = registry_.lock();
  auto conf = ResolvConf::parse(file_.read());
  conf.replaceOwnServers(edits(), servers);
  file_.write(conf.text());
}

void ResolvConfDNS::publish(const LinkDNS& dns) {
  requireValid(dns);
  const auto held = registry_.lock();
  const std::string before = file_.read();
  auto conf = ResolvConf::parse(before);
  const auto existing = registry_.find(dns.link);
  // The link's previous lines go before new ones are inserted, so publishing twice doesn't leave
  // two sets.
  if (existing && existing->edit) conf.remove(*existing->edit);

  if (!dns.allNames || dns.servers.empty()) {
    // Nothing of a split tunnel can go into the file: take out what an
    // earlier full publish of the link put there, then forget it.
    if (conf.text() != before) file_.write(conf.text());
    if (existing) registry_.erase(dns.link);
    return;
  }
  // insert both changes conf and returns the edit to record, so it has to run before conf.text()
  // is written below.
  RegistryEntry entry{dns, DNSBackendKind::resolvConf, conf.insert(dns.servers, dns.searchDomains)};
  // The record comes first: a crash after it leaves lines that restore finds.
  registry_.put(entry);
  try {
    file_.write(conf.text());
  } catch (const NetworkError&) {
    // The write failed, so the registry goes back to what it held before: the old entry if there
    // was one, otherwise none.
    if (existing) registry_.put(*existing);
    else registry_.erase(dns.link);
    throw;
  }
}

void ResolvConfDNS::remove(const RegistryEntry& entry) {
  const auto held = registry_.lock();
  if (entry.edit) {
    const std::string before = file_.read();
    auto conf = ResolvConf::parse(before);
    conf.remove(*entry.edit);
    // Skips the write when the lines were already gone from the file.
    if (conf.text() != before) file_.write(conf.text());
  }
  // Comes last: if the write throws, the entry remains and removal can be tried again.
  registry_.erase(entry.dns.link);
}

}  // namespace tovik
