// Band steering's configuration and start, the mesh parameters, the security LEDs and the
// client bridge's relay.
#include <filesystem>

#include "core/nvram.h"
#include "core/services.h"
#include "tests/unit/fixture.h"
#include "tests/unit/wireless/radio_fixture.h"

namespace {

class Steering : public WorldTest {
 protected:
  // The board's radios.
  void radios(int n) {
    for (int i = 0; i < n; ++i) {
      wifi_test::fake_radio r;
      r.phy = i;
      wifi_test::add_radio(*w, r);
    }
  }
  static void set(std::initializer_list<std::pair<const char*, const char*>> kv) {
    for (const auto& [k, v] : kv) nvram_set(k, v);
  }
  // An interface that takes part in band steering.
  static void steered(const std::string& ifname, const char* ssid) {
    for (const char* k : {"_80211k", "_80211v", "_usteer"}) nvram_set((ifname + k).c_str(), "1");
    nvram_set((ifname + "_ssid").c_str(), ssid);
  }
  // The commands run, as lines of words.
  lines commands() const {
    lines out;
    for (const auto& c : w->commands) {
      if (c.size() >= 2 && c[0] == "iw" && (c[1] == "list" || c[1] == "phy")) continue;
      std::string l;
      for (const std::string& word : c) l += (l.empty() ? "" : " ") + word;
      out.push_back(l);
    }
    return out;
  }
  std::string led(int n) {
    return file("/sys/class/leds/generic_" + std::to_string(n) + "/brightness");
  }
};

TEST_F(Steering, OneNetworkNameOnceAndTheConfigurationHandedToTheDaemon) {
  radios(2);
  // A name that would end the string and the list if it were not escaped, and whose escaped text
  // holds the quoted name of the next one: both are steered, the second name once.
  steered("wlan0", "g\\\t\",\"home");
  steered("wlan1", "home");
  set({{"wlan0_vifs", "wlan0.1 wlan0.2"}, {"usteer_debug", "1"}});
  steered("wlan0.1", "home");
  steered("wlan0.2", "off");
  set({{"wlan0.2_mode", "disabled"}});
  // Negative thresholds are signal levels; ipv6 needs IPv6 on; a word is no number.
  set({{"usteer_min_snr", "-75"},
       {"usteer_prefer_5ghz", "1"},
       {"usteer_local_mode", "2"},
       {"usteer_ipv6", "1"},
       {"usteer_max_retry_band", "x"}});
  start_usteer();

  std::string config = file("/tmp/usteer.json");
  EXPECT_EQ(commands(),
            (lines{"ubus -t 10 wait_for hostapd.wlan0", "ubus -t 10 wait_for hostapd.wlan0.1",
                   "ubus -t 10 wait_for hostapd.wlan1", "usteerd -i br0 -s -v 1",
                   "ubus -t 10 wait_for usteer", "ubus call usteer set_config " + config}));
  // The daemon stays in the foreground: it is started in the background.
  EXPECT_GE(trace_index("spawn usteerd -i br0 -s -v 1"), 0);
  expect_golden("wireless/usteer", config);
  EXPECT_NE(config.find(R"("ssid_list": ["g\\\t\",\"home","home"])"), std::string::npos) << config;
  EXPECT_TRUE(logged("usteer_max_retry_band holds no number"));
  if (have("/usr/bin/python3")) {
    checked c = check_file(config, "usteer.json",
                           "python3 -c 'import json,sys; json.load(open(sys.argv[1]))' FILE");
    EXPECT_EQ(c.status, 0) << c.out;
  }
}

TEST_F(Steering, NetworksWithoutNeighbourReportsAndTransitionsAreNotSteered) {
  radios(2);
  steered("wlan0", "home");
  steered("wlan0.1", "guest");
  set({{"wlan0_vifs", "wlan0.1"}, {"wlan0_80211v", "0"}});
  steered("wlan1", "other");
  set({{"wlan1_net_mode", "disabled"}});
  start_usteer();
  EXPECT_TRUE(commands().empty());
  EXPECT_FALSE(std::filesystem::exists(root + "/tmp/usteer.json"));
}

// Where the mesh is not joined yet at a sleep, says so: until the sleep that makes the count.
struct join_script {
  int sleeps = 0, joined_at = 0;
};
void mesh_joins(world::RecordingWorld& rw, void* ctx) {
  auto* j = static_cast<join_script*>(ctx);
  if (++j->sleeps == j->joined_at) rw.on_command({"iw", "dev", "wlan0.1", "set", "mesh_param"}, 0);
}

TEST_F(Steering, MeshParametersOfEveryMeshInterfaceOnceItHasJoined) {
  radios(2);
  set({{"wlan0_mode", "mesh"},
       {"wlan0_vifs", "wlan0.1 wlan0.2"},
       {"wlan0.1_mode", "mesh"},
       {"wlan0.2_mode", "ap"},
       {"wlan1_mode", "mesh"}});
  set({{"wlan0_mesh_rssi_threshold", "-70"},
       {"wlan0_mesh_ttl", "300"},
       {"wlan0_mesh_fwding", "0"},
       {"wlan0.1_mesh_power_mode", "deep"},
       {"wlan0.1_mesh_ttl", "-1"}});
  // wlan0 is in its mesh at once, wlan0.1 two seconds after its radio's wait, wlan1 never.
  w->on_command({"iw", "dev", "wlan0.1", "set"}, 67,
                "command failed: Link has been severed (-67)\n");
  w->on_command({"iw", "dev", "wlan1", "set"}, 67, "command failed: Link has been severed (-67)\n");
  join_script j;
  j.joined_at = 3;  // the radio's wait, then two of a second
  w->on_sleep = mesh_joins;
  w->on_sleep_ctx = &j;
  EXPECT_EQ(run_program({"mesh_params"}).status, 0);
  w->on_sleep = nullptr;

  const char* defaults[][2] = {{"mesh_fwding", "1"},
                               {"mesh_retry_timeout", "100"},
                               {"mesh_confirm_timeout", "100"},
                               {"mesh_holding_timeout", "100"},
                               {"mesh_max_peer_links", "3"},
                               {"mesh_max_retries", "3"},
                               {"mesh_ttl", "5"},
                               {"mesh_element_ttl", "3"},
                               {"mesh_auto_open_plinks", "1"},
                               {"mesh_hwmp_max_preq_retries", "2"},
                               {"mesh_path_refresh_time", "1000"},
                               {"mesh_min_discovery_timeout", "100"},
                               {"mesh_hwmp_active_path_timeout", "5000"},
                               {"mesh_hwmp_preq_min_interval", "10"},
                               {"mesh_hwmp_net_diameter_traversal_time", "50"},
                               {"mesh_hwmp_rootmode", "0"},
                               {"mesh_hwmp_rann_interval", "5000"},
                               {"mesh_gate_announcements", "0"},
                               {"mesh_sync_offset_max_neighor", "10"},
                               {"mesh_rssi_threshold", "-80"},
                               {"mesh_hwmp_active_path_to_root_timeout", "6000"},
                               {"mesh_hwmp_confirmation_interval", "5000"},
                               {"mesh_power_mode", "active"},
                               {"mesh_awake_window", "10"},
                               {"mesh_plink_timeout", "0"},
                               {"mesh_nolearn", "0"},
                               {"mesh_connected_to_gate", "0"},
                               {"mesh_connected_to_as", "0"}};
  lines want;
  for (const char* ifname : {"wlan0", "wlan0.1"}) {
    // The first parameter is tried until the interface takes it.
    if (std::string(ifname) == "wlan0.1")
      for (int i = 0; i < 2; ++i) want.push_back("iw dev wlan0.1 set mesh_param mesh_fwding 1");
    for (const auto& p : defaults) {
      std::string v = p[1];
      std::string name = p[0];
      if (std::string(ifname) == "wlan0" && name == "mesh_rssi_threshold") v = "-70";
      if (std::string(ifname) == "wlan0" && name == "mesh_fwding") v = "0";
      if (std::string(ifname) == "wlan0.1" && name == "mesh_power_mode") v = "deep";
      want.push_back(std::string("iw dev ") + ifname + " set mesh_param " + name + " " + v);
    }
  }
  // wlan1 is tried for 30 seconds, then left as it is.
  for (int i = 0; i < 31; ++i) want.push_back("iw dev wlan1 set mesh_param mesh_fwding 1");
  EXPECT_EQ(commands(), want);
  EXPECT_TRUE(logged("wlan0_mesh_ttl holds no number from 1 to 255"));
  EXPECT_TRUE(logged("wlan0.1_mesh_ttl holds no number from 1 to 255"));
  EXPECT_TRUE(logged("wlan1 has not joined its mesh: its mesh parameters are not set"));
  // Each radio that is on waits for its supplicant first.
  EXPECT_EQ(w->trace_of("sleep 3000").size(), 2u);
  EXPECT_EQ(w->trace_of("sleep 1000").size(), 2u + 30u);
}

TEST_F(Steering, SecurityLedsLitForSecuredNetworks) {
  radios(3);
  // Radio 0: a secured access point. Radio 1: an open client, one open vif, one switched-off vif
  // with a key, one WEP vif. Radio 2 has no LED.
  set({{"wlan0_akm", "psk2"},
       {"wlan1_mode", "sta"},
       {"wlan1_akm", "psk2"},
       {"wlan1_vifs", "wlan1.1 wlan1.2"},
       {"wlan1.1_akm", "disabled"},
       {"wlan1.2_mode", "disabled"},
       {"wlan1.2_akm", "psk3"},
       {"wlan2_akm", "psk2"}});
  start_ses_led_control();
  EXPECT_EQ(led(17), "0");
  EXPECT_EQ(led(18), "1");
  set({{"wlan1_vifs", "wlan1.1 wlan1.2 wlan1.3"},
       {"wlan1.3_akm", "wep"},
       {"wlan0_net_mode", "disabled"}});
  start_ses_led_control();
  EXPECT_EQ(led(17), "1");
  EXPECT_EQ(led(18), "0");
}

TEST_F(Steering, RelayOfTheClientBridge) {
  radios(1);
  set({{"wlan0_mode", "wet"}, {"lan_ipaddr", "192.168.1.1"}});
  start_stabridge();
  set({{"wlan0_relayd_gw_auto", "0"}, {"wlan0_relayd_gw_ipaddr", "192.168.1.254"}});
  start_stabridge();
  // Debugging goes through a pipe to the log: a shell line, every value a quoted word.
  set({{"wlan0_relayd_debug", "1"}, {"bridgesif", "br1>wlan0"}});
  start_stabridge();
  EXPECT_EQ(w->trace_of("spawn relayd"),
            (lines{"spawn relayd -I br0 -I wlan0 -L 192.168.1.1 -D -B",
                   "spawn relayd -I br0 -I wlan0 -G 192.168.1.254 -L 192.168.1.1 -D -B"}));
  EXPECT_EQ(
      w->commands.back(),
      (std::vector<std::string>{"/bin/sh", "-c",
                                "relayd -I 'br1' -I 'wlan0' -G '192.168.1.254' -L '192.168.1.1' "
                                "-D -B -dd 2>&1 |/usr/bin/logger &"}));

  // A gateway or an own address that is none starts nothing.
  w->commands.clear();
  set({{"wlan0_relayd_gw_ipaddr", "1.2.3.4;reboot"}});
  start_stabridge();
  set({{"wlan0_relayd_gw_auto", "1"}, {"lan_ipaddr", ""}});
  start_stabridge();
  EXPECT_TRUE(commands().empty());
  EXPECT_TRUE(logged("relayd not started: wlan0_relayd_gw_ipaddr has no gateway address"));
  EXPECT_TRUE(logged("relayd not started: lan_ipaddr has no IPv4 address"));
  // No client bridge, no relay.
  set({{"wlan0_mode", "sta"}, {"lan_ipaddr", "192.168.1.1"}});
  start_stabridge();
  EXPECT_TRUE(commands().empty());
}

TEST_F(Steering, WlandIsStoppedBeforeItStartsAgain) {
  int old = w->add_process("wland");
  run_program({"service", "wland", "start"});
  EXPECT_FALSE(w->find_process(old)->alive);
  EXPECT_GE(trace_index("spawn wland"), 0);
  EXPECT_LT(trace_index("kill "), trace_index("spawn wland"));
}

}  // namespace
