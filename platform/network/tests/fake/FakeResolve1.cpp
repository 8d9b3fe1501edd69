// A stand-in for systemd-resolved on a private bus, for tests of the resolved
// DNS back-end: it owns org.freedesktop.resolve1, keeps each link's servers,
// domains and default-route flag as resolved does, and appends every change
// it is asked for to a record file, one JSON line per call.
//
//   tovik_fake_resolve1 --address unix:path=... --record FILE [--state FILE] [--fail METHOD]
//
// --state seeds the links: {"global": ["192.0.2.1"], "links": {"2": {"dns":
// [...], "domains": [["lan", false]], "defaultRoute": true}}}. --fail makes
// that method answer an error (after recording it). "ready" on standard output
// says the name is owned.
#include <arpa/inet.h>
#include <systemd/sd-bus.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace {

using Json = nlohmann::json;

// Servers are kept as an address family with raw bytes (4 or 16), the form the bus carries. The
// bool beside a domain is true for route-only. defaultRoute is optional because "not set" and "set
// to false" give different answers.
struct Link {
  std::vector<std::pair<int, std::vector<unsigned char>>> dns;
  std::vector<std::pair<std::string, bool>> domains;
  std::optional<bool> defaultRoute;

  // What resolved reports when nothing was set: a link with routing-only
  // domains (other than the root) does not volunteer as default route.
  bool effectiveDefaultRoute() const {
    if (defaultRoute) return *defaultRoute;
    bool routeOnly = false;
    // The root as route-only wins wherever it stands in the list. No domains gives true, only a
    // route-only "lan" gives false, "lan" together with "." gives true.
    for (const auto& [name, only] : domains) {
      if (only && name == ".") return true;
      routeOnly = routeOnly || only;
    }
    return !routeOnly;
  }
};

// One instance lives in main() and reaches the handlers as userdata. They all run from the loop
// there, one at a time, so nothing is locked.
struct State {
  std::vector<std::pair<int, std::vector<unsigned char>>> global;
  // findLink() hands out pointers to these values; a std::map does not move its elements when
  // others are added.
  std::map<int, Link> links;
  std::string recordFile;
  std::string failing;
};

// Used to build paths in getLink(), to take them apart in findLink() and to register the fallback
// objects; the three must agree.
const char* kLinkPrefix = "/org/freedesktop/resolve1/link";

std::string addressText(int family, const std::vector<unsigned char>& bytes) {
  char text[INET6_ADDRSTRLEN] = {};
  ::inet_ntop(family, bytes.data(), text, sizeof text);
  return text;
}

std::pair<int, std::vector<unsigned char>> addressBytes(const std::string& text) {
  unsigned char bytes[16] = {};
  if (::inet_pton(AF_INET, text.c_str(), bytes) == 1) return {AF_INET, {bytes, bytes + 4}};
  ::inet_pton(AF_INET6, text.c_str(), bytes);
  return {AF_INET6, {bytes, bytes + 16}};
}

// Writes the call down, then fails it if it is the method chosen with --fail. The setters call
// this before they touch the state and return on a negative result, so a refused call is on record
// but changes nothing. sd-bus turns the negative result and the filled error into the error reply.
int record(State& state, Json call, sd_bus_error* error) {
  std::ofstream out(state.recordFile, std::ios::app);
  // nlohmann::json keeps object keys sorted, so a call always gives the same text ("enable",
  // "ifindex", "method") and tests can compare whole lines.
  out << call.dump() << "\n";
  // The line is in the file before the caller gets its reply, so a test may read the record as
  // soon as its call returns.
  out.flush();
  if (call["method"] == state.failing) return sd_bus_error_set(error, "org.freedesktop.resolve1.Failed", "injected failure");
  return 0;
}

// Is not recorded, since it asks for no change.
int getLink(sd_bus_message* m, void* userdata, sd_bus_error* error) {
  auto& state = *static_cast<State*>(userdata);
  int ifindex = 0;
  int r = sd_bus_message_read(m, "i", &ifindex);
  if (r < 0) return r;
  if (ifindex <= 0) return sd_bus_error_set(error, "org.freedesktop.resolve1.NoSuchLink", "no such link");
  // Creates the link when it is new, so each positive index is accepted and findLink() knows the
  // returned path from now on.
  state.links[ifindex];
  char* path = nullptr;
  // An object path label made from a leading digit is escaped: index 1 ends in "_31". The string
  // is allocated here and has to be freed after the reply has taken it.
  r = sd_bus_path_encode(kLinkPrefix, std::to_string(ifindex).c_str(), &path);
  if (r < 0) return r;
  r = sd_bus_reply_method_return(m, "o", path);
  std::free(path);
  return r;
}

