# Helpers for the full-kernel scenarios (bash), sourced first by each of them. A scenario runs the
# same in the test guest and on a host whose kernel has what its "# needs:" line names; the
# guest starts every program slowly (tens of milliseconds), so these wait and read files without
# starting one.
set -euo pipefail

# Its own mount namespace, so that what a scenario mounts (a tmpfs on /etc/ppp) stays its own,
# even when run by hand.
if [ -z "${TESTVM_PRIVATE:-}" ]; then
  TESTVM_PRIVATE=1 exec unshare -m --propagation private bash "$0" "$@"
fi

scratch=$(mktemp -d)
ns_prefix=tv$$
namespaces=() exit_hooks=() logs=() failure_hooks=()

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

# nap SECS: sleep without starting a program.
nap() { read -rt "$1" <> <(:) || true; }

now_us() { echo "${EPOCHREALTIME/./}"; }

# wait_for SECS CMD...: retry CMD every 0.2 s until it succeeds, or fail after SECS.
wait_for() {
  local secs=$1 end
  shift
  end=$(($(now_us) + secs * 1000000))
  until "$@" >/dev/null 2>&1; do
    [ "$(now_us)" -lt $end ] || return 1
    nap 0.2
  done
}

# alive PID: running and not a zombie (a host's init may reap orphans late).
alive() {
  local st
  read -r st 2>/dev/null <"/proc/$1/stat" || return 1
  st=${st##*) }
  [ "${st%% *}" != Z ]
}

# file_has FILE TEXT: FILE exists and holds TEXT.
file_has() { [ -f "$1" ] && [[ $(<"$1") == *"$2"* ]]; }

# ns_add NAME...: fresh network namespaces, removed again when the scenario ends; `on NAME CMD`
# runs a command in one, `ns NAME` is its full name.
ns_add() {
  local n
  for n in "$@"; do
    ip netns add "$ns_prefix-$n"
    namespaces+=("$ns_prefix-$n")
    ip -n "$ns_prefix-$n" link set lo up
  done
}
ns() { echo "$ns_prefix-$1"; }
on() {
  local n=$1
  shift
  ip netns exec "$ns_prefix-$n" "$@"
}

# show_on_failure FILE...: daemon logs worth reading when the scenario fails.
show_on_failure() { logs+=("$@"); }
# on_failure CMD...: run first when the scenario fails, while everything still runs.
on_failure() { failure_hooks+=("$*"); }
# at_exit CMD...: run after the namespaces are gone (unloading a module).
at_exit() { exit_hooks+=("$*"); }

cleanup() {
  local rc=$? n f pids=() pid
  set +e
  if [ $rc != 0 ]; then
    for f in "${failure_hooks[@]}"; do eval "$f"; done
    for f in "${logs[@]}"; do
      [ -s "$f" ] && { echo "--- ${f##*/}"; tail -n 25 "$f"; }
    done
  fi
  # The daemons a scenario started live in its namespaces.
  for n in "${namespaces[@]}"; do
    mapfile -t -O ${#pids[@]} pids < <(ip netns pids "$n" 2>/dev/null)
  done
  if [ ${#pids[@]} -gt 0 ]; then
    kill "${pids[@]}" 2>/dev/null
    for _ in 1 2 3 4 5 6 7 8 9 10; do
      for pid in "${pids[@]}"; do alive "$pid" && break; done
      alive "$pid" || break
      nap 0.1
    done
    kill -KILL "${pids[@]}" 2>/dev/null
  fi
  for n in "${namespaces[@]}"; do ip netns del "$n"; done
  for f in "${exit_hooks[@]}"; do eval "$f"; done
  rm -rf "$scratch"
  exit $rc
}
trap cleanup EXIT

# --- A virtual board in the test machine (tools/vboard) -----------------------------------------
# board_up: a board whose router runs $SERVICE_BIN, taken down when the scenario ends; `router
# CMD...` and `isp CMD...` run a command in its router and its provider, $bdir is its state
# directory (both machines and this script see it). Kernel modules are the scenario's to load
# beforehand: the board's own insmod and modprobe are stubs.
vboard=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)/tools/vboard/vboard
board_up() {
  : "${SERVICE_BIN:?SERVICE_BIN names the built program}"
  board=tv$$
  at_exit "'$vboard' down $board >/dev/null"
  "$vboard" up "$board" --service "$SERVICE_BIN" >/dev/null || fail "the board did not come up"
  bdir=/run/vboard/$board
  on_failure router_report
  # Every pppd of the router reads /etc/ppp/options first: its log comes to the state directory.
  router sh -c 'mkdir -p /tmp/ppp && printf "debug\nlogfile %s/router-pppd.log\n" "$1" >/tmp/ppp/options' \
    sh "$bdir" || fail "no pppd options for the router's log"
  show_on_failure "$bdir/router-pppd.log"
}
# router_report: what the router runs and its WAN's state, for a failure's report.
router_report() {
  echo "--- the router's processes and WAN state"
  router sh -c 'ps -eo pid,args | grep -v "ps -eo"; ip -4 addr; ip -4 route; ls -l /tmp/ppp /var/run
    nvram show | grep -E "^(wan|ppp|pptp|l2tp|pppoe|dhcpc)" | sort' 2>&1 | tail -n 80
}
router() { "$vboard" exec "$board" "$@"; }
isp() { "$vboard" isp "$board" "$@"; }

# router_wait SECS CONDITION: a shell condition in the router, looked at every 0.2 s from one
# shell there (each program start is slow in the test machine).
router_wait() {
  router sh -c 'read -r t _ </proc/uptime; end=$((${t%.*} + $1 + 1))
    until eval "$2"; do
      read -r t _ </proc/uptime; [ "${t%.*}" -lt "$end" ] || exit 1; sleep 0.2
    done' sh "$1" "$2"
}

# router_state: the router's store and what the WAN's pppd shows, in the array key[]: every
# setting by name, and @pid, @ifname (from pppd's pid file), @cmdline (that pppd's), @addr (its
# interface's IPv4 address), @route (the default routes), @link (/tmp/ppp/link), @resolv and
# @resolvconf (/tmp/resolv.dnsmasq, /tmp/resolv.conf); lines joined by ';', "-" for no file.
# One call into the router for all of them.
declare -A key=()
router_state() {
  local line
  key=()
  while IFS= read -r line; do key[${line%%=*}]=${line#*=}; done < <(router sh -c '
    nvram show
    j() { if [ -e "$1" ]; then tr "\n" ";" <"$1"; else printf -; fi; }
    { read -r pid; read -r ifname; } 2>/dev/null </var/run/ppp-wan.pid
    echo "@pid=${pid-}"
    echo "@ifname=${ifname-}"
    printf "@cmdline=%s\n" "$([ -n "${pid-}" ] && tr "\0" " " <"/proc/$pid/cmdline" 2>/dev/null)"
    printf "@addr=%s\n" "$([ -n "${ifname-}" ] && ip -4 -o addr show dev "$ifname" | cut -d" " -f2-)"
    printf "@route=%s\n" "$(ip -4 route show default | tr "\n" ";")"
    printf "@link=%s\n" "$(j /tmp/ppp/link)"
    printf "@resolv=%s\n" "$(j /tmp/resolv.dnsmasq)"
    printf "@resolvconf=%s\n" "$(j /tmp/resolv.conf)"')
}
# keys_are NAME VALUE...: each of key[] holds its value (after router_state); the mismatches are
# named, and the status says whether there was one.
keys_are() {
  local bad=()
  while [ $# -ge 2 ]; do
    [ "${key[$1]-<unset>}" = "$2" ] || bad+=("$1 is '${key[$1]-<unset>}', not '$2'")
    shift 2
  done
  [ ${#bad[@]} = 0 ] || { printf '  %s\n' "${bad[@]}" >&2; return 1; }
}

# router_set KEY=VALUE...: the router's store as a booted router's WAN on ixp1 has it (the
# router asks the provider's name servers itself), and these.
router_set() {
  router sh -c 'for kv; do nvram set "$kv" || exit 1; done' sh \
    wan_ifname=ixp1 lan_ifname=br0 dnsmasq_enable=0 "$@" || fail "nvram set $*"
}
# request NAME OP: `service NAME OP` in the router; what it prints goes to $bdir/requests.log
# (shown when the scenario fails). The placeholders of what is not built yet make the status
# 1, so the state the request leaves decides, not its status.
request() {
  local t0
  t0=$(now_us)
  router sh -c 'echo "+ service $*" >>"$0"; service "$@" >>"$0" 2>&1; printf "= status %s" $? >>"$0"' \
    "$bdir/requests.log" "$@"
  echo " in $((($(now_us) - t0) / 1000)) ms" >>"$bdir/requests.log"
}
# wan_is STATE SECS: wanup is STATE (0 or 1) within SECS seconds.
wan_is() { router_wait "$2" "[ \"\$(nvram get wanup)\" = $1 ]"; }
# session_is_up SECS: the WAN is up over the interface pppd's pid file names, with its peer;
# a tunnel that its own daemon redials as well may go down once more before it settles.
session_is_up() {
  router_wait "$1" '[ "$(nvram get wanup)" = 1 ] && f=$(sed -n 2p /var/run/ppp-wan.pid 2>/dev/null) &&
    [ -n "$f" ] && ip -4 addr show dev "$f" 2>/dev/null | grep -q peer'
}
# router_procs NAME: the pids of the router's processes of that name (its own, or its first
# argument's: the board's daemon stubs are "sleep" under their own name).
router_procs() {
  local pid comm arg0 _
  while read -r pid comm arg0 _; do
    if [ "$comm" = "$1" ] || [ "${arg0##*/}" = "$1" ]; then echo "$pid"; fi
  done < <(router ps -eo pid=,comm=,args=)
}

# --- The provider's PPP servers ---------------------------------------------------------------
# The addresses of a session: the provider's end, the first it hands out, its name servers.
ppp_server=192.0.2.1 ppp_first=192.0.2.100 ppp_dns1=198.51.100.1 ppp_dns2=198.51.100.54

# isp_ppp_setup USER PASSWORD: the provider's pppd knows the subscriber (CHAP and PAP secrets,
# quoted and escaped as pppd reads them), without the host's default options; its session
# options in $bdir/isp-options (log in $bdir/isp-pppd.log) for pppoe-server, pptpd and xl2tpd.
isp_ppp_setup() {
  local q=() w
  for w in "$1" "$2"; do
    w=${w//\\/\\\\}
    q+=("\"${w//\"/\\\"}\"")
  done
  cat >"$bdir/isp-secrets" <<EOF2
${q[0]} * ${q[1]} *
EOF2
  cat >"$bdir/isp-options" <<EOF2
require-chap
refuse-pap
nodefaultroute
ms-dns $ppp_dns1
ms-dns $ppp_dns2
lcp-echo-interval 5
lcp-echo-failure 3
debug
logfile $bdir/isp-pppd.log
EOF2
  isp sh -c 'for f in chap-secrets pap-secrets; do cp "$1" "/etc/ppp/$f" && chmod 600 "/etc/ppp/$f"; done
    : >/etc/ppp/options' sh "$bdir/isp-secrets" || fail "cannot give the provider its secrets"
  show_on_failure "$bdir/isp-pppd.log"
}

# isp_chap_checks USER: the provider's pppd took a CHAP login of USER (its log shows the packets).
isp_chap_checks() {
  file_has "$bdir/isp-pppd.log" "name = \"$1\"" && file_has "$bdir/isp-pppd.log" "sent [CHAP Success" ||
    fail "the provider saw no CHAP login of '$1'"
}
# no_session: the provider has no session (any more).
no_session() { [ -z "$(isp_session)" ]; }
# isp_session: the provider's pppd of the one session, "PID IFNAME", or nothing.
isp_session() {
  isp sh -c 'for f in /var/run/ppp[0-9]*.pid; do
    [ -f "$f" ] || continue; read -r pid <"$f"; kill -0 "$pid" 2>/dev/null || continue
    n=${f##*/}; echo "$pid ${n%.pid}"; done'
}

# ppp_up_checks WHEN CMDLINE KEY VALUE...: the router's WAN is up over the WAN's pppd, whose
# command line matches the pattern CMDLINE: pppd's pid file names its interface, the state keys
# hold the session's peer, name servers and interface (and the KEY VALUE pairs given), the link
# file and the resolver files follow, the one default route goes over the session, the router
# reaches the internet host by name through it, and the provider has the session ($isp_pid,
# $isp_if). A VALUE of @ifname stands for the session's interface, @local for its address (one
# of the provider's pool). Leaves router_state's key[] behind.
ppp_up_checks() {
  local when=$1 cmdline=$2 ifname a mine more=()
  shift 2
  router_state
  ifname=${key[@ifname]}
  [[ ${key[@addr]} =~ inet\ (192\.0\.2\.10[0-9])\ peer\ $ppp_server/32 ]] ||
    fail "$when: ${ifname:-the session} has '${key[@addr]}', no address of the provider's pool"
  mine=${BASH_REMATCH[1]}
  for a; do
    case $a in
      @ifname) more+=("$ifname") ;;
      @local) more+=("$mine") ;;
      *) more+=("$a") ;;
    esac
  done
  [[ $ifname == ppp[0-9]* ]] ||
    fail "$when: pppd's pid file names no interface: pid '${key[@pid]}', '$ifname'"
  # shellcheck disable=SC2053 # a pattern
  [[ ${key[@cmdline]} == $cmdline ]] || fail "$when: the WAN's pppd runs '${key[@cmdline]}'"
  keys_are wanup 1 pppd_pppifname "$ifname" wan_iface "${key[wan_ifname]}" wan_gateway "$ppp_server" \
    wan_get_dns "$ppp_dns1 $ppp_dns2" @link "$ifname" \
    @resolv "nameserver $ppp_dns1;nameserver $ppp_dns2;" "${more[@]}" ||
    fail "$when: the WAN state does not follow the session"
  [[ ${key[@route]} =~ ^default\ (via\ [0-9.]+\ )?dev\ $ifname[^\;]*\;$ ]] ||
    fail "$when: the default routes are '${key[@route]}', not one over $ifname"
  [[ ${key[@resolvconf]} == *"nameserver $ppp_dns1;"* ]] ||
    fail "$when: resolv.conf is '${key[@resolvconf]}'"
  # The emulated machine is slow: a few tries, and on failure whether the name or the way fails.
  local tries=0
  until [ "$(router wget -4 -q -T 5 -O - http://internet.example/)" = "internet host of the virtual board" ]; do
    tries=$((tries + 1))
    [ $tries -lt 3 ] && continue
    router sh -c 'getent hosts internet.example; wget -q -T 5 -O - http://203.0.113.10/' >&2 || true
    fail "$when: the router does not reach the internet host by name over the session"
  done
  read -r isp_pid isp_if < <(isp_session) || fail "$when: the provider has no session"
}

# ppp_down_checks WHEN: the WAN state after a link-down or a stop.
ppp_down_checks() {
  router_state
  keys_are wanup 0 pppd_pppifname "" @link - || fail "$1: the WAN state still shows a session"
}

# other_pppd: starts a pppd in the router that is not the WAN's, as a subscriber's of a PPPoE
# or PPTP server the router runs would be, and prints its pid; no WAN operation may end it.
other_pppd() {
  router sh -c 'pppd pty "sleep 600" noauth nodefaultroute nodetach persist maxfail 0 \
    </dev/null >/dev/null 2>&1 & echo $!'
}

# The provider's tunnel server address (PPTP, L2TP): not on the router's network, so the router
# reaches it through a host route over its port, never through the tunnel itself.
vpn_server=203.0.113.20
isp_vpn_address() { isp ip addr add "$vpn_server/32" dev lo || fail "cannot give the provider $vpn_server"; }
# server_route_checks WHEN: the router's way to the tunnel server is the port, not the tunnel.
server_route_checks() {
  local r
  r=$(router ip -4 route get "$vpn_server")
  [[ $r == *" via 198.51.100.1 dev ixp1 "* ]] || fail "$1: the tunnel server is reached by '$r'"
}

# wan_stop_checks PID [DAEMON]: `service wan stop` ends the WAN's pppd PID and DAEMON (a
# process name), takes the WAN down, leaves the router's other pppd ($other) running, and the
# provider's session goes.
wan_stop_checks() {
  local pid=$1 daemon=${2:-}
  request wan stop
  router_wait 10 "! kill -0 $pid 2>/dev/null" || fail "the WAN's pppd $pid outlived the stop"
  ppp_down_checks "after the stop"
  router kill -0 "$other" || fail "the WAN's stop ended another pppd of the router"
  [ -z "$daemon" ] || [ -z "$(router_procs "$daemon")" ] || fail "$daemon outlived the WAN's stop"
  wait_for 10 no_session || fail "the provider still has a session after the stop"
}

# --- Simulated radios (mac80211_hwsim) --------------------------------------------------------
# radios_load K: a fresh mac80211_hwsim with K radios in this scenario's namespace (an earlier
# user may have left some, or changed them), unloaded when the scenario ends; board_radios and
# station_add hand them out.
radios_load() {
  modprobe -r mac80211_hwsim 2>/dev/null || true
  modprobe mac80211_hwsim radios="$1" || fail "cannot load mac80211_hwsim with $1 radios"
  at_exit modprobe -r mac80211_hwsim
  wait_for 5 radios_ready "$1" || fail "mac80211_hwsim made no $1 radios with an interface each"
}
# free_phys: the simulated radios still in this namespace, lowest number first.
free_phys() {
  local p
  for p in /sys/class/ieee80211/phy*; do
    [ "$p/device/driver/module" -ef /sys/module/mac80211_hwsim ] && echo "${p##*/}"
  done | sort -V
}
radios_ready() {
  local p n=0 i
  for p in $(free_phys); do
    for i in "/sys/class/ieee80211/$p"/device/net/*; do [ -e "$i" ] && n=$((n + 1)); done
  done
  [ "$n" -ge "$1" ]
}

# board_radios N: N of the loaded radios move into the board's router (after board_up), the
# highest-numbered ones, so that its radio 0 is no phy0; $board_phys lists them. The router's
# system log (hostapd and wpa_supplicant write there) goes to $bdir/router-syslog.log; a
# failure shows it and the radio report.
board_phys=()
board_radios() {
  mapfile -t board_phys < <("$vboard" radios "$board" "$1") || fail "no $1 radios for the router"
  [ ${#board_phys[@]} = "$1" ] || fail "the router got ${#board_phys[@]} radios, not $1"
  router busybox syslogd -O "$bdir/router-syslog.log" || fail "no syslogd in the router"
  show_on_failure "$bdir/router-syslog.log"
  on_failure wifi_report
}

# station_add NAME [IFNAME]: a namespace NAME (see ns_add) with the lowest free radio, whose
# interface is named IFNAME there (default wlan0): ${station_if[NAME]}, its address
# ${station_mac[NAME]}.
declare -A station_if=() station_mac=()
station_add() {
  local name=$1 ifname=${2:-wlan0} phy dev
  phy=$(free_phys | head -n 1)
  [ -n "$phy" ] || fail "no simulated radio left for station $name"
  for dev in "/sys/class/ieee80211/$phy"/device/net/*; do break; done
  [ -e "$dev" ] || fail "$phy has no interface for station $name"
  station_mac[$name]=$(<"$dev/address")
  ns_add "$name"
  iw phy "$phy" set netns name "$(ns "$name")" || fail "cannot move $phy to station $name"
  ip -n "$(ns "$name")" link set dev "${dev##*/}" name "$ifname" ||
    fail "cannot name station $name's interface $ifname"
  station_if[$name]=$ifname
}

# station_join NAME SSID SECURITY [SECRET] [FREQ]: the station's wpa_supplicant joins SSID with
# SECURITY psk (WPA2-PSK), sae (WPA3-SAE), owe or open, scanning FREQ (MHz) only when given; its
# log, $scratch/NAME-wpa.log, is shown on failure.
station_join() {
  local name=$1 ssid=$2 sec=$3 secret=${4:-} freq=${5:-} d=$scratch/$1
  {
    echo "ctrl_interface=$d-ctrl"
    echo "network={"
    echo "  ssid=\"$ssid\""
    echo "  scan_ssid=1"
    case $sec in
      psk) printf '  key_mgmt=WPA-PSK\n  proto=RSN\n  psk="%s"\n' "$secret" ;;
      sae) printf '  key_mgmt=SAE\n  proto=RSN\n  ieee80211w=2\n  sae_password="%s"\n' "$secret" ;;
      owe) printf '  key_mgmt=OWE\n  proto=RSN\n  ieee80211w=2\n' ;;
      open) echo "  key_mgmt=NONE" ;;
      *) fail "station_join: unknown security '$sec'" ;;
    esac
    [ -z "$freq" ] || echo "  scan_freq=$freq"
    echo "}"
  } >"$d-wpa.conf"
  : >"$d-wpa.log"
  show_on_failure "$d-wpa.log"
  on "$name" wpa_supplicant -B -P "$d-wpa.pid" -f "$d-wpa.log" -i "${station_if[$name]}" \
    -c "$d-wpa.conf" || fail "the wpa_supplicant of station $name did not start"
}
# station_says NAME TEXT SECS: the station's supplicant logs TEXT within SECS seconds.
station_says() { wait_for "$3" file_has "$scratch/$1-wpa.log" "$2"; }
# station_associated NAME SECS: the station completes its association (and the key handshake).
station_associated() { station_says "$1" CTRL-EVENT-CONNECTED "$2"; }

