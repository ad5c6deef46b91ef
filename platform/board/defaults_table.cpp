// The factory settings of the virtual IXP4xx board: what a new or reset store starts from. One
// row per key, in the order restore_defaults applies them. Each subsystem adds the keys it
// reads; a key it leaves out gets the default its reader gives.
#include "core/utils/tables.h"
#include "platform/board/build_settings.h"
#include "platform/world/world.h"

namespace {

// clang-format off
const nvram_tuple kFactory[] = {
    // The store itself: a fresh store is current, so no migration step runs on it again.
    {"nvram_ver",               "10"},
    {"sv_restore_defaults",     "0"},
    {"router_name",             "kelmor"},
    {"wan_hostname",            ""},
    {"wan_domain",              ""},

    // Administration: the factory credentials keep the remote shells off until they change.
    {"http_username",           KM_FACTORY_USER_HASH},
    {"http_passwd",             KM_FACTORY_PASSWD_HASH},
    {"http_enable",             "1"},
    {"https_enable",            "0"},
    {"http_lanport",            "80"},
    {"remote_management",       "0"},
    {"remote_mgt_https",        "0"},
    {"remote_mgt_ssh",          "0"},
    {"remote_mgt_telnet",       "0"},
    {"http_wanport",            "8080"},
    {"sshd_enable",             "0"},
    {"telnetd_enable",          "0"},

    // LAN: the bridge br0 over the board's first port and its radios.
    {"lan_ifname",              "br0"},
    {"lan_ifnames",             "ixp0 wlan0 wlan1 wlan2 wlan3"},
    {"lan_ipaddr",              "192.168.1.1"},
    {"lan_netmask",             "255.255.255.0"},
    {"lan_gateway",             "0.0.0.0"},
    {"lan_proto",               "dhcp"},
    {"lan_domain",              ""},
    {"lan_hwaddr",              ""},
    {"lan_stp",                 "0"},
    {"port_swap",               "0"},
    {"def_whwaddr",             ""},
    {"net.ipv4.neigh.default.gc_interval", "120"},

    // Extra bridges, bridge ports, bonds and tagged VLANs: none. The board has no switch, so
    // its port VLANs are off (the layout is the one migration leaves).
    {"bridges",                 ""},
    {"bridgesif",               ""},
    {"bondings",                ""},
    {"bonding_type",            "balance-rr"},
    {"bonding_number",          "1"},
    {"bonding_policy",          "layer2+3"},
    {"vlan_tags",               ""},
    {"vlans",                   "0"},
    {"portvlan_count",          "16"},
    {"portvlanlist",            "0 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15"},
    {"wan_vdsl",                "0"},

    // DHCP server on the LAN: 50 addresses from .100, leases of a day.
    {"dnsmasq_enable",          "1"},
    {"dhcpfwd_enable",          "0"},
    {"dhcp_start",              "192.168.1.100"},
    {"dhcp_num",                "50"},
    {"dhcp_lease",              "1440"},

    // WAN: a DHCP client on the second port.
    {"wan_proto",               "dhcp"},
    {"wan_ifname",              "ixp1"},
    {"wan_ifname2",             "ixp1"},
    {"wan_default",             "ixp1"},
    {"wan_ifnames",             "ixp1"},
    {"wan_dns",                 ""},
    {"wan_mtu",                 "1500"},
    {"mtu_enable",              "0"},
    {"mac_clone_enable",        "0"},

    // Firewall on; nothing of the router answers on the WAN side.
    {"filter",                  "on"},
    {"block_wan",               "1"},
    {"block_ident",             "1"},
    {"block_snmp",              "1"},
    {"block_multicast",         "1"},
    {"block_loopback",          "0"},

    // Queueing discipline and the boot-failure counter's options.
    {"svqos_aqd",               "sfq"},
    {"boot_fail_open",          "0"},
    {"boot_fail_keepip",        "0"},
    {"no_bootfails",            "0"},

    // Radios: an access point with WPA2 on each, and no key: nothing is served until the
    // owner sets one.
    {"wlan0_mode",              "ap"},
    {"wlan0_net_mode",          "mixed"},
    {"wlan0_ssid",              "kelmor"},
    {"wlan0_channel",           "0"},
    {"wlan0_akm",               "psk2"},
    {"wlan0_wpa_psk",           ""},
    {"wlan0_vifs",              ""},
    {"wl0_ifname",              "wlan0"},
    {"wl0_mode",                "ap"},
    {"wl0_net_mode",            "mixed"},
    {"wl0_ssid",                "kelmor"},
    {"wl0_lazy_wds",            "0"},
    {"wl_lazy_wds",             "0"},
    {"wl1_ifname",              "wlan1"},
    {"wl1_mode",                "ap"},
    {"wl1_net_mode",            "mixed"},
    {"wl1_ssid",                "kelmor"},
    {"wl2_ifname",              "wlan2"},
    {"wl2_mode",                "ap"},
    {"wl2_net_mode",            "mixed"},
    {"wl2_ssid",                "kelmor"},
};
// clang-format on

constexpr size_t kFactoryRows = sizeof kFactory / sizeof kFactory[0];

}  // namespace

// The table with the board's own name in front; a reset must not lose which board this is.
nvram_tuple* load_defaults() {
  nvram_tuple* t = new nvram_tuple[kFactoryRows + 2];
  t[0] = {"KM_BOARD", world::get().board().name};
  for (size_t i = 0; i < kFactoryRows; ++i) t[i + 1] = kFactory[i];
  t[kFactoryRows + 1] = {nullptr, nullptr};
  return t;
}

void free_defaults(nvram_tuple* table) { delete[] table; }