// Reads the whole message before recording or storing anything, so a malformed call leaves no
// trace in either place.
int setLinkDNS(sd_bus_message* m, void* userdata, sd_bus_error* error) {
  auto& state = *static_cast<State*>(userdata);
  int ifindex = 0;
  int r = sd_bus_message_read(m, "i", &ifindex);
  if (r < 0) return r;
  std::vector<std::pair<int, std::vector<unsigned char>>> servers;
  Json texts = Json::array();
  if ((r = sd_bus_message_enter_container(m, 'a', "(iay)")) < 0) return r;
  // Returns 0 at the end of the array and a negative value on an error; the check after the loop
  // tells the two apart.
  while ((r = sd_bus_message_enter_container(m, 'r', "iay")) > 0) {
    int family = 0;
    const void* bytes = nullptr;
    size_t size = 0;
    if ((r = sd_bus_message_read(m, "i", &family)) < 0) return r;
    if ((r = sd_bus_message_read_array(m, 'y', &bytes, &size)) < 0) return r;
    if ((r = sd_bus_message_exit_container(m)) < 0) return r;
    // The array read above points into the message, which does not outlive the call, so the bytes
    // are copied.
    std::vector<unsigned char> copy(static_cast<const unsigned char*>(bytes),
                                    static_cast<const unsigned char*>(bytes) + size);
    texts.push_back(addressText(family, copy));
    servers.emplace_back(family, std::move(copy));
  }
  if (r < 0) return r;
  // Recorded as text, while the state keeps the bytes.
  if ((r = record(state, {{"method", "SetLinkDNS"}, {"ifindex", ifindex}, {"servers", texts}}, error)) < 0) return r;
  state.links[ifindex].dns = std::move(servers);
  return sd_bus_reply_method_return(m, "");
}

// Follows the same order as setLinkDNS(): parse all, record, then replace the link's whole list.
// An empty array therefore clears the domains.
int setLinkDomains(sd_bus_message* m, void* userdata, sd_bus_error* error) {
  auto& state = *static_cast<State*>(userdata);
  int ifindex = 0;
  int r = sd_bus_message_read(m, "i", &ifindex);
  if (r < 0) return r;
  std::vector<std::pair<std::string, bool>> domains;
  Json listed = Json::array();
  if ((r = sd_bus_message_enter_container(m, 'a', "(sb)")) < 0) return r;
  const char* name = nullptr;
  // sd-bus reads a D-Bus boolean into an int; a bool here would be overrun.
  int routeOnly = 0;
  while ((r = sd_bus_message_read(m, "(sb)", &name, &routeOnly)) > 0) {
    domains.emplace_back(name, routeOnly != 0);
    listed.push_back(Json::array({name, routeOnly != 0}));
  }
  if (r < 0) return r;
  if ((r = record(state, {{"method", "SetLinkDomains"}, {"ifindex", ifindex}, {"domains", listed}}, error)) < 0)
    return r;
  state.links[ifindex].domains = std::move(domains);
  return sd_bus_reply_method_return(m, "");
}

int setLinkDefaultRoute(sd_bus_message* m, void* userdata, sd_bus_error* error) {
  auto& state = *static_cast<State*>(userdata);
  int ifindex = 0, enable = 0;
  int r = sd_bus_message_read(m, "ib", &ifindex, &enable);
  if (r < 0) return r;
  if ((r = record(state, {{"method", "SetLinkDefaultRoute"}, {"ifindex", ifindex}, {"enable", enable != 0}},
                  error)) < 0)
    return r;
  // From here on the flag is set, even when it is false, and effectiveDefaultRoute() no longer
  // looks at the domains.
  state.links[ifindex].defaultRoute = enable != 0;
  return sd_bus_reply_method_return(m, "");
}

int revertLink(sd_bus_message* m, void* userdata, sd_bus_error* error) {
  auto& state = *static_cast<State*>(userdata);
  int ifindex = 0;
  int r = sd_bus_message_read(m, "i", &ifindex);
  if (r < 0) return r;
  if ((r = record(state, {{"method", "RevertLink"}, {"ifindex", ifindex}}, error)) < 0) return r;
  // Puts back an empty link instead of erasing it, so its object path still answers, with the
  // defaults.
  state.links[ifindex] = Link{};
  return sd_bus_reply_method_return(m, "");
}

