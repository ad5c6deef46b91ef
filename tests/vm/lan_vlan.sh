#!/usr/bin/env bash
# needs: 8021q
# The program's vlantagging from vlan_tags between two namespaces: an 802.1Q interface with its
# egress map and an address carries tagged frames to the peer's VLAN 10 (the peer has no address
# off the VLAN, so only a tagged frame is answered); an 802.1ad interface reaches the peer's
# service-tagged VLAN 20; a bridged entry only comes up; stop removes all three.
. "$(dirname "$0")/lib.bash"
: "${SERVICE_BIN:?SERVICE_BIN names the built program}"

# The store and vconfig's name-type file stay in this scenario's mount namespace.
mkdir -p /tmp/nvram /run/network
mount -t tmpfs none /tmp/nvram
mount -t tmpfs none /run/network
ln -s "$SERVICE_BIN" "$scratch/nvram"
ln -s "$SERVICE_BIN" "$scratch/service"

ns_add r p
ip link add va netns "$(ns r)" type veth peer name vb netns "$(ns p)"
ip -n "$(ns r)" link set va up
ip -n "$(ns p)" -b - <<'IP'
link set vb up
link add link vb name vb.10 type vlan id 10
addr add 192.0.2.2/28 dev vb.10
link set vb.10 up
link add link vb name vb.20 type vlan proto 802.1ad id 20
addr add 192.0.2.34/28 dev vb.20
link set vb.20 up
IP

for kv in 'vlan_tags=va>10>3 va>20>5>1 va>30' \
  va.10_bridged=0 va.10_ipaddr=192.0.2.1 va.10_netmask=255.255.255.240 \
  va.20_bridged=0 va.20_ipaddr=192.0.2.33 va.20_netmask=255.255.255.240; do
  on r "$scratch/nvram" set "$kv" || fail "nvram set $kv"
done
show_on_failure "$scratch/start.log"
# set_routes may still be a placeholder: then it alone makes the status 1.
rc=0
on r "$scratch/service" vlantagging start >"$scratch/start.log" 2>&1 || rc=$?
if [ $rc != 0 ] && ! { [ $rc = 1 ] && file_has "$scratch/start.log" "set_routes start: not built yet"; }; then
  fail "vlantagging start exited $rc"
fi

links=$(ip -n "$(ns r)" -d addr show)
show() { echo "$links" >&2; }
[[ $links == *"va.10@va: <BROADCAST,MULTICAST,UP,LOWER_UP>"*"vlan protocol 802.1Q id 10"*"egress-qos-map { 0:3 1:3 2:3 3:3 4:3 5:3 6:3 7:3 }"*"inet 192.0.2.1/28"* ]] ||
  { show; fail "va.10 is no 802.1Q link with every priority mapped to 3 and its address"; }
[[ $links == *"va.20@va: <BROADCAST,MULTICAST,UP,LOWER_UP>"*"vlan protocol 802.1ad id 20"*"egress-qos-map { 0:5 1:5 2:5 3:5 4:5 5:5 6:5 7:5 }"*"inet 192.0.2.33/28"* ]] ||
  { show; fail "va.20 is no 802.1ad link with every priority mapped to 5 and its address"; }
va30=${links#*va.30@va: }
[[ $links == *"va.30@va: <BROADCAST,MULTICAST,UP,LOWER_UP>"* && ${va30%%va.*} != *"inet "* ]] ||
  { show; fail "the bridged va.30 is not up without an address"; }

on r ping -c 2 -i 0.2 -W 2 192.0.2.2 >/dev/null || fail "no ping over the 802.1Q VLAN 10"
on r ping -c 2 -i 0.2 -W 2 192.0.2.34 >/dev/null || fail "no ping over the 802.1ad VLAN 20"

on r "$scratch/service" vlantagging stop >"$scratch/start.log" 2>&1 || fail "vlantagging stop failed"
left=$(ip -n "$(ns r)" -o link show)
[[ $left != *va.10* && $left != *va.20* && $left != *va.30* ]] || { echo "$left" >&2; fail "stop left VLAN interfaces"; }
echo "lan_vlan: 802.1Q and 802.1ad interfaces from vlan_tags carried traffic; stop removed them"
