#!/usr/bin/env bash
# needs: mac80211_hwsim
# Two simulated radios, one in the router's namespace and one in a client's: hostapd runs a
# WPA2-PSK network on the first, wpa_supplicant joins it from the second (the 4-way handshake
# completes on both sides), and the client pings the router over the air.
. "$(dirname "$0")/lib.bash"

# Fresh radios: an earlier user of the module may have left some, or changed them.
modprobe -r mac80211_hwsim 2>/dev/null || true
modprobe mac80211_hwsim radios=2 || fail "cannot load mac80211_hwsim"
at_exit modprobe -r mac80211_hwsim

# The module's radios and their network interfaces, found through sysfs.
hwsim_radios() {
  local p n
  phys=() ifaces=()
  for p in /sys/class/ieee80211/*; do
    [ "$p/device/driver/module" -ef /sys/module/mac80211_hwsim ] || continue
    for n in "$p"/device/net/*; do
      [ -e "$n" ] || continue
      phys+=("${p##*/}")
      ifaces+=("${n##*/}")
    done
  done
  [ ${#phys[@]} = 2 ]
}
wait_for 5 hwsim_radios || fail "mac80211_hwsim made no two radios"
hwsim_radios
ap=${ifaces[0]} sta=${ifaces[1]}

ns_add router client
iw phy "${phys[0]}" set netns name "$(ns router)" || fail "cannot move ${phys[0]} to the router"
iw phy "${phys[1]}" set netns name "$(ns client)" || fail "cannot move ${phys[1]} to the client"

d=$scratch
cat >"$d/hostapd.conf" <<EOF
interface=$ap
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
EOF
cat >"$d/wpa.conf" <<EOF
ctrl_interface=$d/wpa
network={
  ssid="testvm-wpa2"
  key_mgmt=WPA-PSK
  proto=RSN
  pairwise=CCMP
  psk="correct-horse-battery"
  scan_freq=2437
}
EOF
show_on_failure "$d/hostapd.log" "$d/wpa.log"

ip -n "$(ns router)" addr add 192.0.2.1/24 dev "$ap"
on router hostapd -B -P "$d/hostapd.pid" -f "$d/hostapd.log" "$d/hostapd.conf" >/dev/null ||
  fail "hostapd did not start"
wait_for 15 file_has "$d/hostapd.log" AP-ENABLED || fail "the access point was not enabled"
on client wpa_supplicant -B -P "$d/wpa.pid" -f "$d/wpa.log" -i "$sta" -c "$d/wpa.conf" ||
  fail "wpa_supplicant did not start"
wait_for 40 file_has "$d/wpa.log" CTRL-EVENT-CONNECTED || fail "the client did not associate"
file_has "$d/wpa.log" "WPA: Key negotiation completed" || fail "no WPA2 key negotiation on the client"
wait_for 5 file_has "$d/hostapd.log" EAPOL-4WAY-HS-COMPLETED || fail "hostapd saw no 4-way handshake"

ip -n "$(ns client)" addr add 192.0.2.2/24 dev "$sta"
on client ping -c 2 -i 0.2 -W 3 192.0.2.1 >/dev/null || fail "no ping over the air"
echo "wifi: WPA2-PSK association between two radios, ping over the air"
