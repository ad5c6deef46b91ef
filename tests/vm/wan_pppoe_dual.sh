#!/usr/bin/env bash
# needs: pppoe
# PPPoE over a WAN port that keeps its own address: the port takes a lease from the provider's
# DHCP server, the router dials the provider's pppoe-server over it with the program's files,
# and while the session carries the default route the port keeps its lease, also across a
# renew and after the provider hangs up; the WAN's stop ends the WAN's pppd alone.
. "$(dirname "$0")/lib.bash"

modprobe -q -a pppoe ppp_generic || fail "cannot load pppoe"
board_up
user=dual pass='plain-Pw 1'
isp_ppp_setup "$user" "$pass"
show_on_failure "$bdir/requests.log" "$bdir/isp/dnsmasq.log"
isp pppoe-server -I eth0 -L "$ppp_server" -R "$ppp_first" -N 4 -C isp-ac \
  -O "$bdir/isp-options" -X "$bdir/pppoe-server.pid" || fail "pppoe-server did not start"

router_set wan_proto=pppoe_dual pptp_use_dhcp=1 ppp_username="$user" ppp_passwd="$pass" \
  ppp_demand=0 ppp_redialperiod=30
request wan_boot start
wan_is 1 40 || fail "the WAN did not come up over PPPoE on its DHCP port"

# port_lease WHEN: ixp1 holds the address the provider leased to the router's MAC.
port_lease() {
  local lease addr
  lease=$(grep -s ' 02:00:00:00:00:11 ' "$bdir/isp/dnsmasq.leases" | cut -d' ' -f3)
  [[ $lease == 198.51.100.* ]] || fail "$1: the provider leased nothing to the router"
  addr=$(router ip -4 -o addr show dev ixp1)
  [[ $addr == *"inet $lease/24 "* ]] || fail "$1: ixp1 has '$addr', not its lease $lease"
}

ppp_up_checks "after the dial" "pppd file /tmp/ppp/options.pppoe " \
  wan_ipaddr @local pppoe_ifname @ifname
port_lease "during the session"
udhcpc=$(router cat /var/run/udhcpc.pid) || fail "no DHCP client of the WAN port"
[[ $(router ps -o args= -p "$udhcpc") == "udhcpc -i ixp1 "* ]] || fail "no DHCP client on ixp1 runs"

# A renew of the same lease changes nothing of the session.
router kill -USR1 "$udhcpc"
nap 2
ppp_up_checks "after a renew" "pppd file /tmp/ppp/options.pppoe " \
  wan_ipaddr @local pppoe_ifname @ifname
port_lease "after a renew"

other=$(other_pppd)
wan_pid=${key[@pid]}
isp kill "$isp_pid"
wan_is 0 20 || fail "the WAN stayed up after the provider hung up"
ppp_down_checks "after the hang-up"
port_lease "after the hang-up"

# pppd waits to dial again, without its pid file: the stop must end it all the same.
request wan stop
router_wait 10 "! kill -0 $wan_pid 2>/dev/null" || fail "the WAN's pppd $wan_pid outlived the stop"
ppp_down_checks "after the stop"
router kill -0 "$other" || fail "the WAN's stop ended another pppd of the router"
echo "wan_pppoe_dual: PPPoE session over ixp1 while ixp1 kept its DHCP lease, through a renew and a hang-up"
