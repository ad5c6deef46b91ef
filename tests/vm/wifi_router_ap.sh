#!/usr/bin/env bash
# needs: mac80211_hwsim
# The router's access point over the air, from its settings alone: the LAN's bring-up runs the
# radio pass, which starts hostapd on a WPA2-PSK network and a guest network on a second SSID of
# the same radio, both bridged into the LAN. A station of each gets a lease from the router's
# dnsmasq and reaches the internet host through the router's NAT; a station with a wrong
# passphrase is refused. After hostapd is killed, restarthostapd brings the access point back
# and the station joins again.
. "$(dirname "$0")/lib.bash"

t0=$(now_us)
board_up
radios_load 4
board_radios 1
station_add home
station_add guest
station_add intruder
show_on_failure "$bdir/requests.log" "$bdir/stubs.log"

home_pass='correct horse "battery" \ staple'
guest_pass=guests-only-2024
router_set lan_ipaddr=192.168.1.1 lan_netmask=255.255.255.0 lan_proto=dhcp \
  dhcp_start=192.168.1.100 dhcp_num=50 dhcp_lease=60 dnsmasq_enable=1 dnsmasq_options=no-ping \
  router_name=air lan_domain=lan wan_proto=dhcp \
  wlan0_mode=ap wlan0_net_mode=mixed wlan0_ssid=air-home wlan0_akm=psk2 wlan0_crypto=aes \
  wlan0_wpa_psk="$home_pass" wlan0_channel=2437 wlan0_channelbw=20 wlan0_vifs=wlan0.1 \
  wlan0.1_mode=ap wlan0.1_net_mode=mixed wlan0.1_ssid=air-guest wlan0.1_akm=psk2 \
  wlan0.1_crypto=aes wlan0.1_wpa_psk="$guest_pass"
request lan start

# Both networks beacon: hostapd made the guest's interface itself.
ap_up() {
  router_wait "$1" 'iw dev wlan0 info 2>/dev/null | grep -q "ssid air-home" &&
    iw dev wlan0.1 info 2>/dev/null | grep -q "ssid air-guest"'
}
ap_up 30 || fail "the router's access point did not come up on wlan0 and wlan0.1"
echo "access point up $((($(now_us) - t0) / 1000)) ms after the board's start"
router_wait 5 '[ -e /sys/class/net/br0/brif/wlan0 ] && [ -e /sys/class/net/br0/brif/wlan0.1 ]' ||
  fail "wlan0 and wlan0.1 are not ports of br0"

station_join home air-home psk "$home_pass" 2437
station_join guest air-guest psk "$guest_pass" 2437
station_join intruder air-home psk "not the passphrase" 2437
# The LAN's DHCP server and the WAN while the stations associate.
request dnsmasq start
request wan_boot start
station_associated home 40 || fail "the home station did not associate with WPA2-PSK"
station_associated guest 20 || fail "the guest station did not associate with the guest SSID"
station_says intruder reason=WRONG_KEY 30 || fail "the wrong passphrase was not refused as a wrong key"
! file_has "$scratch/intruder-wpa.log" CTRL-EVENT-CONNECTED || fail "a wrong passphrase associated"
echo "stations associated $((($(now_us) - t0) / 1000)) ms after the board's start"

# The two networks are two BSSs of the one radio.
bssid() { on "$1" iw dev "${station_if[$1]}" link | awk '$1 == "Connected" {print $3}'; }
home_bss=$(bssid home) guest_bss=$(bssid guest)
[ -n "$home_bss" ] && [ -n "$guest_bss" ] && [ "$home_bss" != "$guest_bss" ] ||
  fail "home and guest are on BSSs '$home_bss' and '$guest_bss'"
# The router's view: each station authorized on its own network, the intruder on none.
# shellcheck disable=SC2016 # expanded in the router
authorized=$(router sh -c 'for i in wlan0 wlan0.1; do echo "Interface $i"; iw dev "$i" station dump; done' |
  awk '$1 == "Interface" {i = $2} $1 == "Station" {s = $2} $1 == "authorized:" && $2 == "yes" {print i, s}')
[[ $'\n'$authorized$'\n' == *$'\n'"wlan0 ${station_mac[home]}"$'\n'* &&
  $'\n'$authorized$'\n' == *$'\n'"wlan0.1 ${station_mac[guest]}"$'\n'* &&
  $authorized != *"${station_mac[intruder]}"* ]] ||
  fail "the router authorized '$authorized', not home on wlan0 and guest on wlan0.1 alone"

wan_is 1 30 || fail "the router's WAN did not come up"
router_state
for s in home guest; do
  a=$(station_lease "$s")
  [[ $a =~ ^192\.168\.1\.1[0-4][0-9]$ ]] || fail "station $s leased $a, not an address of the LAN's range"
  file_has "$scratch/$s-dhcp.log" "router=192.168.1.1" || fail "station $s's lease names no router 192.168.1.1"
  before=$(wc -l <"$bdir/isp/inet-host.log")
  station_reaches "$s" || fail "station $s does not reach the internet host through the router"
  seen=$(tail -n +"$((before + 1))" "$bdir/isp/inet-host.log" | awk '{print $1; exit}')
  [ "$seen" = "${key[wan_ipaddr]}" ] ||
    fail "the internet host saw $s as '$seen', not as the router's WAN address ${key[wan_ipaddr]}"
  echo "station $s: $a, online through the router"
done
[[ $(on home busybox nslookup internet.example 192.168.1.1 2>&1) == *203.0.113.10* ]] ||
  fail "the home station does not resolve internet.example through the router"
wifi_report

# hostapd dies; its supervision brings the access point back, and the home station with it.
pid=$(router cat /var/run/global_hostapd.pid) || fail "no pid file of the global hostapd"
joins=$(grep -c CTRL-EVENT-CONNECTED "$scratch/home-wpa.log")
router kill -KILL "$pid"
router_wait 5 "! kill -0 $pid 2>/dev/null" || fail "hostapd $pid outlived SIGKILL"
request restarthostapd start
router_wait 10 '[ -n "$(pidof hostapd)" ]' || fail "restarthostapd started no hostapd"
ap_up 20 || fail "restarthostapd did not bring the access point back"
joined_again() { [ "$(grep -c CTRL-EVENT-CONNECTED "$scratch/home-wpa.log")" -gt "$joins" ]; }
wait_for 40 joined_again || fail "the home station did not join the access point again"
station_reaches home || fail "after the restart the home station does not reach the internet host"
echo "wifi_router_ap: WPA2-PSK and a guest SSID on one radio, leases and NAT over the air, a wrong passphrase refused, hostapd restarted after a kill"
