#!/usr/bin/env bash
# needs: mac80211_hwsim
# Every access-point file the unit tests keep as a golden (tests/unit/data/wireless/
# hostapd_<case>.golden, the files beside it hostapd_<case>@<name>.golden) handed to the real
# hostapd, each on a simulated radio of its own in a namespace of its own, all at once: hostapd
# must take every file and bring every network of it up (AP-ENABLED, and each interface= and
# bss= interface an access point with its SSID), each file as the program wrote it, byte for
# byte. A file it refuses, or a network it leaves down, fails the scenario with hostapd's output.
# The wide channels keep their width: 80 and 40 MHz on 5 GHz, and 40 MHz on 2.4 GHz unless
# hostapd's own scan found the networks of the other files in the way (it says so).
. "$(dirname "$0")/lib.bash"

data=$(cd "$(dirname "$0")/../unit/data/wireless" && pwd)
confs=()
for g in "$data"/hostapd_*.golden; do
  [[ $g == *@* ]] || confs+=("$g")
done
[ ${#confs[@]} -gt 0 ] || fail "no access-point goldens in $data"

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
  # Its own /tmp and control directory (the files name the router's paths), the file at the
  # router's place and the beside-files at theirs, and hostapd in the foreground, its output in
  # the log.
  on "$name" sh -c '
    g=$1 name=$2 data=$3
    mkdir -p /run/hostapd && mount -t tmpfs t /tmp && mount -t tmpfs t /run/hostapd || exit 1
    cp "$g" /tmp/wlan0_hostap.conf || exit 1
    for s in "$data/hostapd_$name@"*.golden; do
      [ -e "$s" ] || continue
      f=${s##*@}; cp "$s" "/tmp/${f%.golden}" || exit 1
    done
    exec hostapd /tmp/wlan0_hostap.conf' sh "$g" "$name" "$data" >"$log" 2>&1 &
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

bad=0 widths=()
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
  # The width the file asks for: VHT's on 5 GHz, HT40's otherwise.
  want=
  case $(sed -n 's/^vht_oper_chwidth=//p' "${confs[$i]}" | head -n 1) in
    1) want=80 ;;
    2) want=160 ;;
  esac
  [ -z "$want" ] && grep -q '^ht_capab=\[HT40[+-]\]' "${confs[$i]}" && want=40
  [ -n "$want" ] || continue
  info=$(on "$name" iw dev wlan0 info 2>&1)
  if [[ $info == *"width: $want MHz"* ]]; then
    widths+=("$name:$want")
  elif [ "$want" = 40 ] && grep -q '^hw_mode=g' "${confs[$i]}" &&
    file_has "$log" "20/40 MHz operation not permitted"; then
    widths+=("$name:20(scan)")
  else
    echo "FAIL: $name: wlan0 is not $want MHz wide:" >&2
    sed 's/^/    /' <<<"$info" >&2
    bad=1
  fi
done
[ $bad = 0 ] || fail "the real hostapd did not take every generated file"
echo "wifi_hostapd_files: ${#confs[@]} generated files taken by hostapd, every network up: ${names[*]}; widths ${widths[*]}"
