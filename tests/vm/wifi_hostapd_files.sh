#!/usr/bin/env bash
# needs: mac80211_hwsim
# Every access-point file the unit tests keep as a golden (tests/unit/data/wireless/
# hostapd_<case>.golden, the files beside it hostapd_<case>@<name>.golden) handed to the real
# hostapd, each on a simulated radio of its own in a namespace of its own, all at once: hostapd
# must take every file and bring every network of it up (AP-ENABLED, and each interface= and
# bss= interface an access point with its SSID). A file it refuses, or a network it leaves down,
# fails the scenario with hostapd's output.
#
# The router's own hostapd build knows a few items the stock one does not and would refuse the
# file for; they are checked by text in the unit tests and taken out here (the centre frequencies
# of a wide channel become the channel index the stock build reads instead).
. "$(dirname "$0")/lib.bash"

data=$(cd "$(dirname "$0")/../unit/data/wireless" && pwd)
confs=()
for g in "$data"/hostapd_*.golden; do
  [[ $g == *@* ]] || confs+=("$g")
done
[ ${#confs[@]} -gt 0 ] || fail "no access-point goldens in $data"

router_only='^(signal_connect|signal_stay|signal_poll_time|signal_strikes|apup|ssid_protection|no_country_ie|frequency|dynamic_ht40|noscan)='
stock_filter='
  function chan(f) { return f >= 5950 ? (f - 5950) / 5 : f >= 4000 ? (f - 5000) / 5 : (f - 2407) / 5 }
  $0 ~ ONLY { next }
  /^vht_oper_centr_freq_seg[01]_idx_freq=/ {
    i = index($0, "="); k = substr($0, 1, i - 1)
    print substr(k, 1, length(k) - 5) "=" chan(substr($0, i + 1) + 0); next
  }
  { print }'

# The domain every golden names; 5 GHz access points need one that allows them.
iw reg set DE || fail "cannot set the regulatory domain"
radios_load ${#confs[@]}

names=()
for i in "${!confs[@]}"; do
  g=${confs[$i]}
  name=${g##*/hostapd_}
  name=${name%.golden}
  names+=("$name")
  station_add "$name" wlan0
  if grep -q '^bridge=br0$' "$g"; then
    on "$name" ip link add br0 type bridge && on "$name" ip link set br0 up ||
      fail "$name: no bridge br0"
  fi
  log=$scratch/$name.log
  show_on_failure "$log"
  # Its own /tmp and control directory (the files name the router's paths), the beside-files at
  # their place, and hostapd in the foreground, its output in the log.
  on "$name" sh -c '
    g=$1 name=$2 data=$3
    mkdir -p /run/hostapd && mount -t tmpfs t /tmp && mount -t tmpfs t /run/hostapd || exit 1
    awk -v ONLY="$4" "$5" "$g" >/tmp/hostapd.conf || exit 1
    for s in "$data/hostapd_$name@"*.golden; do
      [ -e "$s" ] || continue
      f=${s##*@}; cp "$s" "/tmp/${f%.golden}" || exit 1
    done
    exec hostapd /tmp/hostapd.conf' sh "$g" "$name" "$data" "$router_only" "$stock_filter" \
    >"$log" 2>&1 &
done

# settled NAME: hostapd has enabled the file's access point, or given up on it.
settled() {
  local log=$scratch/$1.log
  file_has "$log" "AP-ENABLED" || file_has "$log" "errors found" || file_has "$log" "AP-DISABLED" ||
    file_has "$log" "Failed to" || file_has "$log" "Could not"
}
# A radar channel is listened to for a minute first (DFS-CAC-START ... DFS-CAC-COMPLETED).
listening() { file_has "$scratch/$1.log" "DFS-CAC-START"; }
for name in "${names[@]}"; do
  wait_for 30 settled "$name" || { listening "$name" && wait_for 75 settled "$name"; } ||
    fail "$name: hostapd neither enabled the access point nor refused it"
done

bad=0
for i in "${!confs[@]}"; do
  name=${names[$i]} log=$scratch/${names[$i]}.log
  if ! file_has "$log" "AP-ENABLED" || file_has "$log" "errors found"; then
    echo "FAIL: $name: hostapd refused the file or did not enable it:" >&2
    sed 's/^/    /' "$log" >&2
    bad=1
    continue
  fi
  while IFS='=' read -r _ ifname; do
    info=$(on "$name" iw dev "$ifname" info 2>&1)
    if [[ $info != *"type AP"* || $info != *"ssid "* ]]; then
      echo "FAIL: $name: $ifname is no access point with an SSID:" >&2
      sed 's/^/    /' <<<"$info" >&2
      bad=1
    fi
  done < <(grep -E '^(interface|bss)=' "${confs[$i]}")
done
[ $bad = 0 ] || fail "the real hostapd did not take every generated file"
echo "wifi_hostapd_files: ${#confs[@]} generated files taken by hostapd, every network up: ${names[*]}"
