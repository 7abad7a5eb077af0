# Disposable Debian 12 servers for tests of the server installer, inside the
# namespace world of world.sh. Source world.sh first, then this file; call
# world_up, then pw_server_up NAME INDEX for each server (pw_server_up puts
# pw_down_all before world_down on the EXIT trap).
#
#   pub ─vpsI ── uplink 10.205.I.2 ─┐  Yggdrasil peering with pub (10.202.0.1:14001);
#                                   │  the stand-in package repository on 10.202.0.1:8088+I
#   tgt ─vpsI ── wan    10.206.I.1 ─┤  the server's IPv4 exit (default route)
#   cli ─vpsI ── lan    10.207.I.2 ─┘  what the client dials for SSH
#
# A server is systemd (PID 1) booted by systemd-nspawn on an overlay over a
# cached Debian 12 tree, with sshd (root and user admin, key and password),
# apt reaching the machine's own Debian mirror through a relay (the mirror is
# read from the machine's apt configuration), and a test-only drop-in that
# runs wg-quick on wireguard-go (the test kernel may lack WireGuard).
#
# The tree is built once by mmdebstrap into $PW_CACHE (default
# $TORVANE_CACHE/provision-world, /var/cache/torvane/provision-world), keyed by a hash of its recipe (the
# function pw_image_recipe below and the mirror), so an unchanged recipe is
# never built twice. The stand-in Yggdrasil repository (a throw-away signing
# key beside an unrelated one; Debian's yggdrasil 0.5 package with the
# upstream package's post-install) is cached there too, keyed by its recipe.
#
# After pw_server_up NAME:
#   pw_ssh NAME [USER] -- CMD...   ssh from the client namespace (key auth)
#   pw_in NAME CMD...              run CMD inside the server (nsenter; checks and set-up)
#   pw_var NAME KEY                a fact of the server (host, key file, passwords, repository ...)

PW_CACHE=${TORVANE_PROVISION_CACHE:-${TORVANE_CACHE:-/var/cache/torvane}/provision-world}
PW_SUITE=bookworm
PW_PACKAGES=systemd,systemd-sysv,dbus,openssh-server,iproute2,python3,sudo,procps,ca-certificates,wireguard-go
PW_YGG_DEB=${PW_YGG_DEB:-0.5.12-1~bpo12+1}
PW_SERVERS=""

pw_log() { echo "[provision-world] $*" >&2; }

# The Debian mirror this machine's apt uses.
pw_mirror() {
  local u=""
  u=$(awk '/^URIs:/ {print $2; exit}' /etc/apt/sources.list.d/debian.sources 2>/dev/null)
  [ -n "$u" ] || u=$(awk '$1 == "deb" {print $2; exit}' /etc/apt/sources.list 2>/dev/null)
  printf '%s\n' "$u"
}

pw_host_of() { printf '%s' "$1" | sed -E 's#^[a-z]+://([^/:]+).*#\1#'; }

# pw_image_recipe TREE MIRROR: finishes a tree made by mmdebstrap.
pw_image_recipe() {
  local t=$1 mirror=$2 host
  host=$(pw_host_of "$mirror")
  in_tree() {
    unshare --mount --propagation private -- /bin/sh -c '
      r=$1; shift
      mount -t proc proc "$r/proc" && mount --rbind /dev "$r/dev" && exec chroot "$r" "$@"' sh "$t" "$@"
  }
  printf 'deb %s %s main\ndeb %s %s-updates main\n' "$mirror" "$PW_SUITE" "$mirror" "$PW_SUITE" >"$t/etc/apt/sources.list"
  cp /etc/resolv.conf "$t/etc/resolv.conf"
  in_tree apt-get -q -o Acquire::Retries=3 update || return 1
  # A real server has a kernel package that provides WireGuard; without this
  # stand-in wireguard-tools' recommendations pull a kernel image.
  local stub
  stub=$(mktemp -d /tmp/torvane-kstub.XXXXXX)
  mkdir -p "$stub/DEBIAN"
  printf '%s\n' "Package: torvane-test-kernel-stub" "Version: 1.0" "Architecture: all" \
    "Maintainer: Torvane tests <tests@invalid>" "Provides: wireguard-modules (= 1.0.0)" \
    "Description: test-only stand-in for a kernel package" " Only tells apt that WireGuard is provided." >"$stub/DEBIAN/control"
  dpkg-deb --root-owner-group -b "$stub" "$t/tmp/kstub.deb" >/dev/null || return 1
  rm -rf "$stub"
  in_tree dpkg -i /tmp/kstub.deb || return 1
  rm -f "$t/tmp/kstub.deb"
  echo "# no resolver in the test world" >"$t/etc/resolv.conf"
  printf '127.0.0.1\tlocalhost\n::1\tlocalhost ip6-localhost ip6-loopback\n127.0.0.1\t%s\n' "$host" >"$t/etc/hosts"
  mkdir -p "$t/etc/systemd/system/wg-quick@torvanes.service.d"
  printf '[Service]\nEnvironment=WG_QUICK_USERSPACE_IMPLEMENTATION=wireguard-go\n' \
    >"$t/etc/systemd/system/wg-quick@torvanes.service.d/zz-test-userspace.conf"
  printf 'HostKey /etc/ssh/ssh_host_ed25519_key\nUseDNS no\n' >"$t/etc/ssh/sshd_config.d/50-test.conf"
  rm -f "$t"/etc/ssh/ssh_host_*
  systemctl --root="$t" mask apt-daily.timer apt-daily-upgrade.timer dpkg-db-backup.timer \
    e2scrub_all.timer e2scrub_reap.service console-getty.service >/dev/null 2>&1
  in_tree useradd -m -s /bin/bash -G sudo admin || return 1
  : >"$t/etc/machine-id"
  rm -f "$t/var/lib/dbus/machine-id"
  in_tree apt-get clean
}