# station_lease NAME: a lease for the station from a DHCP server over the air (udhcpc with the
# board's script; its log $scratch/NAME-dhcp.log, its name servers $scratch/NAME-resolv.conf);
# prints the address, or fails.
station_lease() {
  local name=$1 d=$scratch/$1 a
  show_on_failure "$d-dhcp.log"
  VBOARD_DHCP_LOG=$d-dhcp.log VBOARD_RESOLV=$d-resolv.conf on "$name" \
    udhcpc -n -q -f -i "${station_if[$name]}" -t 10 -T 1 -s "$bdir/lib/udhcpc.script" \
    >>"$d-dhcp.log" 2>&1 || fail "station $name got no lease"
  a=$(ip -n "$(ns "$name")" -4 -o addr show dev "${station_if[$name]}")
  [[ $a =~ inet\ ([0-9.]+)/ ]] || fail "station $name has no address after its lease: '$a'"
  echo "${BASH_REMATCH[1]}"
}
# station_reaches NAME: the station fetches the internet host's page (a few tries: the emulated
# machine is slow, and a new route may need a moment).
station_reaches() {
  local tries=0
  until [ "$(on "$1" wget -q -T 5 -O - http://203.0.113.10/ 2>/dev/null)" = "internet host of the virtual board" ]; do
    tries=$((tries + 1))
    [ $tries -lt 3 ] || return 1
    nap 0.5
  done
}

# wifi_report: the router's radios, SSIDs and associated stations, and what each station's
# radio is connected to.
wifi_report() {
  local n
  echo "--- the router's radios"
  "$vboard" wifi "$board" 2>&1 | sed 's/^/  /'
  for n in "${!station_if[@]}"; do
    printf '  station %s (%s, %s): ' "$n" "${station_if[$n]}" "${station_mac[$n]}"
    on "$n" iw dev "${station_if[$n]}" link 2>&1 | awk '
      $1 == "Connected" { bss = $3 } $1 == "SSID:" { ssid = $2 } $1 == "freq:" { f = $2 }
      END { if (bss != "") printf "connected to %s \"%s\" at %s MHz\n", bss, ssid, f; else print "not connected" }'
  done
}
