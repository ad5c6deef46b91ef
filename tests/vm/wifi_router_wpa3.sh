#!/usr/bin/env bash
# needs: mac80211_hwsim
# The router's two radios over the air, from its settings alone: the radio pass gives one hostapd
# a WPA3-SAE network on the first (2.4 GHz) and an open OWE network on 80 MHz of the second (5
# GHz). A station on each associates with the key management asked for, gets a lease from the
# router's dnsmasq and reaches the internet host through the router.
. "$(dirname "$0")/lib.bash"

t0=$(now_us)
board_up
radios_load 4
board_radios 2
station_add sae
station_add owe
show_on_failure "$bdir/requests.log" "$bdir/stubs.log"

sae_key='wpa3 only: a passphrase of "SAE"'
router_set lan_ipaddr=192.168.1.1 lan_netmask=255.255.255.0 lan_proto=dhcp \
  dhcp_start=192.168.1.100 dhcp_num=50 dhcp_lease=60 dnsmasq_enable=1 dnsmasq_options=no-ping \
  router_name=air lan_domain=lan wan_proto=dhcp \
  wlan0_mode=ap wlan0_net_mode=mixed wlan0_ssid=air-sae wlan0_akm=psk3 wlan0_crypto=aes \
  wlan0_sae_key="$sae_key" wlan0_channel=2412 wlan0_channelbw=20 \
  wlan1_mode=ap wlan1_net_mode=mixed wlan1_ssid=air-owe wlan1_akm=owe wlan1_crypto=aes \
  wlan1_channel=5180 wlan1_channelbw=80
request lan start

router_wait 40 'iw dev wlan0 info 2>/dev/null | grep -q "ssid air-sae" &&
  iw dev wlan1 info 2>/dev/null | grep -q "ssid air-owe"' ||
  fail "the router's access points did not come up on wlan0 and wlan1"
echo "access points up $((($(now_us) - t0) / 1000)) ms after the board's start"
info=$(router iw dev wlan1 info)
[[ $info == *"(5180 MHz), width: 80 MHz, center1: 5210 MHz"* ]] ||
  { echo "$info" >&2; fail "wlan1 is not on the 80 MHz channel 5170-5250 MHz"; }
[ "$(router_procs hostapd | wc -l)" = 1 ] || fail "not one hostapd for both radios"

station_join sae air-sae sae "$sae_key" 2412
station_join owe air-owe owe "" 5180
# The LAN's DHCP server and the WAN while the stations associate.
request dnsmasq start
request wan_boot start
station_associated sae 40 || fail "the station did not associate with WPA3-SAE"
station_associated owe 40 || fail "the station did not associate with OWE"
echo "stations associated $((($(now_us) - t0) / 1000)) ms after the board's start"
# shellcheck disable=SC2016 # expanded in the router
authorized=$(router sh -c 'for i in wlan0 wlan1; do echo "Interface $i"; iw dev "$i" station dump; done' |
  awk '$1 == "Interface" {i = $2} $1 == "Station" {s = $2} $1 == "authorized:" && $2 == "yes" {print i, s}')
[ "$authorized" = "wlan0 ${station_mac[sae]}"$'\n'"wlan1 ${station_mac[owe]}" ] ||
  fail "the router authorized '$authorized', not the SAE station on wlan0 and the OWE one on wlan1"
# What each station negotiated.
for s in sae:SAE owe:OWE; do
  st=$(on "${s%:*}" wpa_cli -p "$scratch/${s%:*}-ctrl" -i "${station_if[${s%:*}]}" status)
  [[ $st == *"key_mgmt=${s#*:}"* && $st == *"wpa_state=COMPLETED"* ]] ||
    { echo "$st" >&2; fail "station ${s%:*} did not complete a ${s#*:} association"; }
done

wan_is 1 30 || fail "the router's WAN did not come up"
for s in sae owe; do
  a=$(station_lease "$s")
  [[ $a =~ ^192\.168\.1\.1[0-4][0-9]$ ]] || fail "station $s leased $a, not an address of the LAN's range"
  station_reaches "$s" || fail "station $s does not reach the internet host through the router"
  echo "station $s: $a, online through the router"
done
wifi_report
echo "wifi_router_wpa3: WPA3-SAE on 2.4 GHz and OWE on an 80 MHz 5 GHz channel from one hostapd, leases and the internet over the air"
