#!/usr/bin/env bash
# needs: mac80211_hwsim
# The station files the unit tests keep as goldens (tests/unit/data/wireless/supplicant_*.golden),
# run by the real wpa_supplicant on simulated radios, each as the router would start it
# (`wpa_supplicant -i <if> -D nl80211 -c <file>`), each file as the program wrote it, byte for
# byte: a file it refuses fails. The clients join an access point of the scenario's own hostapd
# with the SSID and key read back from their file (WPA2 pass phrase, SAE password in
# hexadecimal, a 64-digit key, open); each mesh file runs on two mesh points, which peer; the
# ad-hoc file on two radios, which join one cell; the 802.1X file's daemon runs with both its
# networks.
. "$(dirname "$0")/lib.bash"

goldens=$(cd "$(dirname "$0")/../unit/data/wireless" && pwd)
d=$scratch

radios_load 15
# Radio k's interface is wlan<k>, in phy order: the 802.1X file names its certificates after
# wlan0.
mapfile -t phys < <(free_phys)
[ ${#phys[@]} = 15 ] || fail "mac80211_hwsim made ${#phys[@]} radios, not 15"
for i in "${!phys[@]}"; do
  for dev in "/sys/class/ieee80211/${phys[$i]}"/device/net/*; do break; done
  ip link set dev "${dev##*/}" name "hw$i" || fail "cannot rename ${dev##*/}"
done
for i in "${!phys[@]}"; do ip link set dev "hw$i" name "wlan$i" || fail "cannot name wlan$i"; done

# copy NAME: the golden as the program wrote it, in $d/NAME.conf.
copy() {
  local g=$goldens/supplicant_$1.golden
  [ -f "$g" ] || fail "no golden file $g"
  cp "$g" "$d/$1.conf" || fail "cannot copy $g"
}
value() { sed -n "s/^[[:space:]]*$2=//p" "$d/$1.conf" | head -n 1; }
unhex() { printf '%b' "$(sed 's/../\\x&/g' <<<"$1")"; }

# supplicant NAME IF: the file's daemon on IF; a refusal fails at once.
supplicant() {
  local log=$d/$1-$2.log
  : >"$log"
  show_on_failure "$log"
  wpa_supplicant -B -P "$d/$1-$2.pid" -f "$log" -i "$2" -D nl80211 -c "$d/$1.conf" ||
    { cat "$log" >&2; fail "wpa_supplicant refused supplicant_$1.golden on $2"; }
  ! grep -E "^Line [0-9]+:|Failed to read" "$log" || fail "wpa_supplicant complains of supplicant_$1.golden"
}

# access_point NAME IF CHANNEL: hostapd serves the client file's network on IF.
access_point() {
  local c=$d/ap-$1.conf ssid psk sae
  ssid=$(value "$1" ssid) psk=$(value "$1" psk) sae=$(value "$1" sae_password)
  {
    printf 'interface=%s\ndriver=nl80211\nctrl_interface=%s/hostapd-%s\n' "$2" "$d" "$1"
    printf 'ssid2=%s\nhw_mode=g\nchannel=%s\n' "$ssid" "$3"
    if [ -n "$sae" ]; then
      [[ $sae == \"*\" ]] && sae=${sae:1:-1} || sae=$(unhex "$sae")
      printf 'wpa=2\nwpa_key_mgmt=SAE\nrsn_pairwise=CCMP\nieee80211w=2\nsae_password=%s\n' "$sae"
    elif [[ $psk == \"*\" ]]; then
      printf 'wpa=2\nwpa_key_mgmt=WPA-PSK\nrsn_pairwise=CCMP\nwpa_passphrase=%s\n' "${psk:1:-1}"
    elif [ -n "$psk" ]; then
      printf 'wpa=2\nwpa_key_mgmt=WPA-PSK\nrsn_pairwise=CCMP\nwpa_psk=%s\n' "$psk"
    fi
  } >"$c"
  show_on_failure "$d/ap-$1.log"
  hostapd -B -P "$d/ap-$1.pid" -f "$d/ap-$1.log" "$c" || fail "hostapd did not start for $1"
}

t0=$(now_us)
for name in psk2 sae psk_hex open mesh_sae mesh_open adhoc eap; do copy "$name"; done

# Clients on wlan1 to wlan4, their access points on wlan5 to wlan8.
n=1
for c in psk2:1 sae:6 psk_hex:11 open:1; do
  access_point "${c%:*}" "wlan$((n + 4))" "${c#*:}"
  n=$((n + 1))
done
# Mesh points on wlan9 to wlan12, the ad-hoc cell on wlan13 and wlan14.
for i in 9 10 11 12; do
  iw dev "wlan$i" set type mp || fail "wlan$i cannot be a mesh point"
done
for i in 13 14; do iw dev "wlan$i" set type ibss || fail "wlan$i cannot join an ad-hoc cell"; done

supplicant eap wlan0
n=1
for c in psk2 sae psk_hex open; do
  supplicant "$c" "wlan$n"
  n=$((n + 1))
done
supplicant mesh_sae wlan9
supplicant mesh_sae wlan10
supplicant mesh_open wlan11
supplicant mesh_open wlan12
supplicant adhoc wlan13
supplicant adhoc wlan14

n=1
for c in psk2 sae psk_hex open; do
  wait_for 60 file_has "$d/$c-wlan$n.log" CTRL-EVENT-CONNECTED ||
    fail "the client of supplicant_$c.golden did not join its access point"
  n=$((n + 1))
done
# Its access point takes SAE alone: the password read back from hexadecimal was the right one.
file_has "$d/sae-wlan2.log" PMKSA-CACHE-ADDED || fail "the SAE client joined without an SAE key"
for i in 9 10; do
  wait_for 40 file_has "$d/mesh_sae-wlan$i.log" MESH-PEER-CONNECTED ||
    fail "the SAE mesh point wlan$i found no peer"
done
for i in 11 12; do
  wait_for 40 file_has "$d/mesh_open-wlan$i.log" MESH-PEER-CONNECTED ||
    fail "the open mesh point wlan$i found no peer"
done
for i in 13 14; do
  wait_for 40 file_has "$d/adhoc-wlan$i.log" CTRL-EVENT-CONNECTED ||
    fail "wlan$i did not join the ad-hoc cell"
done
# Nobody serves the 802.1X network: its daemon runs, with both blocks of its file, TLS first.
alive "$(<"$d/eap-wlan0.pid")" || fail "the 802.1X client's wpa_supplicant ended"
nets=$(wpa_cli -p /var/run/wpa_supplicant -i wlan0 list_networks | awk -F'\t' '$2 == "router-eap" {print $1}' | paste -sd' ')
[ "$nets" = "0 1" ] || fail "the 802.1X client's daemon holds the networks '$nets', not 0 and 1 of router-eap"
[ "$(wpa_cli -p /var/run/wpa_supplicant -i wlan0 get_network 0 eap)" = TLS ] ||
  fail "the 802.1X client's first network is no TLS one"

echo "wifi_supplicant_files: 8 station files taken by wpa_supplicant; 4 clients joined, 2 mesh pairs peered, an ad-hoc cell joined, in $((($(now_us) - t0) / 1000)) ms"
