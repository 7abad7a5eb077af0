#!/bin/bash
# The server installer and network hook on real Debian 12 servers
# (provision_world.sh): installed by the Linux `torvane install` from the
# client's namespace (provision_cli.py answers its questions), or, where a
# case needs what the program does not offer (the same client twice, the
# installer's own replies), driven over SSH as the client drives them
# (provision_driver.py); `torvane connect` proves the tunnel.
# usage: provision_test.sh CASE TORVANE
# Exit 0 pass, 1 fail, 77 skipped (not root or a tool missing).
set -u
CASE=$1
TORVANE=$(readlink -f "$2")
HERE=$(cd "$(dirname "$0")" && pwd)
SRC=$(cd "$HERE/../../src/provision/server" && pwd)

if [ "$(id -u)" != 0 ]; then
  echo "skipped: needs root"
  exit 77
fi
for tool in yggdrasil yggdrasilctl wireguard-go wg dnsmasq curl iptables systemd-nspawn mmdebstrap socat \
  apt-ftparchive gpg ssh ssh-keygen nsenter /usr/bin/python3; do
  command -v "$tool" >/dev/null || { echo "skipped: $tool is not installed"; exit 77; }
done

# The store this machine's user would have: no step of a case may touch it.
HOST_STORE=${TORVANE_HOME:-${XDG_DATA_HOME:-$HOME/.local/share}/torvane}
host_store() { ls -la --time-style=full-iso "$HOST_STORE" 2>&1; cat "$HOST_STORE"/profiles.* 2>/dev/null | sha256sum; }
HOST_STORE_BEFORE=$(host_store)

. "$HERE/world.sh"
. "$HERE/provision_world.sh"
export WORLD_NO_STORE=1

DRIVER="$PY $HERE/provision_driver.py"
MSG_VERSION="Нужна совместимая версия Yggdrasil 0.5.x; существующий узел автоматически не обновлялся."
MSG_FPR="Отпечаток ключа репозитория Yggdrasil изменился."
STAGES_FRESH='["Установка WireGuard и проверка сервера…", "Установка Yggdrasil из подписанного официального репозитория…", "Настройка отдельного интерфейса и клиента WireGuard…"]'
STAGES_KNOWN='["Установка WireGuard и проверка сервера…", "Настройка отдельного интерфейса и клиента WireGuard…"]'

# ------------------------------------------------------------------ helpers

# provision NAME CLIENT: one installation as root through the driver; the
# outcome in $WORLD_STATE/CLIENT.out, the profile in CLIENT.profile.
provision() {
  local name=$1 who=$2
  local t0=$SECONDS
  # shellcheck disable=SC2046
  ip netns exec "$NS_CLI" $DRIVER --installer "$SRC/install.py" --hook "$SRC/network_hook.py" \
    --client "$WORLD_STATE/$who.client" --peer "$PEER_URI" \
    --out "$WORLD_STATE/$who.out" --profile "$WORLD_STATE/$who.profile" \
    -- $(pw_ssh_opts "$name") "$(pw_var "$name" host)"
  local rc=$?
  log "driver install $who on $name: exit $rc in $((SECONDS - t0)) s; error: $(jq_out "$who" error)"
  return $rc
}

# cli_install NAME WHO USER ask|yes: `torvane install` from the client namespace
# into WHO's own store, as root with the server's SSH key, or as a sudo user
# with the password for SSH and sudo from the environment. "ask" answers the
# question on a terminal after comparing the printed fingerprint with
# ssh-keyscan's; "yes" gives it as --yes-fingerprint. The outcome in
# CLIENT.cli (and .transcript); CLIENT.out and CLIENT.profile as the
# driver's, read back from the store.
cli_install() {
  local name=$1 who=$2 user=$3 mode=$4 host fpr home=$WORLD_STATE/home-$2
  host=$(pw_var "$name" host)
  mkdir -p -m 700 "$home"
  fpr=$(nsx "$NS_CLI" ssh-keyscan -t ed25519 "$host" 2>/dev/null | ssh-keygen -l -E sha256 -f - | awk '{print $2}')
  [[ $fpr == SHA256:* ]] || { fail "ssh-keyscan of $host"; return 1; }
  local args=("$host" --peer "$PEER_URI") how=()
  if [ "$user" = root ]; then args+=(--key "$WORLD_STATE/pw-$name/id_ed25519"); else args+=(--user "$user"); fi
  if [ "$mode" = ask ]; then how=(--answer-fingerprint "$fpr"); else args+=(--yes-fingerprint "$fpr"); fi
  local t0=$SECONDS rc
  (
    unset TORVANE_SSH_PASSWORD TORVANE_SSH_KEY_PASSPHRASE TORVANE_SUDO_PASSWORD
    if [ "$user" != root ]; then
      TORVANE_SSH_PASSWORD=$(pw_var "$name" admin_password)
      TORVANE_SUDO_PASSWORD=$TORVANE_SSH_PASSWORD
      export TORVANE_SSH_PASSWORD TORVANE_SUDO_PASSWORD
    fi
    export TORVANE_HOME=$home HOME=$home XDG_DATA_HOME=$home/data
    exec $PY "$HERE/provision_cli.py" "${how[@]}" --out "$WORLD_STATE/$who.cli" -- \
      ip netns exec "$NS_CLI" "$TORVANE" install "${args[@]}"
  )
  rc=$?
  log "torvane install $who on $name as $user ($mode): exit $rc in $((SECONDS - t0)) s"
  sed 's/^/  | /' "$WORLD_STATE/$who.cli.transcript" >&2
  local cli=$WORLD_STATE/$who.cli
  [ "$(jq_file "$cli" fingerprint)" = "[\"$fpr\"]" ] || fail "$who: fingerprint shown $(jq_file "$cli" fingerprint), ssh-keyscan $fpr"
  [ "$(jq_file "$cli" asked)" = "$([ "$mode" = ask ] && echo true || echo false)" ] || fail "$who: asked: $(jq_file "$cli" asked)"
  ((rc == 0)) || return 1
  grep -qxF "* 0	Torvane · $host	" <(sed 's/[^	]*$//' "$cli.transcript") || fail "$who: the saved profile not shown"
  # what the store holds: one profile, selected, the one shown
  local list
  list=$(TORVANE_HOME=$home "$TORVANE" list)
  [ "$(wc -l <<<"$list")" = 1 ] && grep -qF "$(grep -F "	Torvane · $host	" "$cli.transcript")" <<<"$list" ||
    fail "$who: store list: $list"
  TORVANE_HOME=$home "$TORVANE" export | "$TORVANE" link open - >"$WORLD_STATE/$who.profile" || { fail "$who: profile from the store"; return 1; }
  $PY -c 'import json, sys
cli = json.load(open(sys.argv[1]))
p = json.load(open(sys.argv[2]))
result = {k: p[k] for k in ("server_ygg", "port", "address", "server_public_key")}
json.dump({"stages": cli["stages"], "error": cli["error"], "result": result, "status": cli["status"], "invalid": False},
          open(sys.argv[3], "w"), ensure_ascii=False)' "$cli" "$WORLD_STATE/$who.profile" "$WORLD_STATE/$who.out"
}

