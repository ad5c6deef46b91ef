#!/usr/bin/env bash
# needs: sch_htb sch_fq_codel ifb act_mirred act_connmark cls_u32
# The program's `service qos start` on a router between a LAN client and an internet host, with
# 2 Mbit/s up and 4 Mbit/s down: a bulk transfer each way runs at the configured rate, and a ping
# from the client's second address, a client class of its own (svqos_ips), keeps a short round
# trip meanwhile. Upload is shaped on the WAN port, download on ifb0, fed by the WAN's ingress
# with the connection's mark restored; tc's counters show which class carried what.
. "$(dirname "$0")/lib.bash"
: "${SERVICE_BIN:?SERVICE_BIN names the built program}"

for m in sch_htb sch_fq_codel sch_ingress ifb act_mirred act_connmark cls_u32 xt_mark \
  xt_connmark xt_CLASSIFY xt_mac xt_physdev xt_length; do
  modprobe -q "$m" numifbs=0 2>/dev/null || modprobe -q "$m" 2>/dev/null || true
done

# The program's files (the store, /tmp/.qos.tc, the hooks) stay in this mount namespace; the
# program itself may live under /tmp, so a copy of it goes where the new /tmp does not hide it.
bindir=$(mktemp -d -p /run)
at_exit "rm -rf '$bindir'"
cp "$SERVICE_BIN" "$bindir/service"
SERVICE_BIN=$bindir/service
mount -t tmpfs none /tmp
mkdir -p "$scratch" /tmp/nvram
ln -s "$SERVICE_BIN" "$scratch/nvram"
ln -s "$SERVICE_BIN" "$scratch/service"

ns_add client router inet
ip link add lan0 netns "$(ns router)" type veth peer name eth0 netns "$(ns client)"
ip link add wan netns "$(ns router)" type veth peer name eth0 netns "$(ns inet)"
ip -n "$(ns client)" -b - <<'EOF'
addr add 192.168.1.2/24 dev eth0
addr add 192.168.1.3/24 dev eth0
link set eth0 up
route add default via 192.168.1.1
EOF
ip -n "$(ns router)" -b - <<'EOF'
addr add 192.168.1.1/24 dev lan0
addr add 198.51.100.1/24 dev wan
link set lan0 up
link set wan up
EOF
ip -n "$(ns inet)" -b - <<'EOF'
addr add 198.51.100.2/24 dev eth0
link set eth0 up
route add 192.168.1.0/24 via 198.51.100.1
EOF
on router sysctl -qw net.ipv4.ip_forward=1

for kv in wan_proto=dhcp wan_iface=wan wan_ipaddr=198.51.100.1 wan_netmask=255.255.255.0 \
  lan_ifname=lan0 lan_ipaddr=192.168.1.1 lan_netmask=255.255.255.0 sfe=0 ipv6_enable=0 \
  tcp_congestion_control=bbr wshaper_enable=1 wshaper_dev=WAN wshaper_uplink=2000 \
  wshaper_downlink=4000 svqos_aqd=fq_codel 'svqos_ips=192.168.1.3 0 0 0 0 |'; do
  on router "$scratch/nvram" set "$kv" || fail "nvram set $kv"
done
show_on_failure "$scratch/start.log"
t0=$(now_us)
on router "$scratch/service" qos start >"$scratch/start.log" 2>&1 || fail "qos start failed"
echo "qos start took $((($(now_us) - t0) / 1000)) ms"
[ "$(on router "$scratch/nvram" get qos_done)" = 1 ] || fail "qos_done is not 1"

