#!/usr/bin/env bash
# needs: mac80211_hwsim
# Two simulated radios, each in a namespace of its own: hostapd runs a WPA2-PSK network on the
# first, wpa_supplicant joins it from the second (the 4-way handshake completes on both sides),
# and the client pings the access point over the air.
. "$(dirname "$0")/lib.bash"

radios_load 2
station_add ap
station_add client

d=$scratch
cat >"$d/hostapd.conf" <<EOF2
interface=${station_if[ap]}
driver=nl80211
ctrl_interface=$d/hostapd
ssid=testvm-wpa2
country_code=DE
hw_mode=g
channel=6
wpa=2
wpa_key_mgmt=WPA-PSK
rsn_pairwise=CCMP
wpa_passphrase=correct-horse-battery
EOF2
show_on_failure "$d/hostapd.log"

ip -n "$(ns ap)" addr add 192.0.2.1/24 dev "${station_if[ap]}"
on ap hostapd -B -P "$d/hostapd.pid" -f "$d/hostapd.log" "$d/hostapd.conf" >/dev/null ||
  fail "hostapd did not start"
wait_for 15 file_has "$d/hostapd.log" AP-ENABLED || fail "the access point was not enabled"
station_join client testvm-wpa2 psk correct-horse-battery 2437
station_associated client 40 || fail "the client did not associate"
file_has "$d/client-wpa.log" "WPA: Key negotiation completed" || fail "no WPA2 key negotiation on the client"
wait_for 5 file_has "$d/hostapd.log" EAPOL-4WAY-HS-COMPLETED || fail "hostapd saw no 4-way handshake"

ip -n "$(ns client)" addr add 192.0.2.2/24 dev "${station_if[client]}"
on client ping -c 2 -i 0.2 -W 3 192.0.2.1 >/dev/null || fail "no ping over the air"
echo "wifi: WPA2-PSK association between two radios, ping over the air"
