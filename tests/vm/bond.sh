#!/usr/bin/env bash
# needs: bonding
# An active-backup bond of two links to one peer (which bridges its two ends) keeps passing
# traffic when its active link loses carrier, over the other link.
. "$(dirname "$0")/lib.bash"

ns_add r p
ip link add a0 netns "$(ns r)" type veth peer name a1 netns "$(ns p)"
ip link add b0 netns "$(ns r)" type veth peer name b1 netns "$(ns p)"
ip -n "$(ns r)" -b - <<'EOF' || fail "cannot make the bond"
link add bond0 type bond mode active-backup miimon 50
link set a0 master bond0
link set b0 master bond0
link set bond0 up
addr add 192.0.2.1/24 dev bond0
EOF
ip -n "$(ns p)" -b - <<'EOF' || fail "cannot make the peer's bridge"
link add br0 type bridge
link set a1 master br0
link set b1 master br0
link set a1 up
link set b1 up
link set br0 up
addr add 192.0.2.2/24 dev br0
EOF

# active_slave: the bond's active link, as the kernel reports it.
active_slave() {
  local words w prev=
  words=$(ip -n "$(ns r)" -d link show bond0)
  for w in $words; do
    [ "$prev" = active_slave ] && { echo "$w"; return; }
    prev=$w
  done
  return 1
}
not_active() { local a; a=$(active_slave) && [ "$a" != "$1" ]; }

wait_for 10 active_slave || fail "the bond chose no active link"
first=$(active_slave)
on r ping -c 2 -i 0.2 -W 2 192.0.2.2 >/dev/null || fail "no ping over the bond ($first active)"

# Carrier loss: the peer's end of the active link goes down.
ip -n "$(ns p)" link set "${first%0}1" down
wait_for 5 not_active "$first" || fail "the bond kept $first active after it lost carrier"
second=$(active_slave)
on r ping -c 2 -i 0.2 -W 2 192.0.2.2 >/dev/null || fail "no ping after the failover to $second"
echo "bond: failed over from $first to $second and kept the peer"
