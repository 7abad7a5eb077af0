# A small world of network namespaces for end-to-end runs of `torvane connect`.
# Source this file, call world_up, and make sure world_down runs on every way
# out (world_up installs an EXIT trap that does it).
#
#   cli ─uplink ── to-cli─ pub ─to-srv ── uplink─ srv ─wan ── uplink─ tgt
#   10.201.1.2    10.201.1.1   10.201.2.1   10.201.2.2  10.201.3.1  10.201.3.2
#                 lo 10.202.0.1 (Yggdrasil tcp 14001,             lo 10.203.0.80 (http 80, iperf3 5201)
#                               quic 14002, tls 14003)
#
# pub: public Yggdrasil node and the client's LAN resolver; it forwards nothing,
#      so the client reaches the target only through the tunnel.
# srv: Yggdrasil node with a TUN, wireguard-go on UDP 51840 of its overlay
#      address, 10.89.0.1/24, NAT out of wan, the tunnel resolver on 10.89.0.1.
# tgt: the target web server (serves WORLD_TOKEN) and iperf3.
# cli: the client's namespace; its resolver file is WORLD_CLI_RESOLV.
#
# Every name carries a per-run prefix, so worlds of parallel runs do not meet.
# world_down stops every process inside the namespaces and deletes them, the
# per-namespace resolver folder and the state directory.

WORLD_PREFIX=${WORLD_PREFIX:-tve$$x$RANDOM}
WORLD_STATE=""
NS_PUB=${WORLD_PREFIX}pub
NS_SRV=${WORLD_PREFIX}srv
NS_CLI=${WORLD_PREFIX}cli
NS_TGT=${WORLD_PREFIX}tgt
WG_IF=${WORLD_PREFIX:0:11}wg   # interface names are at most 15 bytes
WG_PORT=51840
PEER_URI=tcp://10.202.0.1:14001
PEER_QUIC_URI=quic://10.202.0.1:14002
PEER_TLS_URI=tls://10.202.0.1:14003
LAN_DNS=10.201.1.1
TUNNEL_DNS=10.89.0.1
TARGET_URL=http://10.203.0.80/
TARGET_IP=10.203.0.80
PY=/usr/bin/python3

log() { echo "[world] $*" >&2; }

# Checks of a test: each failure is counted and told, and the test goes on.
FAILS=0
fail() {
  echo "FAIL: $*" >&2
  FAILS=$((FAILS + 1))
}
check() { # DESCRIPTION CMD...
  local what=$1
  shift
  "$@" || fail "$what"
}

# Runs a command inside a namespace.
nsx() {
  local ns=$1
  shift
  ip netns exec "$ns" "$@"
}

# Starts a long-running process in a namespace; its output goes to a log file.
# Everything in our namespaces is stopped by world_down.
bg_in() {
  local ns=$1 name=$2
  shift 2
  ip netns exec "$ns" "$@" >"$WORLD_STATE/$name.log" 2>&1 </dev/null &
  echo $! >"$WORLD_STATE/$name.pid"
}

# wait_until SECONDS CMD...: polls CMD every 0.1 s.
wait_until() {
  local limit=$1
  shift
  local end=$((SECONDS + limit))
  while ((SECONDS <= end)); do
    "$@" >/dev/null 2>&1 && return 0
    sleep 0.1
  done
  return 1
}

ygg_conf() { # FILE LISTEN PEERS IFNAME SOCKET
  yggdrasil -genconf -json >"$1.gen"
  $PY - "$1.gen" "$1" "$2" "$3" "$4" "$5" <<'EOF'
import json, sys
src, dst, listen, peers, ifname, sock = sys.argv[1:]
c = json.load(open(src))
c.update({"Listen": [x for x in listen.split(",") if x], "Peers": [x for x in peers.split(",") if x],
          "MulticastInterfaces": [], "IfName": ifname, "AdminListen": "unix://" + sock,
          "NodeInfoPrivacy": True})
json.dump(c, open(dst, "w"))
EOF
  rm -f "$1.gen"
  chmod 600 "$1"
}

yggctl() { # NODE ARGS...
  local node=$1
  shift
  yggdrasilctl -endpoint "unix://$WORLD_STATE/$node-ygg.sock" "$@"
}

ygg_has_peer() { yggctl "$1" -json getpeers | $PY -c 'import json,sys; sys.exit(0 if any(p.get("up") for p in json.load(sys.stdin)["peers"]) else 1)'; }

