#!/usr/bin/env bash
# needs: l2tp_ppp
# The router's xl2tpd and pppd dial the provider's xl2tpd (an LNS with CHAP) with the files the
# program writes, over a WAN port that took its lease from the provider's DHCP server: pppd runs
# the program's link-up, the tunnel's addresses and name servers are the WAN's, the default
# route goes through the tunnel while the server stays reached over the port. The provider's
# hang-up takes the WAN down, a redial brings it back, the WAN's stop ends the router's xl2tpd
# and the WAN's pppd and no other pppd.
. "$(dirname "$0")/lib.bash"

modprobe -q -a ppp_generic l2tp_ppp || fail "cannot load the L2TP modules"
board_up
user='l2 user' pass='o"k\ it'"'"'s'
isp_ppp_setup "$user" "$pass"
isp_vpn_address
show_on_failure "$bdir/requests.log"
cat >"$bdir/isp-xl2tpd.conf" <<EOF2
[global]
port = 1701
listen-addr = $vpn_server
[lns default]
ip range = $ppp_first-192.0.2.109
local ip = $ppp_server
require chap = yes
refuse pap = yes
require authentication = yes
name = isp
pppoptfile = $bdir/isp-options
length bit = yes
EOF2
isp xl2tpd -c "$bdir/isp-xl2tpd.conf" -p "$bdir/isp-xl2tpd.pid" -C "$bdir/isp-l2tp-control" ||
  fail "the provider's xl2tpd did not start"

# A client that does not ask the provider to log in to it.
router_set wan_proto=l2tp l2tp_use_dhcp=1 l2tp_server_name="$vpn_server" l2tp_encrypt=0 \
  l2tp_req_chap=0 l2tp_req_auth=0 ppp_username="$user" ppp_passwd="$pass" ppp_demand=0 \
  ppp_redialperiod=30
request wan_boot start
wan_is 1 40 || fail "the WAN did not come up over L2TP"

ppp_up_checks "after the dial" "*pppd *file /tmp/ppp/options.l2tp*" \
  l2tp_get_ip @local l2tp_server_ip "$vpn_server"
server_route_checks "after the dial"
isp_chap_checks "$user"
xl2tpd=$(router cat /var/run/xl2tpd.pid) || fail "no pid file of the router's xl2tpd"
[[ $(router ps -o args= -p "$xl2tpd") == *"xl2tpd -c /tmp/xl2tpd/xl2tpd.conf -p /var/run/xl2tpd.pid -C /var/run/xl2tpd/l2tp-control"* ]] ||
  fail "the router's xl2tpd does not run with the program's files"

other=$(other_pppd)
isp kill "$isp_pid"
wan_is 0 20 || fail "the WAN stayed up after the provider hung up"
ppp_down_checks "after the hang-up"

request wan_redial start
# xl2tpd redials the tunnel by itself too ("redial = yes"): the two may cross once.
session_is_up 40 || fail "the redial did not bring the WAN back"
ppp_up_checks "after the redial" "*pppd *file /tmp/ppp/options.l2tp*" l2tp_get_ip @local
server_route_checks "after the redial"

wan_stop_checks "${key[@pid]}" xl2tpd
echo "wan_l2tp: CHAP session through the provider's LNS from the program's files over a DHCP port, hang-up, redial, stop"
