#!/bin/bash
# A throw-away AnyConnect gateway for tests: two network namespaces joined by
# one veth pair, a CA and server certificate made with openssl, and Debian's
# ocserv with a password file, all named after the owner's process id.
#
#   [tvk-cli-ID] tvc-ID 10.231.0.2/24 <==veth==> tvs-ID 10.231.0.1/24 [tvk-srv-ID]
#                                                  ocserv :4443 tcp+udp
#                                                  ocserv :4444 tcp+udp, groups
#                                                    "Engineering" and "Sales"
#   tunnel pools 10.232.0.0/24 and fd00:232::/48 (a /64 each), DNS 10.232.0.53,
#   domains "lab.test, corp.lab.test", routes 10.232.0.0/24 and 10.233.0.0/16
#
# Nothing is configured in the host's namespace; the only file outside the
# lab folder is /etc/netns/tvk-cli-ID/resolv.conf, which `ip netns exec`
# binds over /etc/resolv.conf inside the client namespace.
#
#   ocserv-lab.sh up DIR OWNER_PID   build the lab; writes DIR/lab.env
#   ocserv-lab.sh down DIR           tear it down (idempotent)
#   ocserv-lab.sh stop-server DIR    kill ocserv, keep the namespaces
#   ocserv-lab.sh start-server DIR   start ocserv again after stop-server
#   ocserv-lab.sh fake-gateway DIR gp|fortinet PORT
#                                    start fake-gateway.py on 10.231.0.1:PORT in
#                                    the server namespace, with the lab's
#                                    certificate, user and password
#
# `up` arms its teardown before the first change, and leaves a watcher that
# tears the lab down when OWNER_PID ends, so a crashed test cleans up too.
set -euo pipefail

cmd=${1:?usage: ocserv-lab.sh up|down|stop-server|start-server|fake-gateway DIR [ARGUMENTS]}
dir=${2:?lab folder missing}

kill_namespace_processes() {
  local ns=$1 pids
  pids=$(ip netns pids "$ns" 2>/dev/null || true)
  [ -n "$pids" ] && kill -9 $pids 2>/dev/null || true
}

stop_server() {
  if [ -s "$dir/ocserv.pgid" ]; then
    for group in $(cat "$dir/ocserv.pgid"); do
      kill -9 -- "-$group" 2>/dev/null || true
    done
    rm -f "$dir/ocserv.pgid"
  fi
}

start_server() {
  # shellcheck disable=SC1091
  . "$dir/lab.env"
  : >"$dir/ocserv.pgid"
  for conf in ocserv ocserv-groups; do
    ip netns exec "$LAB_SERVER_NS" setsid ocserv -f -c "$dir/$conf.conf" >>"$dir/$conf.log" 2>&1 &
    echo $! >>"$dir/ocserv.pgid"
  done
  for port in 4443 4444; do
    wait_for 200 ip netns exec "$LAB_CLIENT_NS" bash -c "exec 3<>/dev/tcp/10.231.0.1/$port" ||
      { echo "ocserv-lab: ocserv did not start" >&2; cat "$dir"/ocserv*.log >&2; exit 1; }
  done
}

fake_gateway() {
  local kind=${1:?gateway kind missing} port=${2:?port missing}
  # shellcheck disable=SC1091
  . "$dir/lab.env"
  ip netns exec "$LAB_SERVER_NS" setsid /usr/bin/python3 "$(dirname "$(readlink -f "$0")")/fake-gateway.py" \
    "$kind" 10.231.0.1 "$port" "$dir/server.pem" "$dir/server.key" "$LAB_USER" "$LAB_PASSWORD" \
    </dev/null >>"$dir/fake-$kind.log" 2>&1 &
  wait_for 200 ip netns exec "$LAB_CLIENT_NS" bash -c "exec 3<>/dev/tcp/10.231.0.1/$port" ||
    { echo "ocserv-lab: the fake $kind gateway did not start" >&2; cat "$dir/fake-$kind.log" >&2; exit 1; }
}

down() {
  [ -f "$dir/lab.env" ] || { rm -rf -- "$dir"; return 0; }
  # shellcheck disable=SC1091
  . "$dir/lab.env"
  if [ -s "$dir/watcher.pid" ] && [ "$(cat "$dir/watcher.pid")" != "${TOVIK_LAB_WATCHER:-}" ]; then
    kill -- "-$(cat "$dir/watcher.pid")" 2>/dev/null || true
  fi
  stop_server
  for ns in "$LAB_CLIENT_NS" "$LAB_SERVER_NS"; do
    kill_namespace_processes "$ns"
    ip netns del "$ns" 2>/dev/null || true
  done
  rm -rf -- "/etc/netns/$LAB_CLIENT_NS"
  rmdir /etc/netns 2>/dev/null || true
  rm -rf -- "$dir"
}

wait_for() {  # wait_for TRIES COMMAND...: polls every 50 ms
  local tries=$1
  shift
  until "$@" >/dev/null 2>&1; do
    tries=$((tries - 1))
    [ "$tries" -gt 0 ] || return 1
    sleep 0.05
  done
}

