#!/usr/bin/env bash
# needs: pppoe
# The router on the virtual board dials PPPoE with the files the program writes, against
# pppoe-server and CHAP in the provider, with a password of quotes, blanks and a backslash:
# pppd runs the program's link-up through /etc/ppp/ip-up, the WAN state holds the session's
# addresses and name servers, the default route and the traffic go over the session. When the
# provider ends the session the WAN goes down; a redial brings it back without a second redial
# daemon; the WAN's stop ends the WAN's pppd and leaves another pppd of the router running.
. "$(dirname "$0")/lib.bash"

modprobe -q -a pppoe ppp_generic || fail "cannot load pppoe"
t0=$(now_us)
board_up
user=wan.user pass="s3 'q' \"d\" \\b x"
isp_ppp_setup "$user" "$pass"
show_on_failure "$bdir/requests.log" "$bdir/stubs.log"
isp pppoe-server -I eth0 -L "$ppp_server" -R "$ppp_first" -N 4 -C isp-ac -S internet \
  -O "$bdir/isp-options" -X "$bdir/pppoe-server.pid" || fail "pppoe-server did not start"

router_set wan_proto=pppoe ppp_username="$user" ppp_passwd="$pass" pppoe_service=internet \
  ppp_demand=0 ppp_redialperiod=30
request wan_boot start
wan_is 1 30 || fail "the WAN did not come up over PPPoE"
echo "session up $((($(now_us) - t0) / 1000)) ms after the board's start"

ppp_up_checks "after the dial" "pppd file /tmp/ppp/options.pppoe " \
  wan_ipaddr @local wan_netmask 255.255.255.255 pppoe_ifname @ifname
isp_chap_checks "$user"
first_pid=${key[@pid]}
[ "$(router_procs redial | wc -l)" = 1 ] || fail "no redial daemon runs after the dial"

# A subscriber's pppd of a PPPoE server on the router: no WAN operation may end it.
other=$(other_pppd)

# The provider hangs up.
isp kill "$isp_pid"
wan_is 0 20 || fail "the WAN stayed up after the provider hung up"
ppp_down_checks "after the hang-up"

request wan_redial start
wan_is 1 30 || fail "the redial did not bring the WAN back"
ppp_up_checks "after the redial" "pppd file /tmp/ppp/options.pppoe " \
  wan_ipaddr @local wan_netmask 255.255.255.255 pppoe_ifname @ifname
[ "$(router_procs redial | wc -l)" = 1 ] || fail "the redial started a second redial daemon"
# pppd drops its pid file when the link goes down and waits to dial again: the redial must not
# leave that one behind beside the new one.
[ "${key[@pid]}" = "$first_pid" ] || ! router kill -0 "$first_pid" 2>/dev/null ||
  fail "the WAN's earlier pppd $first_pid still runs beside ${key[@pid]} after the redial"
echo "redial: pppd ${key[@pid]} (was $first_pid) on ${key[@ifname]}"

wan_stop_checks "${key[@pid]}" redial
echo "wan_pppoe: CHAP session from the program's files, down with the provider's hang-up, back with a redial, ended by the stop alone"