veth() { # NS_A IF_A NS_B IF_B
  ip -n "$1" link add "$2" type veth peer name "$4" netns "$3"
  ip -n "$1" link set "$2" up
  ip -n "$3" link set "$4" up
}

world_up() {
  WORLD_STATE=$(mktemp -d /tmp/torvane-e2e.XXXXXX)
  trap world_down EXIT
  trap 'exit 130' INT TERM
  for ns in "$NS_PUB" "$NS_SRV" "$NS_CLI" "$NS_TGT"; do
    if ip netns list | grep -qw "$ns"; then
      log "namespace $ns exists already"
      return 1
    fi
  done
  for ns in "$NS_PUB" "$NS_SRV" "$NS_CLI" "$NS_TGT"; do
    ip netns add "$ns" || return 1
    echo "$ns" >>"$WORLD_STATE/namespaces"
    ip -n "$ns" link set lo up
  done

  # The client's system resolver is the LAN resolver on pub.
  mkdir -p "/etc/netns/$NS_CLI"
  WORLD_CLI_RESOLV=/etc/netns/$NS_CLI/resolv.conf
  printf 'nameserver %s\n' "$LAN_DNS" >"$WORLD_CLI_RESOLV"

  veth "$NS_PUB" to-cli "$NS_CLI" uplink
  veth "$NS_PUB" to-srv "$NS_SRV" uplink
  veth "$NS_SRV" wan "$NS_TGT" uplink
  ip -n "$NS_PUB" addr add 10.201.1.1/24 dev to-cli
  ip -n "$NS_PUB" addr add 10.201.2.1/24 dev to-srv
  ip -n "$NS_PUB" addr add 10.202.0.1/32 dev lo
  ip -n "$NS_CLI" addr add 10.201.1.2/24 dev uplink
  ip -n "$NS_CLI" route add default via 10.201.1.1 dev uplink
  ip -n "$NS_SRV" addr add 10.201.2.2/24 dev uplink
  ip -n "$NS_SRV" route add 10.202.0.1/32 via 10.201.2.1 dev uplink
  ip -n "$NS_SRV" addr add 10.201.3.1/24 dev wan
  ip -n "$NS_SRV" route add default via 10.201.3.2 dev wan
  ip -n "$NS_TGT" addr add 10.201.3.2/24 dev uplink
  ip -n "$NS_TGT" addr add "$TARGET_IP/32" dev lo
  ip -n "$NS_TGT" route add default via 10.201.3.1 dev uplink
  nsx "$NS_PUB" sysctl -qw net.ipv4.ip_forward=0
  nsx "$NS_SRV" sysctl -qw net.ipv4.ip_forward=1
  nsx "$NS_SRV" iptables -t nat -A POSTROUTING -s 10.89.0.0/24 -o wan -j MASQUERADE || return 1

  # Yggdrasil: pub listens, srv peers with it and has a TUN.
  ygg_conf "$WORLD_STATE/pub-ygg.conf" "$PEER_URI,$PEER_QUIC_URI,$PEER_TLS_URI" "" none "$WORLD_STATE/pub-ygg.sock"
  ygg_conf "$WORLD_STATE/srv-ygg.conf" "" "$PEER_URI" ygg0 "$WORLD_STATE/srv-ygg.sock"
  SRV_YGG=$(yggdrasil -useconffile "$WORLD_STATE/srv-ygg.conf" -address)
  bg_in "$NS_PUB" ygg-pub yggdrasil -useconffile "$WORLD_STATE/pub-ygg.conf" -logto stdout
  bg_in "$NS_SRV" ygg-srv yggdrasil -useconffile "$WORLD_STATE/srv-ygg.conf" -logto stdout

  # Keys: the client's and the server's, from the program under test.
  local keys
  keys=$(world_keygen) || return 1
  CLI_PRIV=$(sed -n 's/^private_key=//p' <<<"$keys")
  CLI_PUB=$(sed -n 's/^public_key=//p' <<<"$keys")
  keys=$(world_keygen) || return 1
  SRV_PRIV=$(sed -n 's/^private_key=//p' <<<"$keys")
  SRV_PUB=$(sed -n 's/^public_key=//p' <<<"$keys")
  PSK=$(wg genpsk)
  (umask 077 && echo "$SRV_PRIV" >"$WORLD_STATE/srv.key" && echo "$PSK" >"$WORLD_STATE/psk")

  # WireGuard server on the overlay.
  wait_until 30 ip -n "$NS_SRV" link show ygg0 || { log "srv ygg0 did not appear"; return 1; }
  world_wg_start || return 1

  # Resolvers: pub answers for the LAN, srv inside the tunnel; each names itself.
  # Names under nx.world.test do not exist.
  bg_in "$NS_PUB" dns-pub dnsmasq -k --conf-file=/dev/null --pid-file="$WORLD_STATE/$RANDOM.dnsmasq.pid" --no-resolv --no-hosts -u root \
    --listen-address="$LAN_DNS" --bind-dynamic --txt-record=whoami.world.test,pub \
    --address=/target.world.test/"$TARGET_IP" --address=/nx.world.test/ --log-queries
  bg_in "$NS_SRV" dns-srv dnsmasq -k --conf-file=/dev/null --pid-file="$WORLD_STATE/$RANDOM.dnsmasq.pid" --no-resolv --no-hosts -u root \
    --listen-address="$TUNNEL_DNS" --bind-dynamic --txt-record=whoami.world.test,srv \
    --address=/target.world.test/"$TARGET_IP" --log-queries

  # Target: a web page with a token and an iperf3 server.
  WORLD_TOKEN=token-$RANDOM$RANDOM$RANDOM
  mkdir -p "$WORLD_STATE/www"
  printf '%s' "$WORLD_TOKEN" >"$WORLD_STATE/www/index.html"
  bg_in "$NS_TGT" http-tgt $PY -m http.server 80 --bind "$TARGET_IP" --directory "$WORLD_STATE/www"
  bg_in "$NS_TGT" iperf-tgt iperf3 -s -p 5201

  wait_until 30 ygg_has_peer srv || { log "srv did not peer with pub"; return 1; }
  wait_until 30 nsx "$NS_TGT" bash -c "exec 3<>/dev/tcp/$TARGET_IP/80" ||
    { log "target web server did not start: $(tail -3 "$WORLD_STATE/http-tgt.log")"; return 1; }

  # The client's profile, imported into a fresh store (or, with WORLD_NO_STORE
  # set, left in profile.json for a program that takes it from there).
  export TORVANE_HOME=$WORLD_STATE/home
  mkdir -p "$TORVANE_HOME" "$WORLD_STATE/varlib"
  world_profile "$PEER_URI" >"$WORLD_STATE/profile.json"
  if [ -n "${WORLD_NO_STORE:-}" ]; then
    chmod 600 "$WORLD_STATE/profile.json"
    log "up: prefix $WORLD_PREFIX, state $WORLD_STATE"
    return 0
  fi
  "$TORVANE" link seal "$WORLD_STATE/profile.json" >"$WORLD_STATE/link" || return 1
  "$TORVANE" import - <"$WORLD_STATE/link" >/dev/null || return 1
  rm -f "$WORLD_STATE/profile.json" "$WORLD_STATE/link"
  log "up: prefix $WORLD_PREFIX, state $WORLD_STATE"
}

