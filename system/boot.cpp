// Start-up and shut-down: the boot-failure counter, the settings and banner after early
// initialisation (post_sysinit), and the fixed orders in which the system comes up (init_start)
// and goes down (init_stop).
#include "system/boot.h"

#include <signal.h>

#include <string>

#include "core/conf.h"
#include "core/hooks.h"
#include "core/nvram.h"
#include "core/services.h"
#include "core/settings.h"
#include "core/utils.h"
#include "platform/board/board.h"
#include "platform/world/world.h"
#include "system/defaults.h"
#include "system/internal.h"
#include "system/tuning.h"

namespace {

void copy_lazy_wds() { nvram_set("wl0_lazy_wds", nvram_safe_get("wl_lazy_wds")); }

// The counter is the one thing that tells the next boot this one did not finish: it must be on
// flash before anything else can go wrong.
void store_boot_fails(int n) {
  nvram_seti("boot_last_fail", n);
  nvram_seti("boot_fails", n);
  nvram_commit();
}

void reset_after_boot_failures() {
  km_loginfo("init", "boot failed %d times, do reset and reboot", 5);
  std::string keep[3];
  const char* const lan[] = {"lan_ipaddr", "lan_netmask", "lan_gateway"};
  for (int i = 0; i < 3; ++i) keep[i] = std::string(nvram_safe_get(lan[i])).substr(0, 31);
  int open = nvram_geti("boot_fail_open");
  int keepip = nvram_geti("boot_fail_keepip");
  nvram_clear();
  // The factory settings first: a store without them counts as new at the next boot and would
  // be erased once more, counter and all.
  store_factory_defaults();
  nvram_seti("boot_last_fail", 6);
  nvram_seti("boot_fails", 6);
  if (open == 0) {
    for (int n = 0; n <= 3; ++n) nvram_nset("disabled", "wlan%d_net_mode", n);
    for (int n = 0; n <= 3; ++n) nvram_nset("disabled", "wl%d_net_mode", n);
  }
  if (keepip != 0)
    for (int i = 0; i < 3; ++i) nvram_set(lan[i], keep[i]);
  nvram_commit();
  world::World& w = world::get();
  w.kill(1, SIGTERM);
  w.sleep_ms(20000);
}

}  // namespace

void boot_step(const char* name) {
  airbag_setpostinfo(name);
  world::get().trace({"step", name});
}

// --- Registry rows --------------------------------------------------------------------------

void start_check_bootfails() {
  int n = nvram_geti("boot_fails");
  if (nvram_match("no_bootfails", "1")) return;
  if (n <= 0) {
    km_loginfo("init", "no previous bootfails detected! (all ok)");
    nvram_seti("boot_fails", 1);
    nvram_commit();
  } else if (n <= 3) {
    km_loginfo("init", "boot failed %d times, will reset after 5 attempts", n);
    store_boot_fails(n + 1);
  } else if (n == 4) {
    km_loginfo("init", "boot failed %d times, will reset after 5 attempts", n);
    reset_after_boot_failures();
  } else if (n == 5) {
    reset_after_boot_failures();
  } else {
    km_loginfo("init", "boot still failed after reset. hopeless. do not alter count anymore");
  }
}

void start_reset_bootfails() {
  if (nvram_matchi("boot_fails", 0)) return;
  nvram_seti("boot_fails", 0);
  nvram_async_commit();
}

