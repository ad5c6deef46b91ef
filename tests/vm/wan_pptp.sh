#!/usr/bin/env bash
# needs: ppp
# The router dials PPTP with the files the program writes (options.pptp, the secrets with a
# password of quotes, blanks and a backslash), over a WAN port that took its lease from the
# provider's DHCP server, to pptpd in the provider: pppd runs the program's link-up, the tunnel's
# addresses and name servers are the WAN's, the default route goes through the tunnel while the
# tunnel server stays reached over the port. The provider's hang-up takes the WAN down, a redial
# brings it back, the WAN's stop ends the WAN's pppd and pptp and no other pppd.
. "$(dirname "$0")/lib.bash"

modprobe -q -a ppp_generic ppp_async || fail "cannot load the PPP modules"
board_up
user=tunnel pass="pp 'x' \"y\" \\z"
isp_ppp_setup "$user" "$pass"
isp_vpn_address
show_on_failure "$bdir/requests.log"
cat >"$bdir/pptpd.conf" <<EOF2
option $bdir/isp-options
localip $ppp_server
remoteip $ppp_first-109
EOF2
isp pptpd -c "$bdir/pptpd.conf" -p "$bdir/pptpd.pid" || fail "pptpd did not start"

router_set wan_proto=pptp pptp_use_dhcp=1 pptp_server_name="$vpn_server" pptp_encrypt=0 \
  ppp_username="$user" ppp_passwd="$pass" ppp_demand=0 ppp_redialperiod=30
request wan_boot start
wan_is 1 40 || fail "the WAN did not come up over PPTP"

ppp_up_checks "after the dial" "pppd file /tmp/ppp/options.pptp " \
  pptp_get_ip @local pptp_server_ip "$vpn_server"
server_route_checks "after the dial"
isp_chap_checks "$user"
first_pid=${key[@pid]}

other=$(other_pppd)
isp kill "$isp_pid"
wan_is 0 20 || fail "the WAN stayed up after the provider hung up"
ppp_down_checks "after the hang-up"

request wan_redial start
wan_is 1 40 || fail "the redial did not bring the WAN back"
ppp_up_checks "after the redial" "pppd file /tmp/ppp/options.pptp " pptp_get_ip @local
server_route_checks "after the redial"
[ "${key[@pid]}" = "$first_pid" ] || ! router kill -0 "$first_pid" 2>/dev/null ||
  fail "the WAN's earlier pppd $first_pid still runs beside ${key[@pid]} after the redial"

wan_stop_checks "${key[@pid]}" pptp
echo "wan_pptp: CHAP session through pptpd from the program's files over a DHCP port, hang-up, redial, stop"
