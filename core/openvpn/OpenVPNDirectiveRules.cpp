/*
 * Decides what becomes of a directive by its name: kept if its arguments fit a shape, read as a
 * file into a block, or left out with a reason. The table behind this is built on first use and
 * never changes afterwards. The parser asks ruleFor for the rule and acts on whichever alternative
 * it holds, so the entries here are plain data and the work is done there. Names that need more
 * than a shape, such as dev, setenv, dhcp-option, dns, secret and auth-user-pass, have no entry,
 * because the parser deals with them before it looks here.
 */
#include "core/openvpn/OpenVPNDirectiveRules.hpp"

#include <initializer_list>

namespace tovik::openvpn {

namespace {

using Argument = OpenVPNConfig::Argument;
using Shape = OpenVPNConfig::Shape;
using Rule = OpenVPNConfig::Rule;
using Block = OpenVPNConfig::Block;
using Reason = OpenVPNConfig::Reason;

constexpr std::int64_t month = 2'592'000;  // the longest interval, 30 days in seconds
// Upper limit for byte and packet counts, which the month above does not suit.
constexpr std::int64_t int32Max = 2'147'483'647;

Argument num(std::int64_t low, std::int64_t high) { return Argument::number(low, high); }
Argument one(std::initializer_list<const char*> words) { return Argument::words({words.begin(), words.end()}); }

// The first `required` arguments must be present and the rest of the list may be missing from the
// end; `repeating` checks whatever follows the list. The required count matters beyond this table:
// the parser's conflict checks index the arguments of kept directives without looking at their
// number.
Shape shape(int required, std::vector<Argument> arguments, std::optional<Argument> repeating = std::nullopt) {
  return Shape{required, std::move(arguments), std::move(repeating)};
}

// Names are written without leading dashes, since the parser strips "--" before the lookup. Every
// group goes in with insert_or_assign, so a name listed in two groups would silently take the rule
// of the later one.
RuleTable build() {
  RuleTable table;
  // With inConnection false the directive is accepted at the top level only, and inside a
  // <connection> block it stops the import with notInConnection. That is stricter than a LeaveOut
  // name, which is merely noted and skipped there.
  auto keep = [&](std::initializer_list<const char*> names, const Shape& s, bool inConnection) {
    for (const char* name : names) table.insert_or_assign(name, Rule{Rule::Keep{s, inConnection}});
  };

  const Shape none{};
  // Flags without arguments. The final client check looks for "client", or for "tls-client"
  // together with "pull", among the kept items, so leaving these out instead would make such
  // configurations fail as notAClient.
  keep({"client",
        "tls-client",
        "pull",
        "remote-random",
        "remote-random-hostname",
        "persist-key",
        "persist-tun",
        "persist-remote-ip",
        "push-peer-info",
        "preresolve",
        "persist-local-ip",
        "disable-occ",
        "tcp-nodelay",
        "fast-io",
        "passtos",
        "ping-timer-rem",
        "mute-replay-warnings",
        "comp-noadapt",
        "tls-exit",
        "ifconfig-nowarn",
        "route-nopull",
        "allow-pull-fqdn",
        "allow-recursive-routing",
        "block-ipv6"},
       none, false);
  // Also taken inside a <connection> block, like the transport directives that follow.
  keep({"nobind", "float"}, none, true);

  // Transport and connection.
  const Argument protocol =
      one({"udp", "tcp", "tcp-client", "udp4", "tcp4", "tcp4-client", "udp6", "tcp6", "tcp6-client"});
  const Argument port = num(1, 65535);
  // One protocol list serves both this third argument and "proto", and the server forms are absent
  // from it, so "tcp-server" is refused as an invalid argument. The parser's fragment check treats
  // only udp, udp4 and udp6 as UDP: with "fragment 1300", "remote vpn.example 1194 tcp" passes
  // this shape but is refused later as a conflict. A further UDP name added to the list would have
  // to be added to that check too.
  keep({"remote"}, shape(1, {Argument::host(), port, protocol}), true);
  keep({"proto"}, shape(1, {protocol}), true);
  keep({"port", "rport"}, shape(1, {port}), true);
  keep({"connect-retry"}, shape(1, {num(0, month), num(0, month)}), true);
  // Nothing is required here, so the bare directive is valid as well as one with a number.
  keep({"explicit-exit-notify"}, shape(0, {num(0, 10)}), true);
  keep({"tun-mtu"}, shape(1, {num(68, 65535), num(68, 65535)}), true);
  keep({"tun-mtu-extra"}, shape(1, {num(0, 65535)}), true);
  keep({"link-mtu", "udp-mtu"}, shape(1, {num(68, 65535)}), true);
  keep({"mssfix"}, shape(0, {num(0, 65535), one({"mtu", "fixed"})}), true);
  keep({"fragment"}, shape(1, {num(68, 65535), one({"mtu"})}), true);

  // Timing, buffers and compression.
  keep({"topology"}, shape(1, {one({"net30", "p2p", "subnet"})}), false);
  // Zero has to stay in range: it is how a timer is switched off, and the parser's conflict check
  // treats a ping, ping-restart or ping-exit of 0 as not set.
  keep({"session-timeout", "ping", "ping-restart", "ping-exit", "tls-timeout", "hand-window", "tran-window"},
       shape(1, {num(0, month)}), false);
  // Both numbers are required because the conflict check reads arguments 0 and 1 directly.
  // "keepalive 10 60" together with "ping 5" is refused there, while "keepalive 0 0" conflicts
  // with nothing.
  keep({"keepalive"}, shape(2, {num(0, month), num(0, month)}), false);
  keep({"reneg-sec"}, shape(1, {num(0, month), num(0, month)}), false);
  // The second argument is a number of bytes, not a time, hence the other limit.
  keep({"inactive"}, shape(1, {num(0, month), num(0, int32Max)}), false);
  keep({"reneg-bytes", "reneg-pkts"}, shape(1, {num(0, int32Max)}), false);
  keep({"replay-window"}, shape(1, {num(1, 65535), num(0, month)}), false);
  keep({"sndbuf", "rcvbuf"}, shape(1, {num(0, 16'777'216)}), false);
  keep({"socket-flags"}, shape(1, {one({"TCP_NODELAY"})}), false);
  keep({"comp-lzo"}, shape(0, {one({"yes", "no", "adaptive"})}), false);
  keep({"compress"}, shape(0, {one({"lzo", "lz4", "lz4-v2", "stub", "stub-v2", "migrate"})}), false);

  // TLS, identity and ciphers.
  keep({"verify-x509-name"}, shape(1, {Argument::text(), one({"subject", "name", "name-prefix"})}), false);
  // Any word but "server" stops the import instead of being dropped, so a check on the peer's
  // certificate does not vanish unnoticed.
  keep({"remote-cert-tls", "ns-cert-type"}, shape(1, {one({"server"})}), false);
  keep({"remote-cert-eku"}, shape(1, {Argument::text()}), false);
  // The second hex(4) is the repeating argument: "remote-cert-ku a0 88 80" has its first value
  // checked by the list and the other two by the repetition.
  keep({"remote-cert-ku"}, shape(1, {Argument::hex(4)}, Argument::hex(4)), false);
  // Together with the ca and peer-fingerprint blocks, this directive is one of the ways to satisfy
  // the parser's demand for something to trust the server by.
  keep({"peer-fingerprint"}, shape(1, {Argument::fingerprint({32})}), false);
  // The lengths are those of SHA-1 and SHA-256 digests in bytes, the two algorithms that may be
  // named after the hash.
  keep({"verify-hash"}, shape(1, {Argument::fingerprint({20, 32}), one({"SHA1", "SHA256"})}), false);
  // The conflict check compares minimum and maximum as strings. That works while each version is
  // one digit, a dot and one digit: "1.3" sorts after "1.2", but a "1.10" would sort before it.
  keep({"tls-version-min"}, shape(1, {one({"1.0", "1.1", "1.2", "1.3"}), one({"or-highest"})}), false);
  keep({"tls-version-max"}, shape(1, {one({"1.0", "1.1", "1.2", "1.3"})}), false);
  keep({"tls-cert-profile"}, shape(1, {one({"legacy", "preferred", "suiteb", "insecure"})}), false);
  keep({"tls-cipher", "tls-ciphersuites", "tls-groups", "ecdh-curve", "cipher", "data-ciphers", "ncp-ciphers",
        "data-ciphers-fallback", "auth", "compat-mode"},
       shape(1, {Argument::cipherList()}), false);
  // The parser also adds this directive itself when a tls-auth line ends in a direction: "tls-auth
  // ta.key 1" yields the block and "key-direction 1". It checks for 0 or 1 on its own there,
  // without this shape.
  keep({"key-direction"}, shape(1, {one({"0", "1"})}), false);
  keep({"static-challenge"}, shape(2, {Argument::text(), one({"0", "1"}), one({"scrv1", "concat"})}), false);

  // Addresses and routes.
  const Argument gateways = one({"vpn_gateway", "net_gateway", "remote_host"});
  keep({"ifconfig"}, shape(2, {Argument::ipv4(), Argument::ipv4()}), false);
  keep({"ifconfig-ipv6"}, shape(1, {Argument::ipv6Network(), Argument::ipv6()}), false);
  keep({"route"},
       shape(1, {Argument::either(Argument::host(), gateways), Argument::either(Argument::ipv4(), one({"default"})),
                 Argument::either(Argument::ipv4(), one({"vpn_gateway", "net_gateway", "remote_host", "default"})),
                 Argument::either(num(0, 65535), one({"default"}))}),
       false);
  // The prefix length is part of the network, so there is no mask argument and the gateway comes
  // second.
  keep({"route-ipv6"},
       shape(1, {Argument::ipv6Network(), Argument::either(Argument::ipv6(), one({"default"})),
                 Argument::either(num(0, 65535), one({"default"}))}),
       false);
  keep({"route-gateway"}, shape(1, {Argument::either(Argument::ipv4(), one({"dhcp"}))}), false);
  keep({"route-ipv6-gateway"}, shape(1, {Argument::ipv6()}), false);
  keep({"route-metric"}, shape(1, {num(0, 65535)}), false);
  keep({"route-delay"}, shape(0, {num(0, month), num(0, month)}), false);
  // The fixed list is empty and all arguments fall to the repeating one, so the flags may come in
  // any number and order, as in "redirect-gateway def1 ipv6", or not at all.
  keep({"redirect-gateway", "redirect-private"},
       shape(0, {}, one({"local", "autolocal", "def1", "bypass-dhcp", "bypass-dns", "block-local", "ipv6", "!ipv4"})),
       false);
  keep({"pull-filter"}, shape(2, {one({"accept", "ignore", "reject"}), Argument::text()}), false);

  // No shape is needed, as the parser's loadFileReference counts the arguments itself: exactly one
  // path, or for tls-auth a path and a direction. "crl-verify crls dir" is therefore refused.
  // Inline blocks do not depend on these entries, because their tags are matched against Block
  // first. Inside a <connection> block these names are refused.
  for (auto [name, kind] : std::initializer_list<std::pair<const char*, Block>>{
           {"ca", Block::ca},
           {"cert", Block::cert},
           {"extra-certs", Block::extraCerts},
           {"crl-verify", Block::crlVerify},
           {"key", Block::key},
           {"pkcs12", Block::pkcs12},
           {"tls-auth", Block::tlsAuth},
           {"tls-crypt", Block::tlsCrypt},
           {"tls-crypt-v2", Block::tlsCryptV2},
       })
    table.insert_or_assign(name, Rule{Rule::File{kind}});

  // Arguments are not looked at, so even a malformed line of this kind cannot fail the import. The
  // parser records the line number, name and reason and goes on. An unlisted name is dropped in
  // the same way but reported as unknown, so for most names an entry here changes only the reason
  // given.
  auto leaveOut = [&](Reason reason, std::initializer_list<const char*> names) {
    for (const char* name : names) table.insert_or_assign(name, Rule{Rule::LeaveOut{reason}});
  };
  // The lookup takes whole names, not prefixes, which is why each management option is spelled
  // out.
  leaveOut(Reason::setByTovikVPN, {"verb",
                                   "mute",
                                   "log",
                                   "log-append",
                                   "syslog",
                                   "status",
                                   "status-version",
                                   "daemon",
                                   "writepid",
                                   "cd",
                                   "chroot",
                                   "user",
                                   "group",
                                   "nice",
                                   "errors-to-stderr",
                                   "suppress-timestamps",
                                   "machine-readable-output",
                                   "echo",
                                   "config",
                                   "script-security",
                                   "dev-node",
                                   "auth-retry",
                                   "auth-nocache",
                                   "resolv-retry",
                                   "connect-retry-max",
                                   "connect-timeout",
                                   "server-poll-timeout",
                                   "allow-compression",
                                   "remap-usr1",
                                   "tmp-dir",
                                   "disable-dco",
                                   "management",
                                   "management-client",
                                   "management-client-auth",
                                   "management-client-group",
                                   "management-client-user",
                                   "management-external-cert",
                                   "management-external-key",
                                   "management-forget-disconnect",
                                   "management-hold",
                                   "management-log-cache",
                                   "management-query-passwords",
                                   "management-query-proxy",
                                   "management-query-remote",
                                   "management-signal",
                                   "management-up-down"});
  // Besides the options that name a command, this covers those that only change when one runs,
  // such as up-delay and down-pre.
  leaveOut(Reason::runsProgram,
           {"up", "down", "down-pre", "up-delay", "up-restart", "route-up", "route-pre-down", "ipchange", "tls-verify",
            "tls-export-cert", "tls-crypt-v2-verify", "learn-address", "client-connect", "client-disconnect",
            "client-crresponse", "auth-user-pass-verify", "dns-updown", "iproute"});
  // These make openvpn load libraries into its own process rather than start another one.
  leaveOut(Reason::loadsCode, {"plugin", "providers", "engine", "pkcs11-providers"});
  leaveOut(Reason::serverOnly, {"server",
                                "server-bridge",
                                "server-ipv6",
                                "mode",
                                "tls-server",
                                "push",
                                "push-reset",
                                "push-remove",
                                "push-continuation",
                                "client-config-dir",
                                "ccd-exclusive",
                                "client-to-client",
                                "duplicate-cn",
                                "disable",
                                "ifconfig-pool",
                                "ifconfig-pool-persist",
                                "ifconfig-ipv6-pool",
                                "ifconfig-push",
                                "ifconfig-ipv6-push",
                                "ifconfig-push-constraint",
                                "iroute",
                                "iroute-ipv6",
                                "max-clients",
                                "username-as-common-name",
                                "verify-client-cert",
                                "client-cert-not-required",
                                "auth-gen-token",
                                "auth-gen-token-secret",
                                "dh",
                                "tls-crypt-v2-max-age",
                                "port-share",
                                "hash-size",
                                "bcast-buffers",
                                "tcp-queue-limit",
                                "connect-freq",
                                "connect-freq-initial",
                                "stale-routes-check",
                                "x509-username-field",
                                "auth-user-pass-optional",
                                "max-routes-per-client",
                                "override-username",
                                "vlan-tagging",
                                "vlan-accept",
                                "vlan-pvid",
                                "multihome",
                                "peer-id",
                                "auth-token",
                                "auth-token-user",
                                "key-derivation",
                                "protocol-flags",
                                "force-tls-key-material-export",
                                "single-session",
                                "tun-mtu-max"});
  // The parser gives the same reason for a dhcp-option whose kind it does not take.
  leaveOut(Reason::otherPlatform,
           {"route-method",  "ip-win32",     "tap-sleep",         "dhcp-renew",    "dhcp-release",   "dhcp-pre-release",
            "dhcp-internal", "register-dns", "block-outside-dns", "win-sys",       "windows-driver", "allow-nonadmin",
            "service",       "show-net-up",  "msg-channel",       "pause-exit",    "mtu-disc",       "txqueuelen",
            "mark",          "bind-dev",     "route-table",       "cryptoapicert", "setcon",         "lladdr",
            "mktun",         "rmtun",        "rdns-internal"});
  // An auth-user-pass line that names a file gets this reason too, but in the parser, which still
  // keeps the bare directive so that the user is asked.
  leaveOut(Reason::passwordFile, {"askpass", "http-proxy-user-pass"});
  // A setenv line the parser does not accept is reported with this reason as well. Dropping
  // ignore-unknown-option costs nothing here, since unknown directives never stop the import.
  leaveOut(Reason::notSupported, {"http-proxy",
                                  "http-proxy-option",
                                  "http-proxy-override",
                                  "http-proxy-retry",
                                  "http-proxy-timeout",
                                  "socks-proxy",
                                  "socks-proxy-retry",
                                  "capath",
                                  "pkcs11-id",
                                  "pkcs11-id-management",
                                  "pkcs11-cert-private",
                                  "pkcs11-pin-cache",
                                  "pkcs11-private-mode",
                                  "pkcs11-protected-authentication",
                                  "local",
                                  "lport",
                                  "bind",
                                  "proto-force",
                                  "max-packet-size",
                                  "shaper",
                                  "mtu-test",
                                  "mlock",
                                  "parameter",
                                  "gremlin",
                                  "use-prediction-resistance",
                                  "ignore-unknown-option",
                                  "setenv-safe",
                                  "route-noexec",
                                  "ifconfig-noexec",
                                  "ip-remote-hint",
                                  "replay-persist",
                                  "keying-material-exporter",
                                  "client-nat",
                                  "x509-track",
                                  "allow-deprecated-insecure-static-crypto",
                                  "genkey",
                                  "test-crypto",
                                  "help",
                                  "version",
                                  "show-adapters",
                                  "show-ciphers",
                                  "show-curves",
                                  "show-digests",
                                  "show-engines",
                                  "show-gateway",
                                  "show-groups",
                                  "show-net",
                                  "show-pkcs11-ids",
                                  "show-tls",
                                  "show-valid-subnets"});
  leaveOut(Reason::removed, {"tun-ipv6", "max-routes", "no-replay", "compat-names", "no-name-remapping", "opt-verify",
                             "mtu-dynamic", "prng", "ncp-disable", "keysize", "no-iv", "ifconfig-pool-linear"});
  return table;
}

}  // namespace

// The local static is built by the first caller, and C++ makes other threads wait until it is
// complete. It is constant and lives until the program ends, so pointers into it stay valid.
const RuleTable& rules() {
  static const RuleTable table = build();
  return table;
}

// Null means only that the table has no entry, and the caller decides what follows. At the top
// level the parser still keeps a setenv, dhcp-option or dns line it has already checked, whereas
// inside a <connection> block the same names are left out as unknown.
const OpenVPNConfig::Rule* ruleFor(std::string_view name) {
  const auto& table = rules();
  auto it = table.find(name);
  return it == table.end() ? nullptr : &it->second;
}

}  // namespace tovik::openvpn