up() {
  local owner=${1:?owner pid missing}
  local cli="tvk-cli-$owner" srv="tvk-srv-$owner"
  mkdir -p "$dir"
  cat >"$dir/lab.env" <<ENV
LAB_CLIENT_NS=$cli
LAB_SERVER_NS=$srv
ENV
  trap 'down' EXIT

  ip netns add "$cli"
  ip netns add "$srv"
  ip -n "$cli" link set lo up
  ip -n "$srv" link set lo up
  ip -n "$cli" link add "tvc-$owner" type veth peer name "tvs-$owner" netns "$srv"
  ip -n "$cli" addr add 10.231.0.2/24 dev "tvc-$owner"
  ip -n "$srv" addr add 10.231.0.1/24 dev "tvs-$owner"
  ip -n "$cli" link set "tvc-$owner" up
  ip -n "$srv" link set "tvs-$owner" up
  mkdir -p "/etc/netns/$cli"
  printf 'nameserver 10.231.0.1\nsearch lab-outside.test\n' >"/etc/netns/$cli/resolv.conf"

  openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=Tovik Lab CA" \
    -keyout "$dir/ca.key" -out "$dir/ca.pem" 2>/dev/null
  openssl req -newkey rsa:2048 -nodes -subj "/CN=vpn.lab.test" \
    -keyout "$dir/server.key" -out "$dir/server.csr" 2>/dev/null
  printf 'subjectAltName=DNS:vpn.lab.test,IP:10.231.0.1\nextendedKeyUsage=serverAuth\n' >"$dir/server.ext"
  openssl x509 -req -in "$dir/server.csr" -CA "$dir/ca.pem" -CAkey "$dir/ca.key" -CAcreateserial -days 2 \
    -extfile "$dir/server.ext" -out "$dir/server.pem" 2>/dev/null
  local pin
  pin="pin-sha256:$(openssl x509 -in "$dir/server.pem" -noout -pubkey | openssl pkey -pubin -outform der |
    openssl dgst -sha256 -binary | base64)"

  local user=tovik password
  password="lab-$(openssl rand -hex 12)"
  printf '%s\n%s\n' "$password" "$password" | ocpasswd -c "$dir/ocpasswd" "$user"

  cat >"$dir/ocserv.conf" <<CONF
auth = "plain[passwd=$dir/ocpasswd]"
listen-host = 10.231.0.1
tcp-port = 4443
udp-port = 4443
socket-file = $dir/ocserv.sock
pid-file = $dir/ocserv.pid
server-cert = $dir/server.pem
server-key = $dir/server.key
isolate-workers = false
max-clients = 16
max-same-clients = 0
rate-limit-ms = 0
max-ban-score = 0
min-reauth-time = 0
auth-timeout = 240
cookie-timeout = 300
deny-roaming = false
keepalive = 32400
dpd = 90
try-mtu-discovery = false
use-occtl = false
log-level = 2
device = vpns
predictable-ips = true
ipv4-network = 10.232.0.0
ipv4-netmask = 255.255.255.0
ipv6-network = fd00:232::/48
ipv6-subnet-prefix = 64
dns = 10.232.0.53
default-domain = lab.test, corp.lab.test
route = 10.232.0.0/255.255.255.0
route = 10.233.0.0/255.255.0.0
cisco-client-compat = true
dtls-legacy = true
CONF
  # A second gateway whose users pick a group on the first form.
  printf '%s\n%s\n' "$password" "$password" | ocpasswd -c "$dir/ocpasswd-groups" -g "Engineering,Sales" "$user"
  sed -e "s|$dir/ocpasswd|$dir/ocpasswd-groups|; s|= 4443|= 4444|; s|ocserv.sock|ocserv-groups.sock|" \
    -e "s|ocserv.pid|ocserv-groups.pid|; s|= vpns|= vpng|; s|10.232.0.0|10.234.0.0|; s|fd00:232::|fd00:234::|" \
    "$dir/ocserv.conf" >"$dir/ocserv-groups.conf"
  printf 'select-group = Engineering\nselect-group = Sales[Sales Team]\nauto-select-group = false\n' \
    >>"$dir/ocserv-groups.conf"

  start_server

  cat >>"$dir/lab.env" <<ENV
LAB_SERVER_ADDRESS=10.231.0.1
LAB_SERVER_URL=https://10.231.0.1:4443
LAB_GROUPS_URL=https://10.231.0.1:4444
LAB_SERVER_PIN=$pin
LAB_USER=$user
LAB_PASSWORD=$password
LAB_CA=$dir/ca.pem
ENV
  setsid bash -c 'tail --pid="$1" -f /dev/null; TOVIK_LAB_WATCHER=$$ exec "$2" down "$3"' \
    watcher "$owner" "$(readlink -f "$0")" "$dir" </dev/null >/dev/null 2>&1 &
  echo $! >"$dir/watcher.pid"
  trap - EXIT
}

case $cmd in
  up) up "${3:-}" ;;
  down) down ;;
  stop-server) stop_server ;;
  start-server) start_server ;;
  fake-gateway) fake_gateway "${3:-}" "${4:-}" ;;
  *) echo "ocserv-lab.sh: unknown command $cmd" >&2; exit 64 ;;
esac
