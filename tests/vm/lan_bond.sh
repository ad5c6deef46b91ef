#!/usr/bin/env bash
# needs: bonding
# The program's bonding from bondings in a fresh namespace: the module is loaded with the
# parameters the settings give (balance-xor, so that the transmit hash policy counts), bond0
# holds both links to the peer's bond, joins the bridge that bridgesif names and carries traffic
# through it; stop takes it out and unloads the module.
. "$(dirname "$0")/lib.bash"
: "${SERVICE_BIN:?SERVICE_BIN names the built program}"

mkdir -p /tmp/nvram
mount -t tmpfs none /tmp/nvram
ln -s "$SERVICE_BIN" "$scratch/nvram"
ln -s "$SERVICE_BIN" "$scratch/service"
# Board tools Debian has no form of: the board's insmod takes a module name (kmod's wants a
# file), and ifenslave is no longer packaged; these do what the board's do, and log it.
mkdir "$scratch/bin"
cat >"$scratch/bin/insmod" <<SH
#!/bin/sh
echo "insmod \$*" >>"$scratch/tools.log"
exec modprobe "\$@"
SH
cat >"$scratch/bin/ifenslave" <<SH
#!/bin/sh
echo "ifenslave \$*" >>"$scratch/tools.log"
m=\$1; shift
for s; do ip link set "\$s" down && ip link set "\$s" master "\$m" || exit 1; done
SH
chmod +x "$scratch/bin/insmod" "$scratch/bin/ifenslave"
show_on_failure "$scratch/run.log" "$scratch/tools.log"
at_exit "rmmod bonding 2>/dev/null"
# Parameters apply only to a fresh load.
rmmod bonding 2>/dev/null || true

ns_add r p
ip link add a0 netns "$(ns r)" type veth peer name a1 netns "$(ns p)"
ip link add b0 netns "$(ns r)" type veth peer name b1 netns "$(ns p)"
for kv in bonding_type=balance-xor bonding_number=2 bonding_policy=layer3+4 \
  'bondings=bond0>a0 bond0>b0' 'bridges=br1>Off' 'bridgesif=br1>bond0'; do
  on r "$scratch/nvram" set "$kv" || fail "nvram set $kv"
done
run() {
  local rc=0
  on r env PATH="$scratch/bin:$PATH" "$scratch/service" "$@" >>"$scratch/run.log" 2>&1 || rc=$?
  # set_routes may still be a placeholder: then it alone makes the status 1.
  [ $rc = 0 ] || { [ $rc = 1 ] && file_has "$scratch/run.log" "set_routes start: not built yet"; } ||
    fail "service $* exited $rc"
}
run bridging start
run bonding start
ip -n "$(ns r)" addr add 192.0.2.1/24 dev br1
# The peer's bond, once the program has loaded the module its way.
ip -n "$(ns p)" -b - <<'IP'
link add pbond type bond mode balance-xor miimon 100
link set a1 master pbond
link set b1 master pbond
link set pbond up
addr add 192.0.2.2/24 dev pbond
IP
# miimon 1000: the bond sees its links' carrier within a second.
bond_up() { [[ $(ip -n "$(ns r)" link show bond0) == *LOWER_UP* ]]; }
wait_for 5 bond_up || fail "bond0 never got carrier"

file_has "$scratch/tools.log" "insmod bonding miimon=1000 downdelay=200 updelay=200 mode=balance-xor max_bonds=2 xmit_hash_policy=layer3+4" ||
  fail "bonding was not loaded with the settings' parameters"
# max_bonds is not readable back; the devices the module made in the initial namespace show it.
[ -e /sys/devices/virtual/net/bond1 ] && [ ! -e /sys/devices/virtual/net/bond2 ] ||
  fail "the module did not make max_bonds=2 devices"
links=$(ip -n "$(ns r)" -d link show)
show() { echo "$links" >&2; }
[[ $links == *"bond0: <BROADCAST,MULTICAST,MASTER,UP,LOWER_UP>"*"master br1"*"bond mode balance-xor miimon 1000"* ]] ||
  { show; fail "bond0 is not a balance-xor bond with miimon 1000 in br1"; }
[[ $links == *"xmit_hash_policy layer3+4"* ]] || { show; fail "bond0 has not the transmit hash policy"; }
for s in a0 b0; do
  [[ $links == *"$s@"*"master bond0"* ]] || { show; fail "$s is no slave of bond0"; }
done
on r ping -c 2 -i 0.2 -W 2 192.0.2.2 >/dev/null || fail "no ping through br1 and bond0"

run bonding stop
[ ! -e /sys/module/bonding ] || fail "bonding stop left the module loaded"
left=$(ip -n "$(ns r)" -o link show)
[[ $left != *bond0* ]] || { echo "$left" >&2; fail "bond0 is still there"; }
echo "lan_bond: bond0 from bondings held a0 and b0 with the module's parameters, joined br1, carried traffic"
