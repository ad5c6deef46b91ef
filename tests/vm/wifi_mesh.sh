#!/usr/bin/env bash
# needs: mac80211_hwsim
# Two simulated radios in 802.11s mode, each configured by the program in a node of its own (a
# network namespace with a private /tmp and /run, as a router has them): the radio pass makes
# the mesh point and starts its supplicant (SAE), the mesh parameters follow, the two peer and
# pass traffic. Switching radio 0 off takes its interface down and the traffic stops; switching
# it on brings the interface up again, and the next radio pass the mesh.
. "$(dirname "$0")/lib.bash"
: "${SERVICE_BIN:?SERVICE_BIN names the built program}"

radios_load 2

# The program as `service` and `nvram`, and stubs for the board's module and LED tools, which
# have nothing to do here (the radios' module is loaded).
bin=$scratch/bin
mkdir -p "$bin"
ln -s "$SERVICE_BIN" "$bin/service"
ln -s "$SERVICE_BIN" "$bin/nvram"
for t in insmod modprobe rmmod startservice ledtool; do
  printf '#!/bin/sh\necho "%s $*" >>/tmp/stubs.log\n' "$t" >"$bin/$t"
  chmod +x "$bin/$t"
done

# The node's wpa_supplicant is Debian's, on the file as the program wrote it; its debug log is
# kept for the report of a failure.
cat >"$bin/wpa_supplicant" <<'EOF2'
#!/bin/sh
echo "wpa_supplicant $*" >>/tmp/stubs.log
exec /sbin/wpa_supplicant -dd -t -f "/run/scratch/${NODE:-node}-wpa.log" "$@"
EOF2
chmod +x "$bin/wpa_supplicant"

# node_up NAME: a namespace with the lowest free radio and an anchor process with a process
# table of its own (the program stops its daemons by name) and a mount namespace with its own
# /proc, /tmp and /run (where the store, the generated files and the pid files live; the scratch
# folder shows at /run/scratch); `in_node NAME CMD...` runs a command there.
declare -A anchor=()
node_up() {
  local name=$1 phy pid
  phy=$(free_phys | head -n 1)
  [ -n "$phy" ] || fail "no simulated radio left for node $name"
  ns_add "$name"
  iw phy "$phy" set netns name "$(ns "$name")" || fail "cannot move $phy to node $name"
  on "$name" unshare -m -p --fork --mount-proc --propagation private sh -c '
    mount -n -t tmpfs -o mode=755 node /run && mkdir /run/scratch &&
      mount -n --bind "$1" /run/scratch && mount -n -t tmpfs -o mode=1777 node /tmp || exit 1
    : >/run/scratch/$2.anchor
    exec sleep 600' sh "$scratch" "$name" </dev/null >/dev/null 2>&1 &
  wait_for 5 test -e "$scratch/$name.anchor" || fail "node $name has no anchor"
  # The anchor is the namespace's "sleep" (the first process of its own process table).
  for pid in $(ip netns pids "$(ns "$name")"); do
    [ "$(<"/proc/$pid/comm")" = sleep ] && anchor[$name]=$pid
  done
  [ -n "${anchor[$name]:-}" ] || fail "node $name has no anchor process"
}
in_node() {
  local name=$1
  shift
  nsenter -t "${anchor[$name]}" -m -n -p -- env -i NODE="$name" PATH=/run/scratch/bin:/usr/sbin:/usr/bin:/sbin:/bin "$@"
}
# node_set NAME KEY=VALUE...: settings of the node's store.
node_set() {
  local name=$1
  shift
  in_node "$name" sh -c 'for kv; do nvram set "$kv" || exit 1; done' sh "$@" || fail "node $name: nvram set $*"
}
# request NAME ROW OP: `service ROW OP` in the node; its output goes to $scratch/NAME.log, its
# trace to $scratch/NAME.trace.
request() {
  in_node "$1" sh -c 'echo "+ service $*" >>/run/scratch/$0.log
    SERVICE_TRACE=/run/scratch/$0.trace service "$@" >>/run/scratch/$0.log 2>&1
    echo "= status $?" >>/run/scratch/$0.log' "$@"
}
# peers NAME: the MAC addresses of the node's established mesh peers.
peers() {
  in_node "$1" iw dev wlan0 station dump | awk '$1 == "Station" { s = $2 } /mesh plink:/ && $3 == "ESTAB" { print s }'
}
has_peer() { [ "$(peers "$1")" = "$2" ]; }
no_peer() { [ -z "$(peers "$1" 2>/dev/null)" ]; }
is_up() { in_node "$1" ip -o link show dev wlan0 | grep -q '<[^>]*\bUP\b'; }
is_down() { ! is_up "$1"; }