# Prints the cached tree, building it first when needed.
pw_image() {
  local mirror key tree
  mirror=$(pw_mirror)
  [ -n "$mirror" ] || { pw_log "no Debian mirror in the apt configuration"; return 1; }
  key=$( { declare -f pw_image_recipe; echo "$PW_SUITE $PW_PACKAGES $mirror"; } | sha256sum | cut -c1-16)
  tree=$PW_CACHE/tree-$key
  mkdir -p "$PW_CACHE"
  (
    flock 9
    [ -f "$tree/.complete" ] && exit 0
    rm -rf "$tree.tmp"
    pw_log "building the server tree $tree (once)"
    { mmdebstrap --variant=minbase --include="$PW_PACKAGES" "$PW_SUITE" "$tree.tmp" "$mirror" &&
      pw_image_recipe "$tree.tmp" "$mirror"; } >"$PW_CACHE/tree-$key.log" 2>&1 ||
      { tail -20 "$PW_CACHE/tree-$key.log" >&2; rm -rf "$tree.tmp"; exit 1; }
    touch "$tree.tmp/.complete"
    mv "$tree.tmp" "$tree"
  ) 9>"$PW_CACHE/.tree-$key.lock" || return 1
  echo "$tree"
}

# The upstream package's post-install, in the stand-in package: an old
# /etc/yggdrasil.conf is moved into /etc/yggdrasil/, a configuration there is
# normalised (after a backup), else one is generated; then the node is
# enabled and restarted. Goes into Debian's own post-install, before its end.
pw_upstream_postinst() {
  cat <<'EOF'
if [ "$1" = configure ]; then
  if [ ! -f /etc/yggdrasil/yggdrasil.conf ] && [ -f /etc/yggdrasil.conf ]; then
    mv /etc/yggdrasil.conf /etc/yggdrasil/yggdrasil.conf
  fi
  if [ -f /etc/yggdrasil/yggdrasil.conf ]; then
    mkdir -p /var/backups
    cp /etc/yggdrasil/yggdrasil.conf /var/backups/yggdrasil.conf.torvane-test
    /usr/sbin/yggdrasil -useconf -normaliseconf </var/backups/yggdrasil.conf.torvane-test >/etc/yggdrasil/yggdrasil.conf
  else
    (umask 037 && /usr/sbin/yggdrasil -genconf >/etc/yggdrasil/yggdrasil.conf)
  fi
  chown root:yggdrasil /etc/yggdrasil/yggdrasil.conf
  chmod 640 /etc/yggdrasil/yggdrasil.conf
  systemctl enable yggdrasil
  systemctl restart yggdrasil
fi
EOF
}

