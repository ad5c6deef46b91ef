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
