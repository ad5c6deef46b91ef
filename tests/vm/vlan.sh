#!/usr/bin/env bash
# needs: 8021q
# 802.1Q between two namespaces over one veth: VLAN 10 carries traffic; an address that lives on
# VLAN 20 on the far side cannot be reached untagged, and can once the near side tags for 20.
. "$(dirname "$0")/lib.bash"

ns_add a b
ip link add va netns "$(ns a)" type veth peer name vb netns "$(ns b)"
ip -n "$(ns a)" -b - <<'EOF' || fail "cannot make VLAN 10 on one side"
link set va up
link add link va name va.10 type vlan id 10
addr add 192.0.2.1/28 dev va.10
link set va.10 up
addr add 192.0.2.17/28 dev va
EOF
ip -n "$(ns b)" -b - <<'EOF' || fail "cannot make VLANs 10 and 20 on the other"
link set vb up
link add link vb name vb.10 type vlan id 10
addr add 192.0.2.2/28 dev vb.10
link set vb.10 up
link add link vb name vb.20 type vlan id 20
addr add 192.0.2.18/28 dev vb.20
link set vb.20 up
EOF
# Answer ARP only on the link that holds the address, or the untagged port would answer for
# VLAN 20's address.
on b sysctl -qw net.ipv4.conf.all.arp_ignore=1

ip -n "$(ns a)" -d link show va.10 | grep -q 'vlan protocol 802.1Q id 10' || fail "va.10 is no 802.1Q link"
on a ping -c 2 -i 0.2 -W 2 192.0.2.2 >/dev/null || fail "no ping over VLAN 10"
if on a ping -c 1 -W 1 192.0.2.18 >/dev/null; then
  fail "an untagged frame reached VLAN 20"
fi
ip -n "$(ns a)" -b - <<'EOF' || fail "cannot move the address onto VLAN 20"
addr del 192.0.2.17/28 dev va
link add link va name va.20 type vlan id 20
addr add 192.0.2.17/28 dev va.20
link set va.20 up
EOF
on a ping -c 2 -i 0.2 -W 2 192.0.2.18 >/dev/null || fail "no ping over VLAN 20 once tagged"
echo "vlan: VLAN 10 and 20 carry their own traffic, untagged frames stay out"
