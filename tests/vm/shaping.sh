#!/usr/bin/env bash
# needs: sch_htb sch_fq_codel sch_cake
# An HTB tree on a router's egress with an fq_codel leaf at 2 Mbit/s, a cake leaf at 8 Mbit/s and
# a fast default class: a transfer classified into each takes as long as its rate says, and the
# classes and leaves count its bytes.
. "$(dirname "$0")/lib.bash"

ns_add router peer
ip link add wan netns "$(ns router)" type veth peer name eth0 netns "$(ns peer)"
ip -n "$(ns router)" -b - <<'EOF'
addr add 198.51.100.1/24 dev wan
link set wan up
EOF
ip -n "$(ns peer)" -b - <<'EOF'
addr add 198.51.100.2/24 dev eth0
link set eth0 up
EOF
tc -n "$(ns router)" -b - <<'EOF' || fail "tc refused the tree"
qdisc add dev wan root handle 1: htb default 30
class add dev wan parent 1: classid 1:1 htb rate 1gbit quantum 60000
class add dev wan parent 1:1 classid 1:10 htb rate 2mbit ceil 2mbit
class add dev wan parent 1:1 classid 1:20 htb rate 8mbit ceil 8mbit
class add dev wan parent 1:1 classid 1:30 htb rate 100mbit ceil 1gbit quantum 60000
qdisc add dev wan parent 1:10 handle 10: fq_codel
qdisc add dev wan parent 1:20 handle 20: cake besteffort
qdisc add dev wan parent 1:30 handle 30: fq_codel
filter add dev wan parent 1: protocol ip prio 1 u32 match ip dport 5010 0xffff flowid 1:10
filter add dev wan parent 1: protocol ip prio 1 u32 match ip dport 5020 0xffff flowid 1:20
EOF

size=1000000
# transfer PORT: milliseconds until the peer has received $size bytes sent to PORT.
transfer() {
  local port=$1 t0 rc=0
  on peer nc -l -N 198.51.100.2 "$port" </dev/null >"$scratch/rx$port" &
  local rx=$!
  wait_for 5 listening "$port" || fail "the peer does not listen on $port"
  t0=$(now_us)
  head -c $size /dev/zero | on router nc -N 198.51.100.2 "$port" || fail "cannot send to $port"
  wait $rx || rc=$?
  [ $rc = 0 ] || fail "the receiver on $port failed ($rc)"
  local got
  got=$(stat -c %s "$scratch/rx$port")
  [ "$got" = $size ] || fail "the peer received $got of $size bytes on $port"
  echo $((($(now_us) - t0) / 1000))
}
listening() { [[ $(ip netns exec "$(ns peer)" ss -Hltn "sport = :$1") == *LISTEN* ]]; }

slow=$(transfer 5010)
fast=$(transfer 5020)
base=$(transfer 5030)
echo "1 MB at 2 Mbit/s (fq_codel leaf): $slow ms, at 8 Mbit/s (cake leaf): $fast ms, unshaped: $base ms"
# 8 Mbit take 4 s at 2 Mbit/s and 1 s at 8 Mbit/s. A shaper never lets them through sooner (some
# slack for the bucket's burst); less the cost of an unshaped transfer (starting the programs is
# slow under emulation), the two take about 4:1, so the rates and not the machine set the pace.
[ "$slow" -ge 3400 ] || fail "2 Mbit/s let 1 MB through in $slow ms"
[ "$fast" -ge 850 ] || fail "8 Mbit/s let 1 MB through in $fast ms"
[ $(((slow - base) * 10 / (fast - base))) -ge 25 ] ||
  fail "the 2 Mbit/s class was not about 4 times slower than the 8 Mbit/s one"

# Each transfer went through its own class and leaf.
stats=$(tc -n "$(ns router)" -s class show dev wan)
sent_of() { # sent_of TEXT HEADER: bytes sent by the entry of TEXT that starts with HEADER
  local block=${1#*"$2"}
  block=${block#*Sent }
  echo "${block%% *}"
}
for c in 1:10 1:20 1:30; do
  b=$(sent_of "$stats" "class htb $c ")
  [ "$b" -ge $size ] || fail "class $c sent $b bytes"
done
qstats=$(tc -n "$(ns router)" -s qdisc show dev wan)
for q in "qdisc fq_codel 10:" "qdisc cake 20:" "qdisc fq_codel 30:"; do
  [[ $qstats == *"$q"* ]] || fail "no $q leaf"
  b=$(sent_of "$qstats" "$q")
  [ "$b" -ge $size ] || fail "$q sent $b bytes"
done
echo "shaping: HTB classes with fq_codel and cake leaves pace transfers at their rates"