node_up a
node_up b
# node_report NAME: what a failure shows of a node: its links and radios, its daemons, the
# commands of its requests, what they printed, what its supplicant said about the mesh.
node_report() {
  echo "--- node $1"
  in_node "$1" sh -c 'ip -o link; iw dev; ps -eo pid,args | grep -E "wpa_supplicant|hostapd" | grep -v grep
    grep -E "^(exec|spawn|shell|log) " "/run/scratch/$0.trace" | grep -vE "mesh_param|insmod"
    grep -v "^[[:space:]]" "/run/scratch/$0.log" | sort | uniq -c
    grep -E "MESH-|INTERFACE|joined" "/run/scratch/$0-wpa.log" | tail -n 20' "$1" 2>&1 | sed 's/^/  /'
}
on_failure "node_report a; node_report b"

i=1
for n in a b; do
  node_set "$n" wlan0_mode=mesh wlan0_ssid=testvm-mesh wlan0_channel=2412 wlan0_akm=psk3 \
    wlan0_sae_key=mesh-secret-words wlan0_bridged=0 "wlan0_ipaddr=10.99.0.$i" \
    wlan0_netmask=255.255.255.0 wlan0_mesh_ttl=7 wlan0_mesh_hwmp_rootmode=2
  i=$((i + 1))
done
t0=$(now_us)
for n in a b; do request "$n" configurewifi start; done
for n in a b; do request "$n" mesh_params main; done

mac_a=$(in_node a cat /sys/class/net/wlan0/address) || fail "node a has no wlan0 after the radio pass"
mac_b=$(in_node b cat /sys/class/net/wlan0/address) || fail "node b has no wlan0 after the radio pass"
[ "$(in_node a iw dev wlan0 info | awk '$1 == "type" { print $2, $3 }')" = "mesh point" ] ||
  fail "node a's wlan0 is no mesh point"
wait_for 40 has_peer a "$mac_b" || fail "node a has no mesh peering with b ($mac_b)"
wait_for 10 has_peer b "$mac_a" || fail "node b has no mesh peering with a ($mac_a)"
formed=$((($(now_us) - t0) / 1000))
# The parameters waited for the join: none was refused.
for n in a b; do
  ! file_has "$scratch/$n.log" "Link has been severed" || fail "node $n: mesh parameters refused before the join"
done
# The parameters the nodes set are the ones in force.
for n in a b; do
  [ "$(in_node "$n" iw dev wlan0 get mesh_param mesh_ttl)" = 7 ] || fail "node $n: mesh_ttl is not 7"
  [[ $(in_node "$n" iw dev wlan0 get mesh_param mesh_hwmp_rootmode) == 2* ]] ||
    fail "node $n: mesh_hwmp_rootmode is not 2"
done
in_node a ping -c 3 -i 0.2 -W 3 10.99.0.2 >/dev/null || fail "no ping over the mesh"

request a radio_off_0 start
is_down a || fail "radio_off_0 left node a's wlan0 up"
no_peer a || fail "node a still has a peer with its radio off"
! in_node b ping -c 2 -i 0.2 -W 1 10.99.0.1 >/dev/null 2>&1 || fail "node a answers with its radio off"
request a radio_off_0 stop
is_down a || fail "radio_off_0's stop switched the radio on"
request a radio_on_0 start
is_up a || fail "radio_on_0 did not bring node a's wlan0 up"
in_node a sh -c 'kill -0 "$(cat /var/run/wlan0_wpa_supplicant.pid)"' || fail "node a's supplicant is gone"
# Debian's wpa_supplicant 2.10 does not join a mesh again once its interface went down and up
# ("Avoiding join because we already joined a mesh group"); the next radio pass does.
wait_for 20 file_has "$scratch/a-wpa.log" "Avoiding join because we already joined a mesh group" ||
  has_peer a "$mac_b" || fail "node a's supplicant neither joined again nor said why not"
request a configurewifi start
wait_for 40 has_peer a "$mac_b" || fail "the mesh did not form again after the radio pass"
in_node a ping -c 3 -i 0.2 -W 3 10.99.0.2 >/dev/null || fail "no ping over the mesh after the radio pass"
echo "wifi_mesh: two mesh points configured by the program (radio pass and mesh parameters) peered within ${formed} ms (SAE) and passed traffic; radio_off_0 took node a's interface down and stopped it, radio_on_0 brought it up again, the next radio pass the mesh"
