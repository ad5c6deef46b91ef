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
namespaces=() exit_hooks=() logs=()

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
# at_exit CMD...: run after the namespaces are gone (unloading a module).
at_exit() { exit_hooks+=("$*"); }

cleanup() {
  local rc=$? n f pids=() pid
  set +e
  if [ $rc != 0 ]; then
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
    { read -r pid; read -r ifname; } </var/run/ppp-wan.pid 2>/dev/null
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
  router sh -c 'echo "+ service $*" >>"$0"; service "$@" >>"$0" 2>&1; echo "= status $?" >>"$0"' \
    "$bdir/requests.log" "$@"
}
# wan_is STATE SECS: wanup is STATE (0 or 1) within SECS seconds.
wan_is() { router_wait "$2" "[ \"\$(nvram get wanup)\" = $1 ]"; }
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
logfile $bdir/isp-pppd.log
EOF2
  isp sh -c 'for f in chap-secrets pap-secrets; do cp "$1" "/etc/ppp/$f" && chmod 600 "/etc/ppp/$f"; done
    : >/etc/ppp/options' sh "$bdir/isp-secrets" || fail "cannot give the provider its secrets"
  show_on_failure "$bdir/isp-pppd.log"
}

# isp_session: the provider's pppd of the one session, "PID IFNAME", or nothing.
isp_session() {
  isp sh -c 'for f in /var/run/ppp[0-9]*.pid; do
    [ -f "$f" ] || continue; read -r pid <"$f"; kill -0 "$pid" 2>/dev/null || continue
    n=${f##*/}; echo "$pid ${n%.pid}"; done'
}