// Serves both property shapes: with an index it writes the manager's (iiay), without one the
// link's (iay). After the first failure the remaining steps are skipped and that error is
// returned.
int appendServer(sd_bus_message* reply, std::optional<int> ifindex, const std::pair<int, std::vector<unsigned char>>& s) {
  int r = ifindex ? sd_bus_message_open_container(reply, 'r', "iiay") : sd_bus_message_open_container(reply, 'r', "iay");
  if (r >= 0 && ifindex) r = sd_bus_message_append(reply, "i", *ifindex);
  if (r >= 0) r = sd_bus_message_append(reply, "i", s.first);
  if (r >= 0) r = sd_bus_message_append_array(reply, 'y', s.second.data(), s.second.size());
  if (r >= 0) r = sd_bus_message_close_container(reply);
  return r;
}

int managerDNS(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void* userdata, sd_bus_error*) {
  auto& state = *static_cast<State*>(userdata);
  int r = sd_bus_message_open_container(reply, 'a', "(iiay)");
  for (const auto& server : state.global) {
    // The 0 becomes an optional that holds 0, not an empty one, so global servers are written in
    // the indexed form under index 0, which belongs to no link.
    if (r >= 0) r = appendServer(reply, 0, server);
  }
  for (const auto& [ifindex, link] : state.links) {
    for (const auto& server : link.dns) {
      if (r >= 0) r = appendServer(reply, ifindex, server);
    }
  }
  return r < 0 ? r : sd_bus_message_close_container(reply);
}

// Lists link domains only; the state holds no global ones.
int managerDomains(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void* userdata,
                   sd_bus_error*) {
  auto& state = *static_cast<State*>(userdata);
  int r = sd_bus_message_open_container(reply, 'a', "(isb)");
  for (const auto& [ifindex, link] : state.links) {
    for (const auto& [name, routeOnly] : link.domains) {
      if (r >= 0) r = sd_bus_message_append(reply, "(isb)", ifindex, name.c_str(), static_cast<int>(routeOnly));
    }
  }
  return r < 0 ? r : sd_bus_message_close_container(reply);
}

// Here the pointer is the Link that findLink() picked, not the State the manager's handlers get.
int linkDNS(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void* found, sd_bus_error*) {
  const auto& link = *static_cast<Link*>(found);
  int r = sd_bus_message_open_container(reply, 'a', "(iay)");
  for (const auto& server : link.dns) {
    if (r >= 0) r = appendServer(reply, std::nullopt, server);
  }
  return r < 0 ? r : sd_bus_message_close_container(reply);
}

int linkDomains(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void* found, sd_bus_error*) {
  const auto& link = *static_cast<Link*>(found);
  int r = sd_bus_message_open_container(reply, 'a', "(sb)");
  for (const auto& [name, routeOnly] : link.domains) {
    if (r >= 0) r = sd_bus_message_append(reply, "(sb)", name.c_str(), static_cast<int>(routeOnly));
  }
  return r < 0 ? r : sd_bus_message_close_container(reply);
}

int linkDefaultRoute(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void* found,
                     sd_bus_error*) {
  // Reports the effective value, so a link nobody configured still gives an answer. The cast to
  // int matches what "b" takes from the argument list.
  return sd_bus_message_append(reply, "b", static_cast<int>(static_cast<Link*>(found)->effectiveDefaultRoute()));
}

// sd-bus calls this for paths below the prefix to learn whether an object exists: 1 with the
// pointer filled in, 0 for none. The pointer goes on to the link property handlers.
int findLink(sd_bus*, const char* path, const char*, void* userdata, void** found, sd_bus_error*) {
  auto& state = *static_cast<State*>(userdata);
  char* name = nullptr;
  if (sd_bus_path_decode(path, kLinkPrefix, &name) <= 0) return 0;
  const int ifindex = std::atoi(name);
  std::free(name);
  // Looks up without creating, so reading an unknown path does not bring a link into being as
  // GetLink does.
  auto link = state.links.find(ifindex);
  if (link == state.links.end()) return 0;
  *found = &link->second;
  return 1;
}

