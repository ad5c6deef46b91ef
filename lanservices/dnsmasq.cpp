// The DNS and DHCP server: the dnsmasq rows (start, stop, restart), restart_dns and
// dns_clear_resolv. The configuration itself is written by dnsmasq_conf.cpp.
#include <string>

#include "core/conf.h"
#include "core/nvram.h"
#include "core/process.h"
#include "core/services.h"
#include "core/utils.h"
#include "lanservices/internal.h"
#include "platform/world/world.h"
#include "system/timezone.h"
#include "wan/wan.h"

namespace {

// The flash keeps the leases across reboots when it is mounted, the owner asks for it, and the
// lease file can be opened for appending there.
bool jffs_leases_usable() {
  return nvram_matchi("jffs_mounted", 1) && nvram_matchi("dhcpd_usejffs", 1) &&
         world::get().append_file("/jffs/dnsmasq.leases", "") == 0;
}

}  // namespace

void start_dnsmasq() {
  // A LAN that hands out addresses needs the server; switching it on is kept.
  if (nvram_match("lan_proto", "dhcp") && nvram_matchi("dnsmasq_enable", 0)) {
    nvram_seti("dnsmasq_enable", 1);
    nvram_async_commit();
  }
  if (!nvram_matchi("dnsmasq_enable", 1)) {
    stop_dnsmasq();
    return;
  }
  bool leases_changed = nvram_state_change("static_leases") != 0;
  update_timezone();
  bool jffs = jffs_leases_usable();
  if (lanservices::write_dnsmasq_conf(leases_changed, jffs) != 0) return;
  dns_to_resolv();
  world::World& w = world::get();
  if (w.exists("/etc/lease_update.sh")) w.chmod("/etc/lease_update.sh", 0700);
  std::string conf = getdefaultconfig("dnsmasq", "dnsmasq.conf");
  log_eval_va("dnsmasq", "-u", "root", "-g", "root", "-C", conf.c_str());
}

void stop_dnsmasq() {
  if (stop_process("dnsmasq", "daemon") != 0) world::get().remove("/tmp/resolv.dnsmasq");
}

void restart_dnsmasq() {
  stop_dnsmasq();
  start_dnsmasq();
}

int restart_dns_main(int, char**) {
  restart_dnsmasq();
  return 0;
}

void start_dns_clear_resolv() {
  stop_process("dnsmasq", "daemon");
  conf_file resolv("dns_clear_resolv");
  resolv.text(" ");
  resolv.write("/tmp/resolv.conf");
}

void stop_dns_clear_resolv() {}