# A WireGuard key pair as "private_key=..." and "public_key=..." lines: from
# the program under test, or from wg when TORVANE is not a Linux program.
world_keygen() {
  if [ -n "${WORLD_NO_STORE:-}" ]; then
    local priv
    priv=$(wg genkey) || return 1
    printf 'private_key=%s\npublic_key=%s\n' "$priv" "$(wg pubkey <<<"$priv")"
  else
    "$TORVANE" keygen
  fi
}

# The profile JSON for the client, with the given comma-separated peers.
world_profile() {
  $PY - "$1" "$SRV_YGG" "$CLI_PRIV" "$SRV_PUB" "$PSK" <<'EOF'
import json, secrets, sys
peers, server, priv, srvpub, psk = sys.argv[1:]
print(json.dumps({"version": 1, "id": secrets.token_hex(16), "name": "e2e", "server_ygg": server,
                  "port": 51840, "address": "10.89.0.2/32", "server_address": "10.89.0.1",
                  "private_key": priv, "server_public_key": srvpub, "preshared_key": psk,
                  "dns": "10.89.0.1", "mtu": 1280, "peers": peers.split(",")}))
EOF
}

# Adds a profile with other peers to the store and selects it.
world_import_peers() {
  world_profile "$1" >"$WORLD_STATE/profile2.json"
  "$TORVANE" link seal "$WORLD_STATE/profile2.json" | "$TORVANE" import - >/dev/null
  local rc=$?
  rm -f "$WORLD_STATE/profile2.json"
  return $rc
}

