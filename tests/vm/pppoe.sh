#!/usr/bin/env bash
# needs: pppoe
# A PPPoE session: pppoe-server in the provider's namespace, pppd with the kernel's PPPoE (the
# rp-pppoe plugin) on the router's WAN link, CHAP; the router ends up with a default route over
# ppp and reaches the provider through it.
. "$(dirname "$0")/lib.bash"

modprobe -q -a pppoe ppp_generic 2>/dev/null || true
[ -c /dev/ppp ] || fail "no /dev/ppp"
ns_add isp router
ip link add wan netns "$(ns router)" type veth peer name acc netns "$(ns isp)"
ip -n "$(ns router)" link set wan up
ip -n "$(ns isp)" link set acc up

# pppd reads its secrets and defaults from /etc/ppp only: give it one of its own (this
# scenario's mount namespace is private), without the host's options.
mount -n -t tmpfs -o mode=755 tmpfs /etc/ppp
printf '"wanuser" * "s3cret-pw" *\n' >/etc/ppp/chap-secrets
chmod 600 /etc/ppp/chap-secrets

d=$scratch
cat >"$d/server-options" <<EOF
require-chap
lcp-echo-interval 5
lcp-echo-failure 3
nodefaultroute
mtu 1492
mru 1492
logfile $d/server-pppd.log
EOF
show_on_failure "$d/server-pppd.log" "$d/router-pppd.log"

on isp pppoe-server -I acc -L 198.51.100.1 -R 198.51.100.100 -N 2 -C testvm-ac -S internet \
  -O "$d/server-options" -X "$d/pppoe-server.pid" || fail "pppoe-server did not start"
# updetach: pppd returns once the link is up with its addresses, or fails.
on router pppd plugin rp-pppoe.so nic-wan rp_pppoe_service internet user wanuser password s3cret-pw \
  noauth refuse-pap noipdefault defaultroute mtu 1492 mru 1492 ifname ppp-wan maxfail 1 \
  logfile "$d/router-pppd.log" updetach >/dev/null || fail "pppd did not bring the session up"

file_has "$d/router-pppd.log" "CHAP authentication succeeded" || fail "no CHAP authentication"
route=$(ip -n "$(ns router)" route show default)
[[ $route == "default dev ppp-wan"* ]] || fail "default route is '$route', not over ppp-wan"
addr=$(ip -n "$(ns router)" -4 -o addr show dev ppp-wan)
[[ $addr == *"inet 198.51.100.100 peer 198.51.100.1/32"* ]] || fail "ppp-wan has '$addr'"
on router ping -c 2 -i 0.2 -W 2 198.51.100.1 >/dev/null || fail "no ping over the session"
echo "pppoe: CHAP session up, default route over ppp-wan, provider reachable"
