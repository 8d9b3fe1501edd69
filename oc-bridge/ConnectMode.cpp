// Connect mode: holds a tunnel with the cookie of an earlier sign-in, insists
// on the certificate accepted then, lets libopenconnect create the tun device
// and run the vpnc-script, and reports the tunnel's addresses, DNS and routes.
#include <arpa/inet.h>
#include <netdb.h>
#include <signal.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include <openconnect.h>

#include "oc-bridge/Modes.hpp"

namespace tovik {

namespace {

// Process-wide, for the signal handler: it touches nothing else.
volatile sig_atomic_t signalCommandFd = -1;
// Set by handle_signal and read by tovik_run_connect, so that a connection attempt broken off by a
// signal ends with status 0 instead of being reported as a failure.
volatile sig_atomic_t signalled = 0;

// The pointer belongs to the session's stored string, so it goes stale once forward() records
// another error; use it at once. Null means that no error has been recorded.
const char* lastError(tovik_session* session) {
  return session->lastEngineError ? session->lastEngineError->c_str() : nullptr;
}

// libopenconnect rejects the server on any nonzero return. Both flags are set before the
// comparison: certificateChecked tells tovik_run_connect that the callback ran, and tlsSeen later
// separates "tls_failed" from "connect_failed". A missing hash or a missing pin counts as a
// mismatch, and the comparison is exact, including case.
int check_certificate(void* context, const char*) {
  auto* session = static_cast<tovik_session*>(context);
  const char* hash = openconnect_get_peer_cert_hash(session->vpn);
  session->tlsSeen = true;
  session->certificateChecked = true;
  if (hash == nullptr || session->serverCertPin == nullptr || strcmp(hash, session->serverCertPin) != 0) {
    tovik_session_fail(session, "tls", "cert_pin_mismatch",
                       "the server's certificate is not the one accepted at sign-in");
    return 1;
  }
  // The certificate is checked again when a running tunnel reconnects; by then tunnelUp is set and
  // the "config" stage is not announced a second time.
  if (!session->tunnelUp) tovik_session_stage(session, "config");
  return 0;
}

// Stands in for getaddrinfo inside libopenconnect and keeps its contract: the return value is a
// getaddrinfo code and the list goes to the caller.
int resolve(void* context, const char* node, const char* service, const struct addrinfo* hints,
            struct addrinfo** result) {
  auto* session = static_cast<tovik_session*>(context);
  int rc;
  // Host names compare without regard to case. Names other than the pinned one, such as a redirect
  // target, still go through the normal lookup.
  if (session->pinnedHost != nullptr && node != nullptr && strcasecmp(node, session->pinnedHost) == 0) {
    struct addrinfo numeric = {};
    // The caller's hints are copied first so that its family and socket type still hold;
    // AI_NUMERICHOST then makes getaddrinfo parse the address without asking a name server.
    if (hints != nullptr) numeric = *hints;
    numeric.ai_flags |= AI_NUMERICHOST;
    rc = getaddrinfo(session->pinnedAddress, service, &numeric, result);
  } else {
    rc = getaddrinfo(node, service, hints, result);
  }
  if (rc != 0) {
    tovik_session_resolve_failed(session, node, rc);
  } else if (session->currentStage != nullptr && strcmp(session->currentStage, "resolve") == 0) {
    // Only the first successful lookup moves the stage on; a lookup made in a later stage leaves
    // the reported stage alone.
    tovik_session_stage(session, "tls");
  }
  return rc;
}

bool addStringItem(cJSON* array, const char* text) {
  cJSON* item = cJSON_CreateString(text);
  // The array owns the item only once it has been added. Until then it must be freed here, and
  // cJSON_Delete accepts null for the case where creation failed.
  if (item == nullptr || !cJSON_AddItemToArray(array, item)) {
    cJSON_Delete(item);
    return false;
  }
  return true;
}

bool isIPv4(const char* text) {
  unsigned char address[4];
  return text != nullptr && inet_pton(AF_INET, text, address) == 1;
}

bool isIPv6(const char* text) {
  unsigned char address[16];
  return text != nullptr && inet_pton(AF_INET6, text, address) == 1;
}

// libopenconnect 9.01 fills only the "netmask" (address/prefix) of an
// AnyConnect gateway's X-CSTP-Address-IP6; the address is the part before the
// slash. The tunnel has that address, so the host must hear of it.
std::string ipv6Address(const struct oc_ip_info* ip) {
  // A usable addr6 wins. Otherwise "2001:db8::5/64" in netmask6 gives "2001:db8::5", which is
  // checked again because a netmask text may hold something else. An empty string means no IPv6
  // address.
  if (isIPv6(ip->addr6)) return ip->addr6;
  if (ip->netmask6 == nullptr) return "";
  const char* slash = strrchr(ip->netmask6, '/');
  std::string address = slash != nullptr ? std::string(ip->netmask6, slash) : ip->netmask6;
  return isIPv6(address.c_str()) ? address : "";
}

bool addRoutes(cJSON* info, const char* key, const struct oc_split_include* routes) {
  // With no routes the key is left out altogether, and that counts as success; false is kept for
  // running out of memory.
  if (routes == nullptr) return true;
  cJSON* array = cJSON_AddArrayToObject(info, key);
  if (array == nullptr) return false;
  for (; routes != nullptr; routes = routes->next) {
    // A route that fails the text check is skipped and the rest are still reported.
    if (tovik_valid_text(routes->route, 128, false) && !addStringItem(array, routes->route)) return false;
  }
  return true;
}

// Builds the event step by step, with ok carrying the first failure forward so that later steps
// are skipped. The caller owns the result; null means that the interface name or address data was
// unusable or that memory ran out.
cJSON* tunnelInfo(tovik_session* session) {
  const char* ifname = openconnect_get_ifname(session->vpn);
  time_t expiry = openconnect_get_auth_expiration(session->vpn);
  const struct oc_ip_info* ip = nullptr;
  if (!tovik_valid_text(ifname, 32, false) || openconnect_get_ip_info(session->vpn, &ip, nullptr, nullptr) != 0 ||
      ip == nullptr)
    return nullptr;
  cJSON* info = tovik_event("tunnel_info");
  bool ok = info != nullptr && tovik_add_string(info, "ifname", ifname);
  if (ok && isIPv4(ip->addr)) {
    cJSON* ipv4 = cJSON_AddObjectToObject(info, "ipv4");
    // A netmask that is not a dotted IPv4 address is omitted without losing the address.
    ok = ipv4 != nullptr && tovik_add_string(ipv4, "address", ip->addr) &&
         (!isIPv4(ip->netmask) || tovik_add_string(ipv4, "netmask", ip->netmask));
  }
  std::string address6 = ipv6Address(ip);
  if (ok && !address6.empty()) {
    cJSON* ipv6 = cJSON_AddObjectToObject(info, "ipv6");
    // A negative prefix means none could be read, and the member is left out; 0 is a real prefix
    // length and is sent.
    int prefix = tovik_ipv6_prefix_length(ip->netmask6);
    ok = ipv6 != nullptr && tovik_add_string(ipv6, "address", address6.c_str()) &&
         (prefix < 0 || cJSON_AddNumberToObject(ipv6, "prefix_length", prefix) != nullptr);
  }
  // The "dns" array is present even when it ends up empty, unlike "domains" and the route lists,
  // which are left out when the gateway gave none.
  cJSON* dns = ok ? cJSON_AddArrayToObject(info, "dns") : nullptr;
  ok = dns != nullptr;
  for (int i = 0; ok && i < 3; ++i) {
    if (tovik_valid_ip(ip->dns[i])) ok = addStringItem(dns, ip->dns[i]);
  }
  if (ok && ip->domain != nullptr && ip->domain[0] != '\0') {
    cJSON* domains = cJSON_AddArrayToObject(info, "domains");
    ok = domains != nullptr;
    std::string text = ip->domain;
    size_t at = 0;
    // Splits at each space or comma: "a.example, b.example" gives "a.example", an empty part
    // between comma and space, and "b.example", each put to the text check. The last part sets at
    // to size + 1, which ends the loop; at equal to size is still a valid start for substr and
    // gives an empty part.
    while (ok && at <= text.size()) {
      size_t end = text.find_first_of(" ,", at);
      if (end == std::string::npos) end = text.size();
      std::string part = text.substr(at, end - at);
      if (tovik_valid_text(part.c_str(), 253, false)) ok = addStringItem(domains, part.c_str());
      at = end + 1;
    }
  }
  ok = ok && addRoutes(info, "split_include", ip->split_includes) &&
       addRoutes(info, "split_exclude", ip->split_excludes);
  if (ok && ip->mtu > 0) ok = cJSON_AddNumberToObject(info, "mtu", ip->mtu) != nullptr;
  // libopenconnect reports 0 when it knows no expiry, and the comparison with the present time
  // drops that along with times already past.
  if (ok && expiry > time(nullptr))
    ok = cJSON_AddNumberToObject(info, "auth_expires_at", static_cast<double>(expiry)) != nullptr;
  // Deleting the root also frees the nested objects and arrays that were attached to it.
  if (!ok) {
    cJSON_Delete(info);
    return nullptr;
  }
  return info;
}

void write_tunnel_info(tovik_session* session) {
  cJSON* info = tunnelInfo(session);
  // tovik_write frees the object whether or not it succeeds, so nothing is deleted here. A failed
  // description costs only a warning; the tunnel stays up.
  if (info == nullptr || tovik_write(session->channel, info) != 0) {
    tovik_write_log(session->channel, "warning", nullptr, "cannot describe the tunnel");
  }
}

// Runs from within openconnect_mainloop and returns nothing, so a failure is stored in the session
// and the loop is told to stop through the command pipe. With stopping set, ended_cleanly does not
// take the resulting -EINTR for a wanted disconnect.
void setup_tun(void* context) {
  auto* session = static_cast<tovik_session*>(context);
  tovik_session_stage(session, "tunnel");
  // While this is set, forward() records the first script failure that libopenconnect reports;
  // outside this window such a message is only logged.
  session->scriptRunning = true;
  int rc = openconnect_setup_tun_device(session->vpn, session->scriptCommand.c_str(), nullptr);
  session->scriptRunning = false;
  if (rc != 0) {
    tovik_session_fail(session, "tunnel", "tunnel_setup_failed", lastError(session));
    session->stopping = true;
    tovik_session_command(session, 'x');
    return;
  }
  tovik_session_stage(session, "routes_dns");
  // A return of 0 from the device setup does not settle the matter: a script failure recorded
  // during the call also ends the tunnel.
  if (session->scriptFailure) {
    tovik_session_fail(session, "routes_dns", "script_failed", session->scriptFailure->c_str());
    session->stopping = true;
    tovik_session_command(session, 'x');
    return;
  }
  // Set only after both the device and the script have passed. From here on ended_cleanly names a
  // lost session or a timeout rather than a rejected sign-in.
  session->tunnelUp = true;
  write_tunnel_info(session);
  tovik_session_stage(session, "connected");
}

void reconnected(void* context) {
  auto* session = static_cast<tovik_session*>(context);
  // The drop that led to the reconnect must not be reported later as the reason the tunnel ended.
  // The tunnel is then described afresh, as its addresses or routes may have changed.
  tovik_session_clear_failure(session);
  write_tunnel_info(session);
  tovik_session_stage(session, "connected");
}

// Sorts the result of openconnect_mainloop and, for results other than the first two, records a
// failure. It reads the current stage, so it must run before the stage becomes "disconnect".
bool ended_cleanly(tovik_session* session, int result) {
  const char* stage = session->currentStage;
  switch (result) {
    // The loop returns -EINTR after the command 'x' and -ECONNABORTED after 'd'. Either is a clean
    // end when it came from the host or a signal, but not when setup_tun sent 'x' after a failure.
    case -EINTR:
    case -ECONNABORTED:
      return !session->stopping;
    case -EPIPE:
      tovik_session_fail(session, stage, "server_terminated", lastError(session));
      return false;
    // The gateway no longer accepts the cookie. Before the tunnel was up that is a rejected
    // session; afterwards reconnectRefused, set by forward(), tells a gateway that forbids
    // resuming from a session that has run out.
    case -EPERM:
      if (session->tunnelUp) {
        tovik_session_fail(session, "connected", session->reconnectRefused ? "session_not_resumed" : "session_expired",
                           lastError(session));
      } else {
        tovik_session_fail(session, "config", "session_rejected", lastError(session));
      }
      return false;
    default:
      tovik_session_fail(session, stage, session->tunnelUp ? "reconnect_timeout" : "protocol_error",
                         lastError(session));
      return false;
  }
}

void handle_signal(int number) {
  // The handler can interrupt code between a failed call and its check of errno, and write may
  // change errno, so the old value is put back.
  int saved = errno;
  signalled = 1;
  if (signalCommandFd >= 0) {
    // SIGHUP detaches and keeps the session on the gateway; SIGTERM and SIGINT cancel, which logs
    // it off. Writing one byte to the pipe is allowed in a signal handler, whereas calling into
    // libopenconnect is not.
    char command = number == SIGHUP ? 'd' : 'x';
    ssize_t ignored = write(signalCommandFd, &command, 1);
    (void)ignored;
  }
  errno = saved;
}

int handle_signals(int commandFd) {
  // The descriptor is stored before any handler is installed, so the first signal caught already
  // finds the pipe.
  signalCommandFd = commandFd;
  struct sigaction action = {};
  action.sa_handler = handle_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (int number : {SIGTERM, SIGINT, SIGHUP}) {
    if (sigaction(number, &action, nullptr) != 0) return -1;
  }
  return 0;
}

}  // namespace

// The decimal number after the last "/" of libopenconnect's IPv6 netmask text.
int tovik_ipv6_prefix_length(const char* netmask) {
  // Returns -1 for a null text, a missing slash, nothing after the slash, a character other than a
  // digit, or a number above 128. "2001:db8::5/64" goes through 6 to 64.
  if (netmask == nullptr) return -1;
  const char* slash = strrchr(netmask, '/');
  if (slash == nullptr || slash[1] == '\0') return -1;
  int value = 0;
  for (const char* p = slash + 1; *p != '\0'; ++p) {
    if (*p < '0' || *p > '9') return -1;
    value = value * 10 + (*p - '0');
    // Checking after every digit keeps value at 128 or less before the next multiplication, so a
    // long run of digits cannot overflow the int.
    if (value > 128) return -1;
  }
  return value;
}

// Checks the whole start line before touching libopenconnect, then connects and stays in the main
// loop until the tunnel ends. Returns 0 for a wanted end, 65 for unacceptable input, 69 when the
// connection or tunnel failed, 70 when setup failed and 71 when memory ran out.
int tovik_run_connect(tovik_io* io, cJSON* start) {
  tovik_session* session = tovik_new_session();
  if (session == nullptr) {
    tovik_write_error(io, nullptr, "internal", "out of memory");
    return 71;
  }
  const char *protocol, *url, *cookie, *pin, *script, *os, *level;
  if (!tovik_string_member(start, "protocol", &protocol) || !tovik_known_protocol(protocol))
    return tovik_refuse(io, "unknown protocol");
  if (!tovik_string_member(start, "connect_url", &url) || !tovik_valid_https_url(url))
    return tovik_refuse(io, "invalid connect_url");
  if (!tovik_string_member(start, "cookie", &cookie) || !tovik_valid_cookie(cookie))
    return tovik_refuse(io, "invalid cookie");
  if (!tovik_string_member(start, "server_cert_pin", &pin) || !tovik_valid_pin(pin))
    return tovik_refuse(io, "invalid server_cert_pin");
  const cJSON* resolvePin = cJSON_GetObjectItemCaseSensitive(start, "resolve");
  if (resolvePin != nullptr) {
    const char *host = nullptr, *ip = nullptr;
    if (!cJSON_IsObject(resolvePin) || !tovik_string_member(resolvePin, "host", &host) ||
        !tovik_valid_text(host, 253, false) || !tovik_string_member(resolvePin, "ip", &ip) || !tovik_valid_ip(ip))
      return tovik_refuse(io, "invalid resolve");
    session->pinnedHost = host;
    session->pinnedAddress = ip;
  }
  if (!tovik_string_member(start, "vpnc_script", &script) || !tovik_valid_script_path(script))
    return tovik_refuse(io, "invalid vpnc_script");
  if (!tovik_string_member(start, "reported_os", &os) || (os != nullptr && !tovik_known_os(os)))
    return tovik_refuse(io, "invalid reported_os");
  // Zero is outside the accepted range of 576 to 9000 and stands for no request, in which case
  // libopenconnect picks the MTU itself.
  long mtu = 0;
  if (!tovik_int_member(start, "mtu", 576, 9000, &mtu)) return tovik_refuse(io, "invalid mtu");
  bool disableUDP = false;
  if (!tovik_bool_member(start, "disable_udp", &disableUDP)) return tovik_refuse(io, "invalid disable_udp");
  long reconnectTimeout = 300;
  if (!tovik_int_member(start, "reconnect_timeout", 0, 3600, &reconnectTimeout))
    return tovik_refuse(io, "invalid reconnect_timeout");
  int logLevel = -1;
  if (!tovik_string_member(start, "log_level", &level) || (logLevel = tovik_log_level(level)) < 0)
    return tovik_refuse(io, "invalid log_level");

  session->protocol = protocol;
  // The session holds a pointer, not a copy. The text behind it must outlive the main loop,
  // because check_certificate reads it again on a reconnect.
  session->serverCertPin = pin;
  try {
    // The shell that runs the script takes the two assignments: the script
    // installs no DNS of its own; the helper publishes it from "tunnel_info".
    session->scriptCommand = std::string("INTERNAL_IP4_DNS= CISCO_DEF_DOMAIN= ") + script;
  } catch (...) {
    tovik_write_error(io, nullptr, "internal", "out of memory");
    return 71;
  }
  tovik_session_init(session, io, logLevel);
  session->endOfInputCommand = 'd';  // the helper went away: detach, keep the session for a restart

  if (openconnect_init_ssl() != 0 ||
      (session->vpn = openconnect_vpninfo_new(kUserAgent, check_certificate, nullptr, nullptr, tovik_session_progress,
                                              session)) == nullptr) {
    tovik_write_error(io, nullptr, "internal", "cannot set up libopenconnect");
    return 70;
  }
  openconnect_set_loglevel(session->vpn, session->logLevel);
  // With the system's authorities switched off, a certificate is not accepted on their word, and
  // the decision falls to check_certificate.
  openconnect_set_system_trust(session->vpn, 0);
  openconnect_override_getaddrinfo(session->vpn, resolve);
  if (openconnect_set_protocol(session->vpn, protocol) != 0 ||
      (os != nullptr && openconnect_set_reported_os(session->vpn, os) != 0) ||
      openconnect_parse_url(session->vpn, url) != 0 || openconnect_set_cookie(session->vpn, cookie) != 0) {
    tovik_write_error(io, nullptr, "invalid_input", "the gateway address, protocol or cookie was not accepted");
    return 65;
  }
  if (mtu > 0) openconnect_set_reqmtu(session->vpn, static_cast<int>(mtu));
  if (disableUDP) openconnect_disable_dtls(session->vpn);
  openconnect_set_setup_tun_handler(session->vpn, setup_tun);
  openconnect_set_reconnected_handler(session->vpn, reconnected);
  // The pipe must exist first, since both the host listener and the signal handlers send their
  // commands through it.
  session->commandFd = openconnect_setup_cmd_pipe(session->vpn);
  if (session->commandFd < 0 || tovik_session_listen(session) != 0 || handle_signals(session->commandFd) != 0) {
    tovik_write_error(io, nullptr, "internal", "cannot listen for the host's commands");
    return 70;
  }

  tovik_session_stage(session, "resolve");
  int rc = openconnect_make_cstp_connection(session->vpn);
  // The pin is the whole trust decision: a connection that somehow never
  // showed its certificate to check_certificate is checked here, not trusted.
  if (rc == 0 && !session->certificateChecked) {
    const char* hash = openconnect_get_peer_cert_hash(session->vpn);
    if (hash == nullptr || strcmp(hash, pin) != 0) {
      tovik_session_fail(session, "tls", "cert_pin_mismatch",
                         "the server's certificate is not the one accepted at sign-in");
      rc = -EPERM;
    }
  }
  if (rc != 0) {
    // A cancelled attempt ends quietly, but a failure already recorded, such as a pin mismatch, is
    // still reported.
    if ((tovik_session_cancelled(session) || signalled) && session->failureCode == nullptr) return 0;
    // EPERM is 1, so this is the same value as -EPERM.
    if (rc == -1) {
      tovik_session_fail(session, "config", "session_rejected", lastError(session));
    } else if (session->currentStage != nullptr && strcmp(session->currentStage, "config") == 0) {
      tovik_session_fail(session, "config", "protocol_error", lastError(session));
    } else {
      tovik_session_fail(session, "tls", session->tlsSeen ? "tls_failed" : "connect_failed", lastError(session));
    }
    tovik_session_report_failure(session, "internal");
    return 69;
  }
  // Failing to set up UDP is not fatal: DTLS is switched off and the traffic stays on the TLS
  // connection.
  if (!disableUDP && openconnect_setup_dtls(session->vpn, 60) != 0) {
    tovik_write_log(io, "warning", "udp_unavailable", "UDP transport is not available; the tunnel runs over TLS");
    openconnect_disable_dtls(session->vpn);
  }
  for (;;) {
    rc = openconnect_mainloop(session->vpn, static_cast<int>(reconnectTimeout), RECONNECT_INTERVAL_MIN);
    if (rc != 0) break;
    tovik_session_stage(session, "tls");  // paused by the host's "reconnect": run again, which reconnects
  }
  bool clean = ended_cleanly(session, rc);
  tovik_session_stage(session, "disconnect");
  if (clean) return 0;
  tovik_session_report_failure(session, "internal");
  return 69;
}

}  // namespace tovik