# Prints the folder of the stand-in signed Yggdrasil repository (deb/key.txt,
# deb/dists/debian/..., deb/pool/) and, on the second line, its key fingerprint.
# Like the real repository: its package (Debian's yggdrasil 0.5 with the
# upstream post-install above) writes a configuration of its own and starts
# the node, and its key file holds an unrelated key before the signing one.
pw_repo() {
  local key dir debs=$PW_CACHE/debs
  key=$( { declare -f pw_repo pw_upstream_postinst; echo "$PW_YGG_DEB"; } | sha256sum | cut -c1-16)
  dir=$PW_CACHE/repo-$PW_YGG_DEB-$key
  mkdir -p "$debs"
  (
    flock 9
    [ -f "$dir/.complete" ] && exit 0
    local deb
    deb=$(ls "$debs"/yggdrasil_"${PW_YGG_DEB%%-*}"*_amd64.deb 2>/dev/null | head -1)
    if [ -z "$deb" ]; then
      (cd "$debs" && apt-get -q download "yggdrasil=$PW_YGG_DEB") >&2 || exit 1
      deb=$(ls "$debs"/yggdrasil_"${PW_YGG_DEB%%-*}"*_amd64.deb | head -1)
    fi
    rm -rf "$dir.tmp"
    mkdir -p "$dir.tmp/deb/pool" "$dir.tmp/deb/dists/debian/yggdrasil/binary-amd64" "$dir.tmp/pkg"
    dpkg-deb -R "$deb" "$dir.tmp/pkg" || exit 1
    local post=$dir.tmp/pkg/DEBIAN/postinst
    [ "$(tail -1 "$post")" = "exit 0" ] || exit 1
    { sed '$d' "$post"; pw_upstream_postinst; echo "exit 0"; } >"$post.new" && mv "$post.new" "$post" &&
      chmod 755 "$post" || exit 1
    dpkg-deb --root-owner-group -b "$dir.tmp/pkg" "$dir.tmp/deb/pool/$(basename "$deb")" >/dev/null || exit 1
    rm -rf "$dir.tmp/pkg"
    install -d -m 700 "$dir.tmp/gnupg"
    export GNUPGHOME=$dir.tmp/gnupg
    local G=(gpg --batch --quiet --pinentry-mode loopback --passphrase '')
    "${G[@]}" --quick-gen-key "Unrelated test key <other@tests.invalid>" ed25519 sign never 2>/dev/null || exit 1
    "${G[@]}" --quick-gen-key "Torvane test repository <repo@tests.invalid>" ed25519 sign never 2>/dev/null || exit 1
    local other fpr
    other=$(gpg --batch --with-colons --list-secret-keys other@tests.invalid 2>/dev/null | awk -F: '$1=="fpr"{print $10; exit}')
    fpr=$(gpg --batch --with-colons --list-secret-keys repo@tests.invalid 2>/dev/null | awk -F: '$1=="fpr"{print $10; exit}')
    [ -n "$other" ] && [ -n "$fpr" ] || exit 1
    { gpg --batch --armor --export "$other" && gpg --batch --armor --export "$fpr"; } >"$dir.tmp/deb/key.txt" || exit 1
    (
      cd "$dir.tmp/deb" &&
        apt-ftparchive packages pool >dists/debian/yggdrasil/binary-amd64/Packages &&
        apt-ftparchive -o APT::FTPArchive::Release::Suite=debian -o APT::FTPArchive::Release::Codename=debian \
          -o APT::FTPArchive::Release::Components=yggdrasil -o APT::FTPArchive::Release::Architectures=amd64 \
          release dists/debian >../Release.tmp &&
        mv ../Release.tmp dists/debian/Release &&
        "${G[@]}" --yes -u "$fpr" --clearsign -o dists/debian/InRelease dists/debian/Release &&
        "${G[@]}" --yes -u "$fpr" --armor --detach-sign -o dists/debian/Release.gpg dists/debian/Release
    ) || exit 1
    gpgconf --kill all 2>/dev/null
    echo "$fpr" >"$dir.tmp/.complete"
    mv "$dir.tmp" "$dir"
  ) 9>"$PW_CACHE/.repo.lock" || return 1
  echo "$dir"
  cat "$dir/.complete"
}

pw_cgroup_dirs() { # NAME
  local g=torvane-test-$WORLD_PREFIX-$1
  if [ "$(stat -fc %T /sys/fs/cgroup)" = cgroup2fs ]; then echo "/sys/fs/cgroup/$g"
  elif [ "$(stat -fc %T /sys/fs/cgroup/unified 2>/dev/null)" = cgroup2fs ]; then
    echo "/sys/fs/cgroup/systemd/$g /sys/fs/cgroup/unified/$g"
  else echo "/sys/fs/cgroup/systemd/$g"; fi
}

