#!/usr/bin/env bash
# needs: mac80211_hwsim
# The router as a wireless client: the provider runs an access point (a plain hostapd and a
# DHCP server of its own on a radio moved into it); the router, with wlan0 in client mode from
# its settings alone, joins it with WPA2-PSK through the radio pass's wpa_supplicant, takes its
# WAN address over the air and reaches the internet host; a LAN client behind it gets online
# through the router's NAT over Wi-Fi.
. "$(dirname "$0")/lib.bash"

t0=$(now_us)
board_up
radios_load 2
board_radios 1
isp_phy=$("$vboard" radios "$board" 1 isp) || fail "no radio for the provider"
show_on_failure "$bdir/requests.log" "$bdir/stubs.log" "$bdir/isp-hostapd.log" "$bdir/isp-wifi.log"
isp_radio() { echo "--- the provider's radio"; "$vboard" wifi "$board" isp 2>&1 | sed 's/^/  /'; }
on_failure isp_radio

# The provider's access point: WPA2-PSK on channel 11, 192.0.2.1/24 with leases from .100.
pass='provider key 1234'
ap_if=$(isp sh -c 'ls "/sys/class/ieee80211/$1/device/net"' sh "$isp_phy")
[ -n "$ap_if" ] || fail "the provider's radio $isp_phy has no interface"
cat >"$bdir/isp-hostapd.conf" <<EOF
interface=$ap_if
driver=nl80211
ctrl_interface=/var/run/hostapd
ssid=provider-air
country_code=US
hw_mode=g
channel=11
wpa=2
wpa_key_mgmt=WPA-PSK
rsn_pairwise=CCMP
wpa_passphrase=$pass
EOF
isp hostapd -B -P "$bdir/isp-hostapd.pid" -f "$bdir/isp-hostapd.log" "$bdir/isp-hostapd.conf" >/dev/null ||
  fail "the provider's hostapd did not start"
isp ip addr add 192.0.2.1/24 dev "$ap_if" || fail "no address for the provider's access point"
isp dnsmasq --conf-file=/dev/null --no-resolv --no-hosts --no-ping --interface="$ap_if" \
  --bind-interfaces --dhcp-range=192.0.2.100,192.0.2.150,255.255.255.0,1h \
  --dhcp-option=option:router,192.0.2.1 --dhcp-option=option:dns-server,192.0.2.1 \
  --address=/internet.example/203.0.113.10 --dhcp-leasefile="$bdir/isp-wifi.leases" \
  --pid-file="$bdir/isp-wifi.pid" --log-dhcp --log-facility="$bdir/isp-wifi.log" ||
  fail "the provider's DHCP server for its access point did not start"

router_set lan_ipaddr=192.168.1.1 lan_netmask=255.255.255.0 lan_proto=dhcp \
  dhcp_start=192.168.1.100 dhcp_num=50 dhcp_lease=60 dnsmasq_enable=1 dnsmasq_options=no-ping \
  router_name=air lan_domain=lan wan_proto=dhcp \
  wlan0_mode=sta wlan0_net_mode=mixed wlan0_ssid=provider-air wlan0_akm=psk2 wlan0_crypto=aes \
  wlan0_wpa_psk="$pass"
request lan start
request dnsmasq start
request wan_boot start

router_wait 40 'iw dev wlan0 link 2>/dev/null | grep -q "SSID: provider-air"' ||
  fail "the router's wlan0 did not join the provider's access point"
echo "joined the provider's access point $((($(now_us) - t0) / 1000)) ms after the board's start"
wan_is 1 40 || fail "the WAN did not come up over Wi-Fi"
router_state
[[ ${key[wan_ipaddr]} =~ ^192\.0\.2\.1[0-4][0-9]$ ]] ||
  fail "the WAN address is '${key[wan_ipaddr]}', not one the provider's access point leases"
keys_are wanup 1 wan_gateway 192.0.2.1 wan_get_dns 192.0.2.1 ||
  fail "the WAN state does not follow the lease over Wi-Fi"
face=$(router service get_wanface main 2>&1) || true
[ "$face" = wlan0 ] || fail "the WAN face is '$face', not the station interface wlan0"
[[ ${key[@route]} =~ ^default\ via\ 192\.0\.2\.1\ dev\ wlan0[^\;]*\;$ ]] ||
  fail "the default routes are '${key[@route]}', not one through the provider's access point"
echo "WAN up over Wi-Fi: ${key[wan_ipaddr]}"
mac=$(router cat /sys/class/net/wlan0/address)
file_has "$bdir/isp-wifi.leases" "$mac ${key[wan_ipaddr]}" ||
  fail "the provider did not lease ${key[wan_ipaddr]} to the router's wlan0 ($mac)"
[ "$(router timeout 15 wget -4 -q -T 5 -t 2 -O - http://internet.example/)" = "internet host of the virtual board" ] ||
  fail "the router does not reach the internet host by name over Wi-Fi"

# A LAN client behind the router: its lease from the router, the internet through NAT over the air.
VBOARD_DHCP_LOG=$bdir/lan1-dhcp.log "$vboard" client "$board" 1 udhcpc -n -q -f -i eth0 -t 5 -T 1 \
  -s "$bdir/lib/udhcpc.script" >/dev/null 2>&1 || fail "the LAN client got no lease from the router"
show_on_failure "$bdir/lan1-dhcp.log"
[ "$("$vboard" client "$board" 1 timeout 15 wget -q -T 5 -t 2 -O - http://203.0.113.10/)" = "internet host of the virtual board" ] ||
  fail "the LAN client does not reach the internet host through the router's Wi-Fi WAN"
wifi_report
echo "wifi_router_sta: wlan0 in client mode joined the provider's WPA2 network, the WAN leased over Wi-Fi, the LAN online through it"