# jq_file FILE PATH: a member of a JSON file by dotted path (JSON unless a string).
jq_file() {
  $PY -c 'import json, sys
v = json.load(open(sys.argv[1]))
for k in sys.argv[2].split("."):
    v = v[int(k)] if isinstance(v, list) else (v or {}).get(k)
print(v if isinstance(v, str) else json.dumps(v, ensure_ascii=False))' "$1" "$2"
}

# The driver's client file for WHO's saved profile: a driver run with it is
# the same client again.
client_of_profile() { # WHO
  $PY -c 'import json, subprocess, sys
p = json.load(open(sys.argv[1]))
pub = subprocess.run(["wg", "pubkey"], input=p["private_key"] + "\n", capture_output=True, text=True, check=True).stdout.strip()
json.dump({"id": p["id"], "private": p["private_key"], "public": pub, "psk": p["preshared_key"]}, open(sys.argv[2], "w"))' \
    "$WORLD_STATE/$1.profile" "$WORLD_STATE/$1.client"
  chmod 600 "$WORLD_STATE/$1.client"
}

# No secret in anything the programs printed: the sudo user's password and
# the body of the SSH key.
no_secrets() { # NAME
  local pw key f
  pw=$(pw_var "$1" admin_password)
  key=$(sed -n 5p "$WORLD_STATE/pw-$1/id_ed25519")
  for f in "$WORLD_STATE"/*.cli "$WORLD_STATE"/*.cli.transcript "$WORLD_STATE"/*.connect "$WORLD_STATE"/*.connect.err; do
    [ -e "$f" ] || continue
    ! grep -qF -e "$pw" -e "$key" "$f" || fail "a secret in $(basename "$f")"
  done
}

# jq_out WHO PATH: a member of WHO's outcome by dotted path (JSON unless a string).
jq_out() { jq_file "$WORLD_STATE/$1.out" "$2"; }

# Points the installer at the stand-in repository (a root-owned settings file).
use_repo() { # NAME [FINGERPRINT] [BASE]
  local fpr=${2:-$(pw_var "$1" repo_fpr)} base=${3:-$(pw_var "$1" repo_base)}
  printf '{"base": "%s", "fingerprint": "%s"}\n' "$base" "$fpr" |
    pw_ssh "$1" -- 'umask 077; mkdir -p /etc/torvane && cat >/etc/torvane/repository.json'
}

# What an installation leaves on the server, with contents hashed.
server_files() { # NAME
  pw_ssh "$1" -- 'for f in /etc/torvane/server.json /etc/torvane/network.json /etc/wireguard/torvanes.conf \
      /usr/local/libexec/torvane-server-hook /etc/systemd/system/wg-quick@torvanes.service.d/yggdrasil.conf \
      /etc/yggdrasil/yggdrasil.conf /etc/yggdrasil.conf /etc/apt/sources.list.d/torvane.list \
      /usr/local/share/keyrings/torvane.gpg; do
    if [ -e "$f" ]; then echo "$f $(stat -c "%a %U:%G" "$f") $(sha256sum <"$f" | cut -c1-16)"; else echo "$f absent"; fi
  done; echo "torvanes $(cat /sys/class/net/torvanes/ifindex 2>/dev/null)"; wg show torvanes peers 2>/dev/null | sort'
}

firewall() { # NAME: our chains and the jumps into them, both families
  pw_ssh "$1" -- 'for p in iptables ip6tables; do for t in filter nat; do $p -w 5 -t $t -S | sed "s/^/$p $t /"; done; done' |
    grep -E 'TORVANE|THEIRS' | sort
}

client_state() { cli_snapshot "$WORLD_STATE/varlib-$1"; } # WHO

# Packets the hook's forward chain dropped on their way from the tunnel to DEST.
fwd_drops() { # DEST
  pw_ssh vps -- iptables -w 5 -L TORVANE_FWD -v -x -n | awk -v d="$1" '$3 == "DROP" && $6 == "torvanes" && $9 == d {print $1}'
}

# forwarding_between 0|1: whether the server forwards between its exit (wan,
# the target's side) and its client-side link (lan) is as expected: a ping
# from the target's end of the exit link to the client's end of the lan link,
# routed through the server, with the routes it needs only while it runs.
forwarding_between() { # WANT
  ip -n "$NS_TGT" route add 10.207.0.1/32 via 10.206.0.1
  ip -n "$NS_CLI" route add 10.206.0.2/32 via 10.207.0.2
  local got=0
  nsx "$NS_TGT" ping -c 1 -W 2 10.207.0.1 >/dev/null 2>&1 && got=1
  ip -n "$NS_TGT" route del 10.207.0.1/32 via 10.206.0.1
  ip -n "$NS_CLI" route del 10.206.0.2/32 via 10.207.0.2
  [ "$got" = "$1" ]
}

# torvane connect in the client namespace with WHO's store: the one its
# `torvane install` saved, else one the driver's profile is imported into.
CLIENTS=""
connect() { # WHO
  local who=$1 home=$WORLD_STATE/home-$1
  mkdir -p -m 700 "$home"
  mkdir -p "$WORLD_STATE/varlib-$1"
  if [ ! -e "$home/profiles.dat" ]; then
    TORVANE_HOME=$home "$TORVANE" link seal "$WORLD_STATE/$who.profile" | TORVANE_HOME=$home "$TORVANE" import - >/dev/null ||
      { fail "import of $who's profile"; return 1; }
  fi
  client_state "$who" >"$WORLD_STATE/$who.state"
  ip netns exec "$NS_CLI" /bin/sh -c "$CLI_MOUNTS"' && exec "$@"' "$WORLD_STATE/varlib-$1" \
    env TORVANE_HOME="$home" TORVANE_PROBE_TIMEOUT=60 "$TORVANE" connect >"$WORLD_STATE/$who.connect" 2>"$WORLD_STATE/$who.connect.err" </dev/null &
  echo $! >"$WORLD_STATE/$who.connect.pid"
  CLIENTS="$CLIENTS $who"
  local end=$((SECONDS + 90))
  until grep -qx "Подключено" "$WORLD_STATE/$who.connect"; do
    if ((SECONDS > end)) || ! kill -0 "$(cat "$WORLD_STATE/$who.connect.pid")" 2>/dev/null; then
      fail "$who did not connect"; head -20 "$WORLD_STATE/$who.connect" "$WORLD_STATE/$who.connect.err" >&2; return 1
    fi
    sleep 0.2
  done
}
# A clean stop: exit 0, nothing on standard error, the namespace as before.
disconnect() { # WHO
  local pid rc
  pid=$(cat "$WORLD_STATE/$1.connect.pid")
  kill -INT "$pid" 2>/dev/null
  local end=$((SECONDS + 20))
  while kill -0 "$pid" 2>/dev/null && ((SECONDS <= end)); do sleep 0.1; done
  kill -KILL "$pid" 2>/dev/null
  wait "$pid"
  rc=$?
  [ "$rc" = 0 ] || fail "$1: connect ended with $rc"
  [ ! -s "$WORLD_STATE/$1.connect.err" ] || { head -5 "$WORLD_STATE/$1.connect.err" >&2; fail "$1: messages on stderr after a clean stop"; }
  diff -u "$WORLD_STATE/$1.state" <(client_state "$1") >&2 || fail "$1: connect left changes behind (diff above)"
}
page() { [ "$(nsx "$NS_CLI" curl -s --max-time 10 "$TARGET_URL")" = "$WORLD_TOKEN" ]; }

expect_error() { # WHO MESSAGE
  local got
  got=$(jq_out "$1" error)
  [ "$got" = "$2" ] || fail "$1: error \"$got\", expected \"$2\""
  [ "$(jq_out "$1" status)" = 1 ] || fail "$1: exit status $(jq_out "$1" status), expected 1"
  [ "$(jq_out "$1" invalid)" = false ] || fail "$1: a line that is not JSON"
}

# Installs the stand-in repository's yggdrasil 0.5 package on a server (its
# post-install writes a configuration and starts the node, as the upstream
# one does), then gives the node a configuration of our own and restarts it.
existing_node_05() { # NAME PEERS-JSON
  local d=$WORLD_STATE/pw-$1 deb
  deb=$(ls "$(pw_repo | head -1)"/deb/pool/yggdrasil_*.deb | head -1)
  cp "$deb" "$d/root/var/tmp/ygg.deb"   # /tmp is a tmpfs of its own in the server
  pw_ssh "$1" -- "export DEBIAN_FRONTEND=noninteractive; { apt-get update && apt-get install -y /var/tmp/ygg.deb; } >/var/tmp/ygg-install.log 2>&1" ||
    { pw_ssh "$1" -- tail -5 /var/tmp/ygg-install.log >&2; fail "could not install the 0.5 package"; return 1; }
  pw_ssh "$1" -- 'test -s /etc/yggdrasil/yggdrasil.conf && systemctl is-enabled yggdrasil >/dev/null' ||
    fail "the stand-in package wrote no configuration or did not enable its node"
  pw_ssh "$1" -- "yggdrasil -genconf -json | python3 -c 'import json,sys; c=json.load(sys.stdin); c[\"Peers\"]=$2; c[\"IfName\"]=\"ygg-own\"; c[\"MulticastInterfaces\"]=[]; print(json.dumps(c))' >/etc/yggdrasil/yggdrasil.conf &&
    chgrp yggdrasil /etc/yggdrasil/yggdrasil.conf && chmod 640 /etc/yggdrasil/yggdrasil.conf &&
    systemctl restart yggdrasil && for i in \$(seq 100); do ip link show ygg-own >/dev/null 2>&1 && exit 0; sleep 0.1; done; exit 1" ||
    { fail "could not set up the existing 0.5 node"; return 1; }
}
node_pid() { pw_ssh "$1" -- systemctl show -p MainPID --value yggdrasil; }

# ------------------------------------------------------------------ cases

# A fresh server: `torvane install` as root (the fingerprint confirmed on the
# terminal), result, files, tunnel through it, the same client again, a
# second client live (--yes-fingerprint), a sudo user, and the hook's
# firewall through wg-quick.
case_fresh() {
  pw_server_up vps 0 || return 1
  use_repo vps
  local worldfw
  worldfw=$(for ns in "$NS_PUB" "$NS_TGT" "$NS_CLI"; do nsx "$ns" iptables-save | grep -v '^#'; done)

  # Behind the server's exit: a cloud's instance metadata (169.254.169.254)
  # and a host on the exit's own link (10.206.0.2, the exit's gateway).
  ip -n "$NS_TGT" addr add 169.254.169.254/32 dev lo
  mkdir -p "$WORLD_STATE/meta" && echo "user-data: password=not-for-tunnel-clients" >"$WORLD_STATE/meta/index.html"
  bg_in "$NS_TGT" http-meta $PY -m http.server 80 --bind 169.254.169.254 --directory "$WORLD_STATE/meta"
  bg_in "$NS_TGT" http-exit-link $PY -m http.server 8080 --bind 10.206.0.2 --directory "$WORLD_STATE/meta"
  wait_until 20 nsx "$NS_TGT" bash -c 'exec 3<>/dev/tcp/169.254.169.254/80 && exec 4<>/dev/tcp/10.206.0.2/8080' ||
    fail "the metadata and exit-link listeners"

  cli_install vps a root ask || { fail "fresh install as root"; return 1; }
  [ "$(jq_out a stages)" = "$STAGES_FRESH" ] || fail "stages: $(jq_out a stages)"
  [ "$(jq_out a result.address)" = 10.89.0.2/32 ] || fail "first address $(jq_out a result.address)"
  [ "$(jq_out a result.port)" = 51840 ] || fail "port"
  local ygg
  ygg=$(pw_ssh vps -- yggdrasilctl -json getself | $PY -c 'import json,sys; print(json.load(sys.stdin)["address"])')
  [ "$(jq_out a result.server_ygg)" = "$ygg" ] || fail "server_ygg is not the node's address"
  [ "$(jq_out a result.server_public_key)" = "$(pw_ssh vps -- wg show torvanes public-key)" ] || fail "server key"
  local files
  files=$(server_files vps)
  echo "$files" >&2
  for want in "/etc/torvane/server.json 600 root:root" "/etc/torvane/network.json 600 root:root" \
    "/etc/wireguard/torvanes.conf 600 root:root" "/usr/local/libexec/torvane-server-hook 755 root:root" \
    "/etc/systemd/system/wg-quick@torvanes.service.d/yggdrasil.conf 644 root:root" \
    "/etc/yggdrasil/yggdrasil.conf 640 root:yggdrasil" "/etc/yggdrasil.conf absent" \
    "/etc/apt/sources.list.d/torvane.list 644 root:root" "/usr/local/share/keyrings/torvane.gpg 644 root:root"; do
    grep -qF "$want" <<<"$files" || fail "file: $want"
  done
  pw_ssh vps -- cmp -s /usr/local/libexec/torvane-server-hook - <"$SRC/network_hook.py" || fail "hook stored byte for byte"
  [ "$(pw_ssh vps -- stat -c %a /etc/torvane)" = 700 ] || fail "/etc/torvane mode"
  [ "$(pw_ssh vps -- systemctl is-enabled wg-quick@torvanes yggdrasil | tr '\n' ' ')" = "enabled enabled " ] || fail "units enabled"
  pw_ssh vps -- cat /etc/yggdrasil/yggdrasil.conf | $PY -c '
import json, sys
c = json.load(sys.stdin)
sys.exit(0 if c["Peers"] == [sys.argv[1]] and c["Listen"] == [] and c["MulticastInterfaces"] == [] and c["IfName"] == "torvane-ygg" else 1)' "$PEER_URI" ||
    fail "node configuration"
  # ... and the running node has it (the package's post-install had started
  # one with its own: multicast on every interface, interface "auto")
  pw_ssh vps -- ip link show torvane-ygg >/dev/null || fail "the node's interface is not torvane-ygg"
  local sockets
  sockets=$(pw_ssh vps -- 'ss -Htulnp | grep -F "\"yggdrasil\"" || true')
  [ -z "$sockets" ] || fail "the node listens (peering or multicast): $sockets"
  [ "$(pw_ssh vps -- 'ls /sys/class/net | grep -c "^tun[0-9]"')" = 0 ] || fail "an interface of the package's node is left"
  pw_ssh vps -- cat /etc/torvane/network.json | grep -qx "{\"port\": 51840, \"endpoint\": \"$ygg\", \"server\": \"10.89.0.1\", \"subnet\": \"10.89.0.0/24\"}" ||
    fail "hook settings"

  # the hook's firewall
  local fw
  fw=$(firewall vps)
  echo "$fw" >&2
  for want in "iptables filter -A INPUT -j TORVANE_IN4" "iptables filter -A TORVANE_IN4 -p udp -m udp --dport 51840 -j DROP" \
    "ip6tables filter -A INPUT -p udp -m udp --dport 51840 -j TORVANE_IN6" \
    "ip6tables filter -A TORVANE_IN6 -s 200::/7 -d $ygg/128 -i torvane-ygg -j ACCEPT" \
    "iptables filter -A FORWARD -j TORVANE_FWD" "iptables filter -A TORVANE_FWD -s 10.89.0.0/24 -i torvanes -o wan -j ACCEPT" \
    "iptables nat -A POSTROUTING -j TORVANE_NAT" "iptables nat -A TORVANE_NAT -s 10.89.0.0/24 -o wan -j MASQUERADE" \
    "iptables filter -A TORVANE_FWD -d 169.254.0.0/16 -i torvanes -j DROP" \
    "iptables filter -A TORVANE_FWD -d 10.206.0.0/24 -i torvanes -j DROP" "iptables filter -A TORVANE_FWD -j DROP" \
    "iptables filter -A INPUT -p tcp -m tcp --dport 51841 -j TORVANE_CLIENTS4" \
    "iptables filter -A TORVANE_CLIENTS4 -s 10.89.0.0/24 -d 10.89.0.1/32 -i torvanes -j ACCEPT" \
    "iptables filter -A TORVANE_CLIENTS4 -j DROP" \
    "ip6tables filter -A INPUT -p tcp -m tcp --dport 51841 -j TORVANE_CLIENTS6" \
    "ip6tables filter -A TORVANE_CLIENTS6 -s 200::/7 -d $ygg/128 -i torvane-ygg -j ACCEPT" \
    "ip6tables filter -A TORVANE_CLIENTS6 -j DROP"; do
    grep -qxF -- "$want" <<<"$fw" || fail "firewall: $want"
  done
  [ "$(grep -c TORVANE <<<"$fw")" = 28 ] || fail "our rules: $fw"
  [ "$(pw_ssh vps -- cat /proc/sys/net/ipv4/ip_forward)" = 1 ] || fail "forwarding on"
  # IPv4 to the WireGuard port meets the drop rule
  local drops
  drops() { pw_ssh vps -- iptables -w 5 -L TORVANE_IN4 -v -x -n | awk '$3 == "DROP" {print $1}'; }
  local d0
  d0=$(drops)
  nsx "$NS_CLI" $PY -c 'import socket; s=socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.sendto(b"x"*148, ("10.207.0.2", 51840))'
  sleep 0.5
  [ "$(drops)" = $((d0 + 1)) ] || fail "IPv4 datagram to the WireGuard port not dropped ($d0 -> $(drops))"

  # forwarding was off before the hook: the server forwards nothing but the
  # tunnel's (here between its exit and its client-side link)
  forwarding_between 0 || fail "the server forwards between its other interfaces"

  # the tunnel: the target's page through the new server, translated to the server's exit address
  connect a && check "page through the new server" page
  tail -3 "$WORLD_STATE/http-tgt.log" | grep -q '^10\.206\.0\.1 ' || fail "the target saw the tunnel without translation"
  # ... but neither the metadata nor the exit's own link, which the server itself reaches
  pw_ssh vps -- python3 -c '"import urllib.request; urllib.request.urlopen(\"http://169.254.169.254/\", timeout=5)"' ||
    fail "the server does not reach the metadata listener"
  [ "$(nsx "$NS_CLI" ip -o route get 169.254.169.254 | grep -o 'dev [^ ]*')" = \
    "$(nsx "$NS_CLI" ip -o route get "$TARGET_IP" | grep -o 'dev [^ ]*')" ] || fail "the metadata address is not routed into the tunnel"
  local meta link m0 l0
  m0=$(fwd_drops 169.254.0.0/16)
  l0=$(fwd_drops 10.206.0.0/24)
  nsx "$NS_CLI" curl -s --max-time 3 http://169.254.169.254/ >/dev/null &
  meta=$!
  nsx "$NS_CLI" curl -s --max-time 3 http://10.206.0.2:8080/ >/dev/null &
  link=$!
  wait $meta && fail "a tunnel client reached the cloud's instance metadata"
  wait $link && fail "a tunnel client reached a host on the exit's own link"
  (($(fwd_drops 169.254.0.0/16) > m0)) || fail "the metadata request did not meet the link-local drop"
  (($(fwd_drops 10.206.0.0/24) > l0)) || fail "the exit-link request did not meet its drop"

  # the same client again (the driver with the saved profile's identity):
  # nothing changes, the same result
  cp "$WORLD_STATE/a.out" "$WORLD_STATE/a.first"
  client_of_profile a
  provision vps a || fail "repeated install"
  [ "$(jq_out a lines)" = 3 ] || fail "lines on standard output: $(jq_out a lines)"
  [ "$(jq_out a result)" = "$($PY -c 'import json,sys; print(json.dumps(json.load(open(sys.argv[1]))["result"]))' "$WORLD_STATE/a.first")" ] ||
    fail "repeat: another result"
  [ "$(jq_out a stages)" = "$STAGES_KNOWN" ] || fail "repeat stages: $(jq_out a stages)"
  [ "$(server_files vps)" = "$files" ] || { diff <(echo "$files") <(server_files vps) >&2; fail "repeat changed files or the interface"; }

  # a second client while the first is connected: its own address, the first stays up
  cli_install vps b root yes || fail "second client"
  [ "$(jq_out b stages)" = "$STAGES_KNOWN" ] || fail "second client's stages: $(jq_out b stages)"
  [ "$(jq_out b result.address)" = 10.89.0.3/32 ] || fail "second address $(jq_out b result.address)"
  [ "$(server_files vps | grep '^torvanes')" = "$(grep '^torvanes' <<<"$files")" ] || fail "the interface was recreated"
  [ "$(pw_ssh vps -- wg show torvanes peers | wc -l)" = 2 ] || fail "two peers"
  check "first client still through the tunnel" page
  kill -0 "$(cat "$WORLD_STATE/a.connect.pid")" 2>/dev/null || fail "first client ended"
  disconnect a
  connect b && check "second client's page" page
  disconnect b

  # a sudo user: password for SSH and real sudo
  cli_install vps c admin yes || fail "install as sudo user"
  [ "$(jq_out c result.address)" = 10.89.0.4/32 ] || fail "third address"
  connect c && check "sudo user's client's page" page
  disconnect c
  no_secrets vps

  # wg-quick down removes exactly our rules and leaves the host's own, up puts ours back
  pw_ssh vps -- 'iptables -N THEIRS && iptables -A INPUT -j THEIRS && iptables -t nat -N THEIRS_NAT &&
    iptables -t nat -A POSTROUTING -o lan -j THEIRS_NAT && ip6tables -N THEIRS && ip6tables -A INPUT -j THEIRS' || fail "rules of the host's own"
  pw_ssh vps -- systemctl stop wg-quick@torvanes || fail "stop"
  fw=$(firewall vps)
  grep -q TORVANE <<<"$fw" && fail "our rules left after down: $fw"
  for want in "iptables filter -A INPUT -j THEIRS" "ip6tables filter -A INPUT -j THEIRS" "iptables nat -A POSTROUTING -o lan -j THEIRS_NAT"; do
    grep -qxF -- "$want" <<<"$fw" || fail "after down, theirs: $want"
  done
  pw_ssh vps -- test ! -e /run/torvane/server.json || fail "hook state left after down"
  # forwarding stays on after down: with our rules gone the server forwards
  # between its other links (which shows the check below can fail) ...
  forwarding_between 1 || fail "no forwarding between the server's links after down (the check proves nothing)"
  pw_ssh vps -- systemctl start wg-quick@torvanes || fail "start again"
  fw=$(firewall vps)
  [ "$(grep -c TORVANE <<<"$fw")" = 28 ] || fail "rules back after up: $fw"
  # ... and up again knows that forwarding is the tunnel's alone
  forwarding_between 0 || fail "the server forwards between its other interfaces after up again"
  [ "$(grep -c THEIRS <<<"$fw")" = 6 ] || fail "the host's own rules after up: $fw"
  local after
  after=$(for ns in "$NS_PUB" "$NS_TGT" "$NS_CLI"; do nsx "$ns" iptables-save | grep -v '^#'; done)
  [ "$after" = "$worldfw" ] || fail "the firewall of the world's other namespaces changed"
}

# Existing nodes: 0.5 with peers (untouched), 0.5 without (peers added live),
# bookworm's 0.4.7 (refused, untouched).
case_existing() {
  pw_server_up with 1 || return 1
  pw_server_up without 2 || return 1
  pw_server_up old 3 || return 1

  existing_node_05 with "[\"$PEER_URI\"]" || return 1
  local conf pid
  conf=$(pw_ssh with -- sha256sum /etc/yggdrasil/yggdrasil.conf)
  pid=$(node_pid with)
  provision with a || fail "existing node with peers"
  [ "$(jq_out a stages)" = "$STAGES_KNOWN" ] || fail "with peers: stages $(jq_out a stages)"
  [ "$(pw_ssh with -- sha256sum /etc/yggdrasil/yggdrasil.conf)" = "$conf" ] || fail "with peers: configuration changed"
  [ "$(node_pid with)" = "$pid" ] || fail "with peers: node restarted"
  pw_ssh with -- test ! -e /etc/apt/sources.list.d/torvane.list || fail "with peers: repository added"

  existing_node_05 without "[]" || return 1
  pid=$(node_pid without)
  provision without b || fail "existing node without peers"
  [ "$(node_pid without)" = "$pid" ] || fail "without peers: node restarted"
  pw_ssh without -- cat /etc/yggdrasil/yggdrasil.conf | $PY -c '
import json, sys
c = json.load(sys.stdin)
sys.exit(0 if c["Peers"] == [sys.argv[1]] and c["IfName"] == "ygg-own" else 1)' "$PEER_URI" || fail "without peers: configuration"
  [ "$(pw_ssh without -- "stat -c '%a %U:%G' /etc/yggdrasil/yggdrasil.conf")" = "640 root:yggdrasil" ] || fail "without peers: mode"
  pw_ssh without -- yggdrasilctl -json getpeers | grep -q 10.202.0.1 || fail "without peers: peer not added live"
  connect b && check "page through the adopted node" page
  disconnect b

  # bookworm's own package (its node calls its version "unknown"), with a
  # configuration of its own, running
  pw_ssh old -- 'export DEBIAN_FRONTEND=noninteractive; apt-get update >/dev/null 2>&1 && apt-get install -y yggdrasil >/dev/null 2>&1 &&
    yggdrasil -genconf >/etc/yggdrasil/yggdrasil.conf && chgrp yggdrasil /etc/yggdrasil/yggdrasil.conf &&
    chmod 640 /etc/yggdrasil/yggdrasil.conf && systemctl enable --now yggdrasil >/dev/null 2>&1 && sleep 1 &&
    systemctl is-active yggdrasil >/dev/null && dpkg-query -W -f "\${Version}" yggdrasil' | grep -q '^0\.4\.7' ||
    { fail "could not install bookworm's yggdrasil"; return 1; }
  local before
  before=$(pw_ssh old -- 'sha256sum /etc/yggdrasil/yggdrasil.conf; systemctl show -p MainPID -p ActiveState yggdrasil; ls /etc/torvane/server.json /etc/wireguard/torvanes.conf 2>&1')
  provision old c && fail "0.4 node accepted"
  expect_error c "$MSG_VERSION"
  [ "$(pw_ssh old -- 'sha256sum /etc/yggdrasil/yggdrasil.conf; systemctl show -p MainPID -p ActiveState yggdrasil; ls /etc/torvane/server.json /etc/wireguard/torvanes.conf 2>&1')" = "$before" ] ||
    fail "0.4 node touched"
}

# The repository: a changed key, a repository that is down.
case_repository() {
  pw_server_up vps 4 || return 1
  use_repo vps 0123456789ABCDEF0123456789ABCDEF01234567
  provision vps a && fail "wrong fingerprint accepted"
  expect_error a "$MSG_FPR"
  pw_ssh vps -- 'test ! -e /usr/local/share/keyrings/torvane.gpg && test ! -e /etc/apt/sources.list.d/torvane.list && ! command -v yggdrasil' ||
    fail "keyring, source or package after a wrong fingerprint"
  use_repo vps "" "http://10.202.0.1:9/"
  provision vps b && fail "a repository that is down accepted"
  expect_error b "Не выполнена команда curl. Проверьте пакеты, сеть и права сервера."
}

# Failures after the configuration was written roll back to the state before.
case_rollback() {
  pw_server_up vps 5 || return 1
  use_repo vps
  # first installation: wg-quick cannot start
  pw_ssh vps -- 'mkdir -p /etc/systemd/system/wg-quick@torvanes.service.d && printf "[Service]\nExecStartPre=/bin/false\n" >/etc/systemd/system/wg-quick@torvanes.service.d/zz-fail.conf'
  provision vps a && fail "failing start accepted"
  expect_error a "Не выполнена команда systemctl. Проверьте пакеты, сеть и права сервера."
  pw_ssh vps -- 'test ! -e /etc/wireguard/torvanes.conf && test ! -e /etc/torvane/server.json' || fail "first install: files left"
  [ "$(pw_ssh vps -- systemctl is-active wg-quick@torvanes)" != active ] || fail "first install: unit left active"
  pw_ssh vps -- 'rm /etc/systemd/system/wg-quick@torvanes.service.d/zz-fail.conf; systemctl daemon-reload; systemctl reset-failed wg-quick@torvanes 2>/dev/null; true'
  provision vps a || fail "install after the failure"

  # a second client: the live update fails
  local before
  before=$(server_files vps)
  pw_ssh vps -- 'mv /usr/bin/wg /usr/bin/wg.real && printf "#!/bin/sh\n[ \"\$1\" = syncconf ] && [ ! -e /tmp/allow ] && { touch /tmp/allow; exit 1; }\nexec /usr/bin/wg.real \"\$@\"\n" >/usr/bin/wg && chmod 755 /usr/bin/wg'
  provision vps b && fail "failing sync accepted"
  expect_error b "Не выполнена команда wg. Проверьте пакеты, сеть и права сервера."
  [ "$(server_files vps)" = "$before" ] || { diff <(echo "$before") <(server_files vps) >&2; fail "rollback: files or interface differ"; }
  pw_ssh vps -- 'mv /usr/bin/wg.real /usr/bin/wg'
  connect a && check "first client after the rollback" page
  disconnect a
}

# The server's clients on one server: the owner invites, a second client in
# a namespace and store of its own redeems the invitation through the overlay
# and connects, the owner lists both, the invitation works neither twice nor
# once expired, a client that is no owner sees only itself and changes
# nothing, the service answers on the node's and the tunnel's address only,
# and a revoked client's tunnel stops.
MSG_INVALID_TOKEN="приглашение недействительно: оно уже использовано, истекло или отозвано"
MSG_NOT_OWNER="управлять клиентами сервера может только его владелец"
AGE_INVITATION='import fcntl, json, os
lock = os.open("/run/torvane/install.lock", os.O_RDWR)
fcntl.flock(lock, fcntl.LOCK_EX)
state = json.load(open("/etc/torvane/server.json"))
assert len(state["invites"]) == 1
for invite in state["invites"].values():
    invite["expires"] = invite["created"] - 1
with open("/etc/torvane/server.json.tmp", "w") as f:
    json.dump(state, f, indent=2)
os.chmod("/etc/torvane/server.json.tmp", 0o600)
os.rename("/etc/torvane/server.json.tmp", "/etc/torvane/server.json")'
case_clients() {
  pw_server_up vps 6 || return 1
  use_repo vps
  cli_install vps a root yes || { fail "install"; return 1; }
  local ygg host
  ygg=$(jq_out a result.server_ygg)
  host=$(pw_var vps host)
  # the service listens on the node's address and the tunnel address, nowhere else
  local want="10.89.0.1:51841 [$ygg]:51841" got=""
  listeners() { pw_ssh vps -- "ss -Htln 'sport = :51841'" | awk '{print $4}' | sort | tr '\n' ' ' | sed 's/ $//'; }
  local end=$((SECONDS + 30))
  while got=$(listeners); [ "$got" != "$want" ] && ((SECONDS < end)); do sleep 0.2; done
  [ "$got" = "$want" ] || fail "the clients service listens on [$got], not [$want]"
  [ "$(pw_ssh vps -- systemctl is-enabled torvane-clients)" = enabled ] || fail "torvane-clients is not enabled"
  pw_ssh vps -- cmp -s /usr/local/libexec/torvane-server-clients - <"$SRC/clients.py" || fail "service stored byte for byte"
  # ... and does not answer on the server's own addresses (the firewall drops it)
  answers() { # NS ADDRESS
    nsx "$1" $PY -c 'import socket, sys
try:
    socket.create_connection((sys.argv[1], 51841), timeout=3).close()
except OSError:
    sys.exit(1)' "$2"
  }
  ! answers "$NS_CLI" 10.207.6.2 || fail "the clients service answers on the server's LAN address"
  ! answers "$NS_PUB" 10.205.6.2 || fail "the clients service answers on the server's uplink address"

  connect a || return 1
  owner() { TORVANE_HOME=$WORLD_STATE/home-a nsx "$NS_CLI" "$TORVANE" "$@"; }
  local link
  link=$(owner server invite --name Маша) || { fail "invite"; return 1; }
  [[ $link == ygg://i1/* ]] || fail "invite printed no invitation: $link"
  log "invitation of ${#link} characters"

  # the second client: a namespace of its own on pub's side, with its own
  # resolver file and store
  local ns2=${WORLD_PREFIX}cl2
  ip netns add "$ns2" || return 1
  echo "$ns2" >>"$WORLD_STATE/namespaces"
  ip -n "$ns2" link set lo up
  mkdir -p "/etc/netns/$ns2"
  printf 'nameserver %s\n' "$LAN_DNS" >"/etc/netns/$ns2/resolv.conf"
  veth "$NS_PUB" to-cl2 "$ns2" uplink
  ip -n "$NS_PUB" addr add 10.201.4.1/24 dev to-cl2
  ip -n "$ns2" addr add 10.201.4.2/24 dev uplink
  ip -n "$ns2" route add default via 10.201.4.1 dev uplink
  second() { # WHO CMD...: the program in the second namespace with WHO's store
    local who=$1
    shift
    mkdir -p -m 700 "$WORLD_STATE/home-$who"
    TORVANE_HOME=$WORLD_STATE/home-$who nsx "$ns2" "$TORVANE" "$@"
  }
  local out
  out=$(second b import "$link" 2>"$WORLD_STATE/b.import.err") || { fail "redeem: $(cat "$WORLD_STATE/b.import.err")"; return 1; }
  [ "$out" = "* 0	Torvane · $host	$ygg" ] || fail "import of the invitation printed [$out]"
  local bprofile bpriv bpub
  bprofile=$(second b export | "$TORVANE" link open -) || { fail "b's profile"; return 1; }
  [ "$($PY -c 'import json,sys; print(json.loads(sys.argv[1])["address"])' "$bprofile")" = 10.89.0.3/32 ] ||
    fail "b's address"
  # b's own keys: its public key is a peer of the server, its private key is nowhere there
  bpriv=$($PY -c 'import json,sys; print(json.loads(sys.argv[1])["private_key"])' "$bprofile")
  bpub=$(wg pubkey <<<"$bpriv")
  pw_ssh vps -- wg show torvanes peers | grep -qxF "$bpub" || fail "b's key is not a peer of the server"
  ! pw_ssh vps -- grep -rqF "$bpriv" /etc/torvane /etc/wireguard || fail "b's private key is on the server"

  # b connects in its namespace
  mkdir -p "$WORLD_STATE/varlib-b"
  ip netns exec "$ns2" /bin/sh -c "$CLI_MOUNTS"' && exec "$@"' "$WORLD_STATE/varlib-b" \
    env TORVANE_HOME="$WORLD_STATE/home-b" TORVANE_PROBE_TIMEOUT=60 "$TORVANE" connect >"$WORLD_STATE/b.connect" 2>"$WORLD_STATE/b.connect.err" </dev/null &
  local bpid=$!
  end=$((SECONDS + 90))
  until grep -qx "Подключено" "$WORLD_STATE/b.connect"; do
    if ((SECONDS > end)) || ! kill -0 "$bpid" 2>/dev/null; then
      fail "b did not connect"; head -20 "$WORLD_STATE/b.connect" "$WORLD_STATE/b.connect.err" >&2; return 1
    fi
    sleep 0.2
  done
  page2() { [ "$(nsx "$ns2" curl -s --max-time 10 "$TARGET_URL")" = "$WORLD_TOKEN" ]; }
  check "b's page through its own tunnel" page2

  # the owner sees both, with their handshakes and bytes (the installer's
  # client has no name)
  local list bline bid
  local time='\d{4}-\d\d-\d\d \d\d:\d\d' count='[1-9]\d*'
  list=$(owner server clients) || fail "the owner's list"
  echo "$list" >&2
  [ "$(wc -l <<<"$list")" = 2 ] || fail "the owner's list has not two lines"
  grep -qP "^\* [0-9a-f]{8}\t\t10\.89\.0\.2\t[0-9a-f]{16}\t$time\t$time:\d\d\t$count\t$count\tвладелец\$" <<<"$list" ||
    fail "the owner's own line"
  bline=$(grep -P "^  [0-9a-f]{8}\tМаша\t10\.89\.0\.3\t[0-9a-f]{16}\t$time\t$time:\d\d\t$count\t$count\tклиент\$" <<<"$list") ||
    fail "b's line (handshake, bytes)"
  bid=$(cut -f1 <<<"$bline" | tr -d ' ')

  # b is no owner: it sees itself only and changes nothing
  out=$(second b server clients) || fail "b's list"
  { [ "$(wc -l <<<"$out")" = 1 ] && grep -q "^\* $bid	Маша	10.89.0.3	" <<<"$out"; } || fail "b sees more than itself: $out"
  local err args
  for args in "server invite" "server revoke $bid" "server rename $bid Пётр"; do
    # shellcheck disable=SC2086
    err=$(second b $args 2>&1 >/dev/null) && fail "b may $args"
    [ "$err" = "$MSG_NOT_OWNER" ] || fail "b's $args: [$err]"
  done
  [ "$(owner server clients | cut -f1-3,9)" = "$(cut -f1-3,9 <<<"$list")" ] || fail "b's refused requests changed the list"

  # the invitation works neither twice nor once expired
  err=$(second c import "$link" 2>&1 >/dev/null) && fail "an invitation redeemed twice"
  [ "$(tail -1 <<<"$err")" = "$MSG_INVALID_TOKEN" ] || fail "second redeem: [$err]"
  local late
  late=$(owner server invite --expires 1) || fail "second invite"
  pw_ssh vps -- python3 - <<<"$AGE_INVITATION" || fail "could not age the invitation"
  err=$(second d import "$late" 2>&1 >/dev/null) && fail "an expired invitation redeemed"
  [ "$(tail -1 <<<"$err")" = "$MSG_INVALID_TOKEN" ] || fail "expired redeem: [$err]"
  for args in c d; do
    [ -z "$(second "$args" list)" ] || fail "$args's store got a profile"
  done

  # revoking b: gone from the list and from WireGuard, its tunnel stops
  owner server revoke "$bid" || fail "revoke"
  [ "$(owner server clients | wc -l)" = 1 ] || fail "b is still listed"
  ! pw_ssh vps -- wg show torvanes peers | grep -qxF "$bpub" || fail "b is still a peer of the server"
  ! page2 || fail "b's page still arrives after the revocation"
  kill -INT "$bpid"
  wait "$bpid" || fail "b's connect did not end cleanly"
  ip netns exec "$ns2" /bin/sh -c "$CLI_MOUNTS"' && exec "$@"' "$WORLD_STATE/varlib-b" \
    timeout 60 env TORVANE_HOME="$WORLD_STATE/home-b" TORVANE_PROBE_TIMEOUT=10 "$TORVANE" connect >"$WORLD_STATE/b.again" 2>&1 </dev/null
  local rc=$?
  [ "$rc" = 1 ] || fail "b connected again after the revocation (exit $rc)"
  ! grep -qx "Подключено" "$WORLD_STATE/b.again" || fail "b's handshake succeeded after the revocation"
  check "the owner's page after the revocation" page
  disconnect a
  no_secrets vps
}

world_up || { echo "world did not come up" >&2; exit 1; }
case_$CASE || fail "case $CASE stopped early"
[ "$(host_store)" = "$HOST_STORE_BEFORE" ] || fail "the store of this machine's user changed"
if ((FAILS)); then
  echo "$CASE: $FAILS failed checks" >&2
  exit 1
fi
echo "$CASE: passed"
exit 0