listening() { [[ $(ip netns exec "$(ns "$1")" ss -Hltn "sport = :$2") == *LISTEN* ]]; }
# bulk FROM TO ADDR PORT BYTES: ms until TO has received BYTES sent by FROM to ADDR:PORT, while
# a ping from the client's second address runs alongside; its summary goes to $scratch/ping.
bulk() {
  local from=$1 to=$2 addr=$3 port=$4 size=$5 t rc=0 rx
  on "$to" nc -l -N "$addr" "$port" </dev/null >"$scratch/rx" &
  rx=$!
  wait_for 5 listening "$to" "$port" || fail "no listener on $port"
  t=$(now_us)
  head -c "$size" /dev/zero | on "$from" nc -N "$addr" "$port" &
  local tx=$!
  nap 0.5
  on client ping -q -c 10 -i 0.2 -I 192.168.1.3 198.51.100.2 >"$scratch/ping" 2>&1 ||
    fail "the ping from the prioritised client got no answer: $(<"$scratch/ping")"
  wait $tx || fail "cannot send to $port"
  wait $rx || rc=$?
  [ $rc = 0 ] || fail "the receiver on $port failed ($rc)"
  [ "$(stat -c %s "$scratch/rx")" = "$size" ] || fail "only $(stat -c %s "$scratch/rx") of $size bytes"
  echo $((($(now_us) - t) / 1000))
}
# rtt: the average round trip of the last ping, in whole milliseconds.
rtt() {
  local s
  s=$(<"$scratch/ping")
  s=${s##*= }
  s=${s#*/}
  s=${s%%/*}
  echo "${s%%.*}"
}
# sent_of DEV CLASS: bytes the class sent on DEV.
sent_of() {
  local stats block
  stats=$(on router tc -s class show dev "$1")
  block=${stats#*"class htb $2 "}
  [ "$block" != "$stats" ] || { echo 0; return; }
  block=${block#*Sent }
  echo "${block%% *}"
}

up_size=1000000
up_ms=$(bulk client inet 198.51.100.2 5010 $up_size)
up_rtt=$(rtt)
down_size=2000000
down_ms=$(bulk inet client 192.168.1.2 5020 $down_size)
down_rtt=$(rtt)
up_kbit=$((up_size * 8 / up_ms))
down_kbit=$((down_size * 8 / down_ms))
echo "upload: $up_size bytes in $up_ms ms ($up_kbit kbit/s of 2000), ping $up_rtt ms meanwhile"
echo "download: $down_size bytes in $down_ms ms ($down_kbit kbit/s of 4000), ping $down_rtt ms meanwhile"

# TCP carries about 95% of the line rate as data; the bucket's burst and the start of a transfer
# leave some slack either way.
[ $up_kbit -ge 1500 ] && [ $up_kbit -le 2150 ] || fail "upload ran at $up_kbit kbit/s, not 2000"
[ $down_kbit -ge 3000 ] && [ $down_kbit -le 4300 ] || fail "download ran at $down_kbit kbit/s, not 4000"
# A full 2 Mbit/s queue holds hundreds of milliseconds; the client's own class waits for one
# packet at most.
[ "$up_rtt" -lt 40 ] || fail "the prioritised ping took $up_rtt ms during the upload"
[ "$down_rtt" -lt 40 ] || fail "the prioritised ping took $down_rtt ms during the download"

# The bulk went through the default class each way, the ping through its client's class on the
# way out and, by its connection's mark, on the way back.
for dev in wan ifb0; do
  b=$(sent_of $dev 1:30)
  [ "$b" -ge $up_size ] || fail "$dev 1:30 sent $b bytes"
  p=$(sent_of $dev 1:213)
  [ "$p" -ge 1960 ] || fail "$dev: the ping's class 1:213 sent $p bytes"
done
[[ $(on router tc qdisc show dev wan) == *"qdisc fq_codel 30:"* ]] || fail "no fq_codel leaf"

on router "$scratch/service" qos stop >"$scratch/start.log" 2>&1 || fail "qos stop failed"
left=$(on router tc qdisc show dev wan)$(on router tc qdisc show dev ifb0)
[[ $left != *htb* && $left != *ingress* ]] || fail "stop left: $left"
echo "shaping_qos: the configured rates hold both ways and the prioritised client keeps its round trip"