world_wg_start() {
  bg_in "$NS_SRV" wg-srv env LOG_LEVEL=verbose wireguard-go -f "$WG_IF"
  wait_until 30 nsx "$NS_SRV" wg show "$WG_IF" || { log "wireguard-go did not start"; return 1; }
  nsx "$NS_SRV" wg set "$WG_IF" private-key "$WORLD_STATE/srv.key" listen-port "$WG_PORT" \
    peer "$CLI_PUB" preshared-key "$WORLD_STATE/psk" allowed-ips 10.89.0.2/32 || return 1
  ip -n "$NS_SRV" addr add 10.89.0.1/24 dev "$WG_IF"
  ip -n "$NS_SRV" link set "$WG_IF" up
}

# Stops the server's WireGuard: the client's handshake then goes unanswered.
world_wg_stop() {
  local pid
  pid=$(cat "$WORLD_STATE/wg-srv.pid")
  kill -TERM "$pid" 2>/dev/null
  wait "$pid" 2>/dev/null
  ip -n "$NS_SRV" link del "$WG_IF" 2>/dev/null
  rm -f "/run/wireguard/$WG_IF.sock"
  return 0
}

# Runs a command in the client's namespace with the client's own mounts: the
# resolver file of the namespace and a private folder for the saved resolver
# file (the client keeps it under /var/lib/torvane).
# Used as: ip netns exec NS /bin/sh -c "$CLI_MOUNTS"' && exec "$@"' VARLIB CMD...
CLI_MOUNTS='mount --bind "$0" /var/lib/torvane'
# What `torvane connect` may change in the client's namespace: links, routes
# of both families, nftables tables, the resolver file and the folder of the
# saved resolver file (VARLIB: the client's /var/lib/torvane). The lock file
# stays: it is only ever locked, never removed.
cli_snapshot() { # VARLIB
  ip -n "$NS_CLI" -o link show | sed 's/^[0-9]*: //; s/ *\\.*//' | sort
  echo "-- routes"
  ip -n "$NS_CLI" -4 route show table all | sort
  ip -n "$NS_CLI" -6 route show table main | sort
  echo "-- nft"
  nsx "$NS_CLI" nft list tables
  echo "-- resolver file"
  cat "$WORLD_CLI_RESOLV"
  echo "-- saved"
  ls -A "$1" | grep -vx connection.lock
}

cli_exec() {
  ip netns exec "$NS_CLI" /bin/sh -c "$CLI_MOUNTS"' && exec "$@"' "$WORLD_STATE/varlib" "$@"
}

world_down() {
  local rc=$?
  trap - EXIT INT TERM
  [ -n "$WORLD_STATE" ] || return $rc
  if [ -n "${WORLD_KEEP_LOGS:-}" ]; then
    mkdir -p "$WORLD_KEEP_LOGS" && cp "$WORLD_STATE"/*.log "$WORLD_KEEP_LOGS"/ 2>/dev/null
  fi
  if [ -f "$WORLD_STATE/namespaces" ]; then
    local ns pids
    for ns in $(cat "$WORLD_STATE/namespaces"); do
      pids=$(ip netns pids "$ns" 2>/dev/null)
      [ -n "$pids" ] && kill -TERM $pids 2>/dev/null
    done
    sleep 0.3
    for ns in $(cat "$WORLD_STATE/namespaces"); do
      pids=$(ip netns pids "$ns" 2>/dev/null)
      [ -n "$pids" ] && kill -KILL $pids 2>/dev/null
      ip netns del "$ns" 2>/dev/null
    done
  fi
  wait 2>/dev/null
  rm -f "/run/wireguard/$WG_IF.sock"
  rm -rf "/etc/netns/$NS_CLI"
  if [ -f "$WORLD_STATE/namespaces" ]; then
    local n
    for n in $(cat "$WORLD_STATE/namespaces"); do rm -rf "/etc/netns/$n"; done
  fi
  rm -rf "$WORLD_STATE"
  WORLD_STATE=""
  return $rc
}
