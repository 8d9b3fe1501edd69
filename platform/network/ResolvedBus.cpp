/*
 * Encodes calls to systemd-resolved as D-Bus messages and decodes the replies into plain structs.
 * Reads fetch properties of the manager or of a link object, and changes go through manager
 * methods that take an interface index. Each method makes its own blocking calls on the one shared
 * connection and keeps no result between calls. A negative sd-bus result becomes a NetworkError,
 * except in connect and running, which report it as an absent value or false.
 */
#include "platform/network/ResolvedBus.hpp"

#include <arpa/inet.h>
#include <systemd/sd-bus.h>

#include <cstring>

#include "platform/dbus/BusValues.hpp"
#include "platform/network/NetworkError.hpp"

namespace tovik {

namespace {

constexpr const char* kService = "org.freedesktop.resolve1";
constexpr const char* kManagerPath = "/org/freedesktop/resolve1";
constexpr const char* kManager = "org.freedesktop.resolve1.Manager";
constexpr const char* kLink = "org.freedesktop.resolve1.Link";
constexpr std::chrono::seconds kCallTimeout{5};

using dbus::Error;
using dbus::Message;

// For calls that failed: the text is drawn from the D-Bus error together with the result code.
NetworkError failed(const char* step, const std::string& what, const Error& error, int r) {
  return NetworkError::preferences(step, what + ": " + error.text(r));
}

// For replies that arrived but couldn't be decoded. There is no D-Bus error then, so the text
// comes from r, a negative errno value.
NetworkError unreadable(const char* what, int r) {
  return NetworkError::preferences("DNS settings", std::string("cannot read resolved's ") + what + ": " +
                                                       std::strerror(-r));
}

std::optional<std::string> addressText(int family, const void* bytes, std::size_t size) {
  char text[INET6_ADDRSTRLEN] = {};
  // The byte count comes from the message, so it must match the family before inet_ntop reads 4 or
  // 16 bytes. A mismatch or another family gives no text.
  if ((family == AF_INET && size == 4) || (family == AF_INET6 && size == 16)) {
    if (::inet_ntop(family, bytes, text, sizeof text)) return std::string(text);
  }
  return std::nullopt;
}

}  // namespace

ResolvedBus::~ResolvedBus() = default;

std::optional<ResolvedBus> ResolvedBus::connect(const std::string& address) {
  try {
    // Only a BusError becomes "none"; other exceptions pass through to the caller.
    return ResolvedBus(dbus::connect(address, kCallTimeout));
  } catch (const dbus::BusError&) {
    return std::nullopt;
  }
}

bool ResolvedBus::running() {
  Error error;
  Message reply;
  // The question goes to the bus daemon, not to resolved, which is why it doesn't start the
  // service. A failed call counts as not running.
  if (sd_bus_call_method(bus_.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                         "NameHasOwner", &error.value, &reply.value, "s", kService) < 0)
    return false;
  // sd-bus stores a "b" value in an int, so a C++ bool would be too small to receive it.
  int owned = 0;
  return sd_bus_message_read(reply.value, "b", &owned) >= 0 && owned != 0;
}

std::vector<ResolvedBus::Server> ResolvedBus::dns() {
  Error error;
  Message reply;
  int r = sd_bus_get_property(bus_.get(), kService, kManagerPath, kManager, "DNS", &error.value, &reply.value,
                              "a(iiay)");
  if (r < 0) throw failed("DNS settings", "cannot read resolved's DNS servers", error, r);
  std::vector<Server> out;
  if ((r = sd_bus_message_enter_container(reply.value, 'a', "(iiay)")) < 0) throw unreadable("DNS servers", r);
  // Entering a struct returns 1 while elements remain, 0 at the end of the array and a negative
  // value on error. Each struct must be read to its end and left before the next can be entered.
  while ((r = sd_bus_message_enter_container(reply.value, 'r', "iiay")) > 0) {
    int ifindex = 0, family = 0;
    const void* bytes = nullptr;
    std::size_t size = 0;
    if ((r = sd_bus_message_read(reply.value, "ii", &ifindex, &family)) < 0 ||
        (r = sd_bus_message_read_array(reply.value, 'y', &bytes, &size)) < 0 ||
        (r = sd_bus_message_exit_container(reply.value)) < 0)
      throw unreadable("DNS servers", r);
    // bytes points into the reply, so the address is turned into a string of its own while the
    // reply is alive. Entries whose address can't be shown as text are left out, without failing
    // the whole list.
    if (auto text = addressText(family, bytes, size)) out.push_back({ifindex, *text});
  }
  // Tells the two ways out of the loop apart: 0 is the normal end, below 0 a broken reply.
  if (r < 0) throw unreadable("DNS servers", r);
  return out;
}

std::vector<ResolvedBus::Domain> ResolvedBus::domains() {
  Error error;
  Message reply;
  int r = sd_bus_get_property(bus_.get(), kService, kManagerPath, kManager, "Domains", &error.value, &reply.value,
                              "a(isb)");
  if (r < 0) throw failed("DNS settings", "cannot read resolved's domains", error, r);
  std::vector<Domain> out;
  if ((r = sd_bus_message_enter_container(reply.value, 'a', "(isb)")) < 0) throw unreadable("domains", r);
  while (true) {
    int ifindex = 0, routeOnly = 0;
    const char* name = nullptr;
    // Reads a whole struct in one step, since it holds only basic types. The result is 0 once the
    // array is used up. name belongs to the reply and is copied into the Domain.
    r = sd_bus_message_read(reply.value, "(isb)", &ifindex, &name, &routeOnly);
    if (r <= 0) break;
    out.push_back({ifindex, name, routeOnly != 0});
  }
  if (r < 0) throw unreadable("domains", r);
  return out;
}

bool ResolvedBus::defaultRoute(int ifindex) {
  Error error;
  Message reply;
  // Takes two round trips: the manager turns the index into the object path of the link, then the
  // flag is read from that object. The link may vanish in between, in which case the second call
  // fails.
  int r = sd_bus_call_method(bus_.get(), kService, kManagerPath, kManager, "GetLink", &error.value, &reply.value,
                             "i", ifindex);
  if (r < 0) throw failed("find service", "resolved does not know link " + std::to_string(ifindex), error, r);
  const char* path = nullptr;
  if ((r = sd_bus_message_read(reply.value, "o", &path)) < 0) throw unreadable("links", r);
  const std::string linkPath = path;
  // A fresh error and reply for the second call, so that the first call's values aren't
  // overwritten while still held.
  Error propertyError;
  Message property;
  int enabled = 0;
  r = sd_bus_get_property(bus_.get(), kService, linkPath.c_str(), kLink, "DefaultRoute", &propertyError.value,
                          &property.value, "b");
  if (r < 0) throw failed("DNS settings", "cannot read resolved's default-route flag", propertyError, r);
  if ((r = sd_bus_message_read(property.value, "b", &enabled)) < 0) throw unreadable("default-route flag", r);
  return enabled != 0;
}

void ResolvedBus::setLinkDNS(int ifindex, const std::vector<std::string>& servers) {
  Message call;
  // From here on r carries the first failure: each later step runs only while r is not negative,
  // and the single check at the end reports it. The message is sent only if every step of building
  // it worked.
  int r = sd_bus_message_new_method_call(bus_.get(), &call.value, kService, kManagerPath, kManager, "SetLinkDNS");
  if (r >= 0) r = sd_bus_message_append(call.value, "i", ifindex);
  if (r >= 0) r = sd_bus_message_open_container(call.value, 'a', "(iay)");
  for (const auto& server : servers) {
    // Large enough for both families. An IPv4 address fills just the first 4 bytes, and size tells
    // how many are sent.
    in6_addr bytes{};
    int family = AF_INET;
    std::size_t size = 4;
    if (::inet_pton(AF_INET, server.c_str(), &bytes) != 1) {
      family = AF_INET6;
      size = 16;
      // Text that is neither kind of address stops the call before anything is sent, so the link
      // keeps its current servers.
      if (::inet_pton(AF_INET6, server.c_str(), &bytes) != 1)
        throw NetworkError::refused("the DNS server is not an IP address");
    }
    if (r >= 0) r = sd_bus_message_open_container(call.value, 'r', "iay");
    if (r >= 0) r = sd_bus_message_append(call.value, "i", family);
    if (r >= 0) r = sd_bus_message_append_array(call.value, 'y', &bytes, size);
    if (r >= 0) r = sd_bus_message_close_container(call.value);
  }
  // Closes the outer array. With no servers it is empty, but still a complete argument.
  if (r >= 0) r = sd_bus_message_close_container(call.value);
  Error error;
  Message reply;
  // A timeout of 0 selects the connection's default.
  if (r >= 0) r = sd_bus_call(bus_.get(), call.value, 0, &error.value, &reply.value);
  if (r < 0) throw failed("save", "resolved refused the DNS servers", error, r);
}

void ResolvedBus::setLinkDomains(int ifindex, const std::vector<std::pair<std::string, bool>>& domains) {
  Message call;
  int r = sd_bus_message_new_method_call(bus_.get(), &call.value, kService, kManagerPath, kManager,
                                         "SetLinkDomains");
  if (r >= 0) r = sd_bus_message_append(call.value, "i", ifindex);
  if (r >= 0) r = sd_bus_message_open_container(call.value, 'a', "(sb)");
  for (const auto& [name, routeOnly] : domains) {
    // The flag is widened to int because that is how sd-bus takes a "b" argument. The order of the
    // list is kept in the message.
    if (r >= 0) r = sd_bus_message_append(call.value, "(sb)", name.c_str(), static_cast<int>(routeOnly));
  }
  if (r >= 0) r = sd_bus_message_close_container(call.value);
  Error error;
  Message reply;
  if (r >= 0) r = sd_bus_call(bus_.get(), call.value, 0, &error.value, &reply.value);
  if (r < 0) throw failed("save", "resolved refused the domains", error, r);
}

void ResolvedBus::setLinkDefaultRoute(int ifindex, bool enable) {
  Error error;
  Message reply;
  // A fixed argument list needs no message built by hand, unlike the array calls above.
  const int r = sd_bus_call_method(bus_.get(), kService, kManagerPath, kManager, "SetLinkDefaultRoute",
                                   &error.value, &reply.value, "ib", ifindex, static_cast<int>(enable));
  if (r < 0) throw failed("save", "resolved refused the default-route flag", error, r);
}

// Drops the link's DNS settings made through the calls above in one step: servers, domains and
// default-route flag.
void ResolvedBus::revertLink(int ifindex) {
  Error error;
  Message reply;
  const int r = sd_bus_call_method(bus_.get(), kService, kManagerPath, kManager, "RevertLink", &error.value,
                                   &reply.value, "i", ifindex);
  if (r < 0) throw failed("save", "resolved could not revert the link", error, r);
}

}  // namespace tovik