// sd-bus checks a call against these signatures before the handler runs, so each must match the
// types its handler reads or appends.
const sd_bus_vtable managerVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("GetLink", "i", "o", getLink, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("SetLinkDNS", "ia(iay)", "", setLinkDNS, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("SetLinkDomains", "ia(sb)", "", setLinkDomains, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("SetLinkDefaultRoute", "ib", "", setLinkDefaultRoute, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("RevertLink", "i", "", revertLink, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_PROPERTY("DNS", "a(iiay)", managerDNS, 0, 0),
    SD_BUS_PROPERTY("Domains", "a(isb)", managerDomains, 0, 0),
    SD_BUS_VTABLE_END,
};

// Registered as a fallback, so this one table serves every link object. It has properties only;
// changes go through the manager with an index.
const sd_bus_vtable linkVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_PROPERTY("DNS", "a(iay)", linkDNS, 0, 0),
    SD_BUS_PROPERTY("Domains", "a(sb)", linkDomains, 0, 0),
    SD_BUS_PROPERTY("DefaultRoute", "b", linkDefaultRoute, 0, 0),
    SD_BUS_VTABLE_END,
};

// Missing parts count as empty. A file that is no valid JSON throws, which ends the program before
// it says "ready".
void seed(State& state, const std::string& file) {
  std::ifstream in(file);
  const Json seedJson = Json::parse(in);
  const Json global = seedJson.value("global", Json::array());
  const Json links = seedJson.value("links", Json::object());
  for (const auto& server : global) state.global.push_back(addressBytes(server));
  for (const auto& [key, value] : links.items()) {
    // JSON keys are strings, so "2" is turned into index 2. The link exists even if its object is
    // empty.
    Link& link = state.links[std::stoi(key)];
    for (const auto& server : value.value("dns", Json::array())) link.dns.push_back(addressBytes(server));
    for (const auto& domain : value.value("domains", Json::array()))
      link.domains.emplace_back(domain.at(0).get<std::string>(), domain.at(1).get<bool>());
    // Left unset when the key is absent, so that the value is worked out from the domains.
    if (value.contains("defaultRoute")) link.defaultRoute = value["defaultRoute"].get<bool>();
  }
}

}  // namespace

int main(int argc, char** argv) {
  State state;
  std::string address;
  // Takes arguments in pairs and stops before a last one that has no value; an unknown option is
  // passed over with its value.
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string option = argv[i], value = argv[i + 1];
    if (option == "--address") address = value;
    else if (option == "--record") state.recordFile = value;
    else if (option == "--state") seed(state, value);
    else if (option == "--fail") state.failing = value;
  }
  if (address.empty() || state.recordFile.empty()) {
    std::fprintf(stderr, "usage: %s --address ADDRESS --record FILE [--state FILE] [--fail METHOD]\n", argv[0]);
    return 64;
  }
  sd_bus* bus = nullptr;
  int r = sd_bus_new(&bus);
  if (r >= 0) r = sd_bus_set_address(bus, address.c_str());
  // Makes the connection greet the bus daemon and get a unique name, without which it could not
  // request a well-known one.
  if (r >= 0) r = sd_bus_set_bus_client(bus, 1);
  // Each step runs only if those before it worked, so r still holds the first error when it is
  // reported below.
  if (r >= 0) r = sd_bus_start(bus);
  if (r >= 0)
    r = sd_bus_add_object_vtable(bus, nullptr, "/org/freedesktop/resolve1", "org.freedesktop.resolve1.Manager",
                                 managerVtable, &state);
  if (r >= 0)
    r = sd_bus_add_fallback_vtable(bus, nullptr, kLinkPrefix, "org.freedesktop.resolve1.Link", linkVtable, findLink,
                                   &state);
  // Requested last, so that whoever sees the name on the bus finds the objects already there.
  if (r >= 0) r = sd_bus_request_name(bus, "org.freedesktop.resolve1", 0);
  if (r < 0) {
    std::fprintf(stderr, "fake resolve1: %s\n", std::strerror(-r));
    return 1;
  }
  // std::endl flushes, so a parent reading a pipe gets the word at once.
  std::cout << "ready" << std::endl;
  // A positive result means that something was handled and more may be queued, so waiting starts
  // only at 0. The loop has no other end than an error, such as the bus going away.
  while (true) {
    r = sd_bus_process(bus, nullptr);
    if (r < 0) break;
    if (r > 0) continue;
    if (sd_bus_wait(bus, UINT64_MAX) < 0) break;
  }
  sd_bus_flush_close_unref(bus);
  return 0;
}