pw_var() { sed -n "s/^$2=//p" "$WORLD_STATE/pw-$1/vars"; }

# The host PID of the server's PID 1.
pw_leader() { pgrep -P "$(cat "$WORLD_STATE/pw-$1/nspawn.pid")" | head -1; }
pw_in() {
  local name=$1
  shift
  nsenter -t "$(pw_leader "$name")" -a -- "$@"
}

pw_ssh_opts() { # NAME
  local d=$WORLD_STATE/pw-$1
  echo "-i $d/id_ed25519 -o UserKnownHostsFile=$d/known_hosts -o StrictHostKeyChecking=yes -o BatchMode=yes -o LogLevel=ERROR -o ConnectTimeout=10"
}
pw_ssh() { # NAME [USER] -- CMD...
  local name=$1 user=root
  shift
  if [ "${1:-}" != "--" ]; then user=$1; shift; fi
  shift
  # shellcheck disable=SC2046
  ip netns exec "$NS_CLI" ssh $(pw_ssh_opts "$name") "$user@$(pw_var "$name" host)" "$@"
}

# pw_bg NAME FILE CMD...: a helper process outside the server, stopped by pw_server_down.
pw_bg() {
  local d=$WORLD_STATE/pw-$1 file=$2
  shift 2
  setsid "$@" </dev/null >>"$d/$file.log" 2>&1 &
  echo $! >>"$d/helpers"
}

pw_server_up() { # NAME INDEX
  local name=$1 i=$2 d=$WORLD_STATE/pw-$1 tree repo fpr mirror host
  local ns=${WORLD_PREFIX}v$i
  mkdir -p "$d"
  chmod 700 "$d"
  PW_SERVERS="$PW_SERVERS $name"
  trap 'pw_down_all; world_down' EXIT
  tree=$(pw_image) || return 1
  { read -r repo && read -r fpr; } < <(pw_repo) || return 1
  [ -n "$fpr" ] || return 1
  mirror=$(pw_mirror)
  host=$(pw_host_of "$mirror")

  ip netns add "$ns" || return 1
  echo "$ns" >"$d/netns"
  ip -n "$ns" link set lo up
  veth "$NS_PUB" "vps$i" "$ns" uplink
  veth "$NS_TGT" "vps$i" "$ns" wan
  veth "$NS_CLI" "vps$i" "$ns" lan
  ip -n "$NS_PUB" addr add "10.205.$i.1/24" dev "vps$i"
  ip -n "$NS_TGT" addr add "10.206.$i.2/24" dev "vps$i"
  ip -n "$NS_CLI" addr add "10.207.$i.1/24" dev "vps$i"
  ip -n "$ns" addr add "10.205.$i.2/24" dev uplink
  ip -n "$ns" addr add "10.206.$i.1/24" dev wan
  ip -n "$ns" addr add "10.207.$i.2/24" dev lan
  ip -n "$ns" route add 10.202.0.1/32 via "10.205.$i.1" dev uplink
  ip -n "$ns" route add default via "10.206.$i.2" dev wan

  # The repository on pub; apt's relay: 127.0.0.1:80 in the server -> a unix socket -> the mirror.
  bg_in "$NS_PUB" "repo-$name" $PY -m http.server $((8088 + i)) --bind 10.202.0.1 --directory "$repo"
  pw_bg "$name" relay-host socat UNIX-LISTEN:"$d/apt.sock",fork,mode=600,unlink-early TCP:"$host":80
  pw_bg "$name" relay-ns ip netns exec "$ns" socat TCP-LISTEN:80,bind=127.0.0.1,fork,reuseaddr UNIX-CONNECT:"$d/apt.sock"

  local r=$d/root
  mkdir -p "$d/upper" "$d/work" "$r"
  mount -t overlay overlay -o "lowerdir=$tree,upperdir=$d/upper,workdir=$d/work" "$r" || return 1
  echo "$r" >"$d/mounted"
  echo "$name" >"$r/etc/hostname"
  ssh-keygen -q -t ed25519 -N '' -C "root@$name" -f "$r/etc/ssh/ssh_host_ed25519_key"
  ssh-keygen -q -t ed25519 -N '' -C "torvane-test" -f "$d/id_ed25519"
  local home
  for home in root home/admin; do
    install -d -m 700 "$r/$home/.ssh"
    install -m 600 "$d/id_ed25519.pub" "$r/$home/.ssh/authorized_keys"
  done
  chown -R "$(awk -F: '$1=="admin"{print $3":"$4}' "$r/etc/passwd")" "$r/home/admin/.ssh"
  local admin_pw
  admin_pw=$(head -c 12 /dev/urandom | base64 | tr -d '/+=')
  printf 'admin:%s\n' "$admin_pw" | chpasswd -R "$r"
  printf 'PermitRootLogin yes\nPasswordAuthentication yes\nKbdInteractiveAuthentication no\n' \
    >"$r/etc/ssh/sshd_config.d/00-test-instance.conf"
  printf '10.207.%s.2 %s\n' "$i" "$(cat "$r/etc/ssh/ssh_host_ed25519_key.pub")" >"$d/known_hosts"
  {
    echo "host=10.207.$i.2"
    echo "netns=$ns"
    echo "admin_password=$admin_pw"
    echo "repo_base=http://10.202.0.1:$((8088 + i))/"
    echo "repo_fpr=$fpr"
  } >"$d/vars"
  chmod 600 "$d/vars"

  local cg
  read -ra cg <<<"$(pw_cgroup_dirs "$name")"
  for c in "${cg[@]}"; do mkdir -p "$c"; done
  echo "${cg[*]}" >"$d/cgroups"
  setsid /bin/sh -c 'n=$1; shift; while [ "$n" -gt 0 ]; do echo $$ >"$1/cgroup.procs" || exit 1; shift; n=$((n-1)); done; exec "$@"' \
    sh "${#cg[@]}" "${cg[@]}" \
    env SYSTEMD_NSPAWN_API_VFS_WRITABLE=network systemd-nspawn -D "$r" -M "${WORLD_PREFIX}-$name" \
    --register=no --keep-unit --settings=false --network-namespace-path="/run/netns/$ns" \
    --capability=CAP_NET_ADMIN --resolv-conf=off --timezone=off --link-journal=no --console=read-only -b \
    </dev/null >"$d/boot.log" 2>&1 &
  echo $! >"$d/nspawn.pid"
  local end=$((SECONDS + 90))
  until pw_ssh "$name" -- true 2>/dev/null; do
    if ((SECONDS > end)) || ! kill -0 "$(cat "$d/nspawn.pid")" 2>/dev/null; then
      pw_log "server $name did not come up"
      tail -20 "$d/boot.log" >&2
      return 1
    fi
    sleep 0.3
  done
  timeout 60 nsenter -t "$(pw_leader "$name")" -a -- systemctl is-system-running --wait >/dev/null 2>&1
  # systemd-nspawn makes /dev/net/tun for root alone; a real server's is open
  # to all (a node running as its own user, as Debian's yggdrasil does, needs it)
  pw_in "$name" chmod 666 /dev/net/tun
  pw_log "server $name up at 10.207.$i.2"
}

