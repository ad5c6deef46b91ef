#!/usr/bin/env bash
# needs: pppoe
# pppd's options files as the program writes them for every PPP type (PPPoE, dual PPPoE, PPTP,
# L2TP) over a few settings each (demand dialling, MTU, service name and host-uniq, encryption
# off): Debian's pppd parses each with the PPPoE plug-in loaded where the type needs it and a
# WAN port of that name, and accepts it. The options that only a patched pppd has (mppc, "mppe
# required,stateless") are refused, and said so.
. "$(dirname "$0")/lib.bash"
: "${SERVICE_BIN:?SERVICE_BIN names the built program}"

modprobe -q -a pppoe ppp_generic || fail "cannot load pppoe"
plugin=$(echo /usr/lib/pppd/*/rp-pppoe.so)
[ -f "$plugin" ] || fail "no rp-pppoe plug-in of pppd"
# pppd reads /etc/ppp/options first: not the host's.
mount -n -t tmpfs -o mode=755 tmpfs /etc/ppp
ns_add r
ip link add ixp1 netns "$(ns r)" type veth peer name peer0 netns "$(ns r)"
ln -s "$SERVICE_BIN" "$scratch/nvram"

static_pptp='pptp_use_dhcp=0 wan_ipaddr=198.51.100.7 wan_netmask=255.255.255.0 pptp_wan_gateway=198.51.100.1 pptp_server_name=203.0.113.20'
static_l2tp='l2tp_use_dhcp=0 wan_ipaddr=198.51.100.7 wan_netmask=255.255.255.0 l2tp_wan_gateway=198.51.100.1 l2tp_server_name=203.0.113.20'
# name | options file | settings (beside wan_proto, the port and the login) | what pppd says:
# ok, or the option it refuses
cases=(
  "pppoe|options.pppoe|wan_proto=pppoe ppp_demand=0|ok"
  "pppoe demand, service, host-uniq, MTU|options.pppoe|wan_proto=pppoe ppp_demand=1 ppp_idletime=5 pppoe_service=internet pppoe_host_uniq=0a1b2c mtu_enable=1 wan_mtu=1400|ok"
  "pppoe own MTU and MRU, MPPE options|options.pppoe|wan_proto=pppoe mtu_enable=0 pppoe_ppp_mtu=1480 pppoe_ppp_mru=1472 ppp_mppe=nomppe-stateful ppp_asyncmap=1 ppp_debug=1|ok"
  "pppoe compression|options.pppoe|wan_proto=pppoe ppp_compression=1|mppc"
  "pppoe_dual static port|options.pppoe|wan_proto=pppoe_dual pptp_use_dhcp=0 wan_ipaddr_static=198.51.100.7 wan_netmask_static=255.255.255.0 pppoe_service=internet|ok"
  "pptp encryption off|options.pptp|wan_proto=pptp $static_pptp pptp_encrypt=0|ok"
  "pptp demand, MTU, synchronous|options.pptp|wan_proto=pptp $static_pptp pptp_encrypt=0 ppp_demand=1 ppp_idletime=5 mtu_enable=1 wan_mtu=1400 pptp_synchronous=1 pptp_reorder=1|ok"
  "pptp encryption on|options.pptp|wan_proto=pptp $static_pptp pptp_encrypt=1|mppe"
  "l2tp encryption off|options.l2tp|wan_proto=l2tp $static_l2tp l2tp_encrypt=0|ok"
  "l2tp demand, MTU|options.l2tp|wan_proto=l2tp $static_l2tp l2tp_encrypt=0 ppp_demand=1 ppp_idletime=5 mtu_enable=1 wan_mtu=1400|ok"
  "l2tp encryption on|options.l2tp|wan_proto=l2tp $static_l2tp l2tp_encrypt=1|mppe"
)
bad=0 refused=()
for c in "${cases[@]}"; do
  IFS='|' read -r name file settings want <<<"$c"
  sb=$scratch/sb
  rm -rf "$sb"
  mkdir "$sb"
  # shellcheck disable=SC2086 # the settings are words
  for kv in wan_ifname=ixp1 lan_ifname=br0 ppp_username=wan.user "ppp_passwd=a'b \"c\" \\d" $settings; do
    SERVICE_ROOT=$sb SERVICE_DRYRUN=1 "$scratch/nvram" set "$kv" || fail "$name: nvram set $kv"
  done
  SERVICE_ROOT=$sb SERVICE_DRYRUN=1 "$SERVICE_BIN" wan_boot start >"$scratch/gen.log" 2>&1 || true
  f=$sb/tmp/ppp/$file
  if [ ! -f "$f" ]; then
    echo "FAIL: $name: the program wrote no $file" >&2
    tail -n 5 "$scratch/gen.log" >&2
    bad=1
    continue
  fi
  # The image's plug-in path is Debian's under pppd's version. xl2tpd hands pppd its channel
  # on the command line; a pty stands in for it.
  sed "s|/usr/lib/rp-pppoe.so|$plugin|" "$f" >"$scratch/options"
  extra=()
  [ "$file" != options.l2tp ] || extra=(pty true)
  rc=0
  out=$(on r pppd file "$scratch/options" "${extra[@]}" dryrun 2>&1) || rc=$?
  if [ "$want" = ok ]; then
    if [ $rc != 0 ]; then
      echo "FAIL: $name: pppd refused the program's $file (status $rc): $out" >&2
      sed 's/^/    /' "$f" >&2
      bad=1
    fi
  elif [ $rc = 2 ] && [[ $out == *"unrecognized option '$want'"* ]]; then
    refused+=("$name: ${out##*: }")
  else
    echo "FAIL: $name: pppd was to refuse '$want' of the program's $file; status $rc: $out" >&2
    bad=1
  fi
done
for r in "${refused[@]}"; do echo "refused by Debian's pppd as expected (a patched pppd's option): $r"; done
[ $bad = 0 ] || fail "pppd did not take the program's options as it should"
echo "ppp_options: ${#cases[@]} options files through pppd's own parser, ${#refused[@]} with an option only a patched pppd knows"
