#!/usr/bin/env bash
# needs: sit
# The router's 6in4 tunnel to a tunnel broker in the provider: the WAN's completion builds
# ip6tun from the router's WAN address to the broker's, with the tunnel's address, the LAN prefix
# on br0 and the IPv6 internet routed through it; IPv6 goes both ways through it (the router
# fetches from the internet host's IPv6 address, the broker reaches the router's LAN prefix).
# The WAN's stop removes that tunnel and no other sit tunnel of the router.
. "$(dirname "$0")/lib.bash"

modprobe -q sit || fail "cannot load sit"
board_up
show_on_failure "$bdir/requests.log"
on_failure 'router sh -c "ip -d link show; ip -6 addr; ip -6 route" 2>&1 | tail -n 40'

broker4=198.51.100.1 broker6=2001:db8:50::1 client6=2001:db8:50::2 lan6=2001:db8:51::
router_set wan_proto=dhcp ipv6_enable=1 ipv6_typ=ipv6in4 ipv6_tun_end_ipv4=$broker4 \
  ipv6_tun_client_addr=$client6 ipv6_tun_client_addr_pref=64 ipv6_prefix=$lan6 ipv6_pf_len=64 \
  wan_mtu=1500
# The LAN bridge, which takes the LAN prefix (the LAN's own bring-up is not what this is about).
router sh -c 'ip link add br0 type bridge && ip link set br0 up' || fail "cannot make br0"
request wan_boot start
wan_is 1 30 || fail "the WAN did not come up"
router_state
wan4=${key[wan_ipaddr]}
[[ $wan4 == 198.51.100.* ]] || fail "the WAN has no lease: '$wan4'"

# The router's end, as the completion left it.
link=$(router ip -d link show ip6tun) || fail "no ip6tun after the WAN's completion"
[[ $link == *"link/sit $wan4 peer $broker4 "* && $link == *" remote $broker4 local $wan4 ttl 64 "* ]] || fail "ip6tun is '$link'"
[[ $link == *" mtu 1480 "* && $link == *",UP,"* ]] || fail "ip6tun is not up with MTU 1480: '$link'"
addrs=$(router sh -c 'ip -6 -o addr show dev ip6tun; ip -6 -o addr show dev br0; ip -6 route show dev ip6tun')
[[ $addrs == *"inet6 $client6/64 "* ]] || fail "ip6tun lacks $client6/64: $addrs"
[[ $addrs == *"inet6 $lan6/64 "* ]] || fail "br0 lacks $lan6/64: $addrs"
[[ $addrs == *"2000::/3 "* ]] || fail "no route of 2000::/3 through ip6tun: $addrs"

# The broker's end in the provider.
isp sh -c 'ip tunnel add broker mode sit ttl 64 local "$1" remote "$2" && ip link set broker up &&
  ip -6 addr add "$3/64" dev broker && ip -6 route add "$4/64" dev broker' sh \
  $broker4 "$wan4" $broker6 $lan6 || fail "cannot make the broker's end"

# IPv6 through the tunnel, both ways.
tries=0
until [ "$(router wget -6 -q -T 5 -O - 'http://[2001:db8:ffff::10]/')" = "internet host of the virtual board" ]; do
  tries=$((tries + 1))
  [ $tries -lt 3 ] || fail "the router does not reach the internet host's IPv6 address through the tunnel"
done
isp ping -6 -c 1 -W 5 "$lan6" >/dev/null || fail "the broker does not reach the router's LAN prefix"
rx=$(router cat /sys/class/net/ip6tun/statistics/rx_packets)
[ "$rx" -gt 0 ] || fail "ip6tun received nothing"

# A sit tunnel that is not the WAN's outlives the WAN's stop; ip6tun does not.
router ip tunnel add other6 mode sit local "$wan4" remote 192.0.2.99 || fail "cannot add other6"
request wan stop
wan_is 0 10 || fail "the WAN did not stop"
links=$(router ip -o link show)
[[ $links != *" ip6tun@"* && $links != *" ip6tun:"* ]] || fail "ip6tun outlived the WAN's stop"
[[ $links == *" other6@"* ]] || fail "the WAN's stop removed another sit tunnel"
router ip link show ixp1 >/dev/null || fail "the WAN's stop removed the WAN port"
echo "wan_6in4: ip6tun to the broker carries IPv6 both ways; the WAN's stop removes it and only it"