pw_server_down() { # NAME
  local d=$WORLD_STATE/pw-$1 pid
  [ -d "$d" ] || return 0
  if [ -f "$d/nspawn.pid" ]; then
    pid=$(cat "$d/nspawn.pid")
    if kill -0 "$pid" 2>/dev/null; then
      kill -TERM "$pid"
      local end=$((SECONDS + 30))
      while kill -0 "$pid" 2>/dev/null && ((SECONDS <= end)); do sleep 0.2; done
      kill -KILL "$pid" 2>/dev/null
    fi
    wait "$pid" 2>/dev/null
  fi
  if [ -f "$d/helpers" ]; then
    for pid in $(cat "$d/helpers"); do kill -TERM "$pid" 2>/dev/null; done
  fi
  if [ -f "$d/mounted" ]; then
    umount "$(cat "$d/mounted")" 2>/dev/null || umount -l "$(cat "$d/mounted")"
  fi
  if [ -f "$d/cgroups" ]; then
    for c in $(cat "$d/cgroups"); do
      case "$c" in */torvane-test-*) find "$c" -depth -type d -exec rmdir {} \; 2>/dev/null ;; esac
    done
  fi
  if [ -f "$d/netns" ]; then ip netns del "$(cat "$d/netns")" 2>/dev/null; fi
  rm -rf "$d"
}

pw_down_all() {
  local rc=$? n
  for n in $PW_SERVERS; do pw_server_down "$n"; done
  PW_SERVERS=""
  rmdir /run/systemd/nspawn/propagate/"${WORLD_PREFIX}"-* 2>/dev/null
  return $rc
}