void start_post_sysinit() {
  int brand = getRouterBrand();
  nvram_set("ntp_done", "0");
  led_control(0, 0);
  for (int led : {8, 9, 1, 6, 11, 12, 13, 4, 3, 7, 16, 17, 18}) led_control(led, 1);
  start_nvram();
  if (brand == board_code::kVlan2OnEt0 || brand == board_code::kVlan2OnEt0Too)
    nvram_set("vlan2hwname", "et0");
  start_restore_defaults();
  set_ip_forward("1");
  apply_network_tuning();
  nvram_default_get("vm.dirty_writeback_centisecs", "1500");
  long long centisecs = kernel_number("init", "vm.dirty_writeback_centisecs");
  if (centisecs >= 0)
    writeprocsys("vm/dirty_writeback_centisecs", std::to_string(centisecs).c_str());
  start_speedchecker_init();
  start_mkfiles();
  start_hostname();
  stop_httpd();

  // The owner's name for the board when there is one (an empty one too); a name that would
  // break the prompt's lines gives way to the board's own rather than leaving the line empty.
  std::string board;
  bool own = nvram_exists("alternate_name");
  if (own) {
    board = setting_line("init", "alternate_name");
    own = !board.empty() || nvram_empty("alternate_name");
  }
  if (!own) board = board_name("init");
  conf_file prompt("init");
  prompt.text(release::kBanner);
  prompt.value(own ? "alternate_name" : "KM_BOARD", "Board: ", board);
  prompt.write("/tmp/loginprompt");
}

void start_init_start() {
  apply_network_tuning();
  copy_lazy_wds();
  boot_step("start_jffs2");
  start_jffs2();
  boot_step("start_syslog");
  start_syslog();
  boot_step("start_ipv6");
  start_ipv6();
  boot_step("start_resetbutton");
  start_resetbutton();
  boot_step("start_setup_vlans");
  start_setup_vlans();
  boot_step("start_bridging");
  start_bridging();
  boot_step("start_ubus");
  start_ubus();
  boot_step("start_lan");
  start_lan();
  boot_step("start_setup_vlans");
  start_setup_vlans();
  boot_step("start_ipvs");
  start_ipvs();
  boot_step("start_bonding");
  start_bonding();
  boot_step("start_mkfiles");
  start_mkfiles();
  boot_step("start_stabridge");
  start_stabridge();
  boot_step("start_vlantagging");
  start_vlantagging();
  boot_step("start_bridgesif");
  start_bridgesif();
  boot_step("start_usteer");
  start_usteer();
  eval_va("startservices");
  nvram_seti("sysup", 1);
  boot_step("start_wan_boot");
  start_wan_boot();
  boot_step("start_ttraff");
  start_ttraff();
  if (nvram_matchi("radiooff_button", 1) && nvram_matchi("radiooff_boot_off", 1)) {
    boot_step("start_radio_off");
    start_radio_off();
    led_control(16, 1);
    led_control(17, 1);
    led_control(18, 1);
  } else {
    boot_step("start_radio_on");
    start_radio_on();
  }
  boot_step("start_radio_timer");
  start_radio_timer();
  boot_step("start_chilli");
  start_chilli();
  boot_step("start_wifidog");
  start_wifidog();
  boot_step("start_httpd");
  start_httpd();
  led_control(1, 1);
  boot_step("stop_resetbutton");
  stop_resetbutton();
  boot_step("start_resetbutton");
  start_resetbutton();
  // The boot got this far: the counter starts again from a clean boot.
  start_reset_bootfails();
  eval_va("startservice_f", "modules_wait");
}

void start_init_stop() {
  killall("udhcpc", SIGKILL);
  eval_va("stopservices");
  struct step {
    const char* name;
    void (*op)();
  };
  static const step kStops[] = {
      {"stop_radio_timer", stop_radio_timer},
      {"stop_ttraff", stop_ttraff},
      {"stop_wan", stop_wan},
      {"stop_stabridge", stop_stabridge},
      {"stop_ipvs", stop_ipvs},
      {"stop_bridging", stop_bridging},
      {"stop_bonding", stop_bonding},
      {"stop_bridgesif", stop_bridgesif},
      {"stop_vlantagging", stop_vlantagging},
      {"stop_usteer", stop_usteer},
      {"stop_ubus", stop_ubus},
      {"stop_lan", stop_lan},
      {"stop_resetbutton", stop_resetbutton},
      {"stop_ipv6", stop_ipv6},
  };
  for (const step& s : kStops) {
    boot_step(s.name);
    s.op();
  }
  boot_step("start_run_rc_shutdown");
  start_run_rc_shutdown();
}

void start_init_restart() { copy_lazy_wds(); }
