// The boot on the virtual board (tools/vboard): the built program boots a fresh router from an
// empty store the way the firmware's init asks for it, boots it again from the flash copy, and
// shuts it down. Everything the boot does lands on the board's own file system, namespaces and
// stubs; the host keeps its clock and its forwarding setting.
#include <gtest/gtest.h>
#include <time.h>

#include <sstream>
#include <string>
#include <vector>

#include "platform/board/build_settings.h"
#include "tests/system/support.h"

namespace {

using namespace systest;

// The order in which the firmware's init asks for the boot, each exit status on its own line.
const char kBoot[] =
    "for s in devinit sysinit check_bootfails post_sysinit init_start; do"
    "  service $s start >>/tmp/boot.log 2>&1; echo \"$s=$?\"; "
    "done; "
    // The commits that run in the background are done before the test looks at the flash.
    "i=0; while pgrep -x service >/dev/null && [ $i -lt 200 ]; do sleep 0.02; i=$((i+1)); done";

class BootBoard : public BoardTest {
 protected:
  BootBoard() : BoardTest("boot") {}
  std::string stubs() { return slurp(state_ + "/stubs.log"); }
};

TEST_F(BootBoard, FreshBoardBootsToFactorySettingsAndBootsAgainFromFlash) {
  std::string host_forward = slurp("/proc/sys/net/ipv4/ip_forward");
  time_t before = time(nullptr);

  Result boot = router(kBoot);
  // The early boot and the counter are built; later subsystems may still be missing in the
  // two sequences, which then end with status 1.
  EXPECT_TRUE(contains(boot.out, "devinit=0\nsysinit=0\ncheck_bootfails=0\n")) << boot.out;

  // The factory settings, on a store that was empty.
  EXPECT_EQ(nvram("router_name"), "kelmor");
  EXPECT_EQ(nvram("lan_ipaddr"), "192.168.1.1");
  EXPECT_EQ(nvram("lan_ifname"), "br0");
  EXPECT_EQ(nvram("wan_proto"), "dhcp");
  EXPECT_EQ(nvram("nvram_ver"), "10");
  EXPECT_EQ(nvram("KM_BOARD"), "Virtual IXP4xx");
  EXPECT_EQ(nvram("http_passwd"), KM_FACTORY_PASSWD_HASH);
  // The boot completed, so the counter is clear again.
  EXPECT_EQ(nvram("boot_fails"), "0");

  std::string passwd = router("cat /tmp/etc/passwd").out;
  EXPECT_EQ(passwd.substr(0, passwd.find('\n')),
            std::string("root:") + KM_FACTORY_PASSWD_HASH + ":0:0:Root User,,,:/tmp/root:/bin/sh");
  EXPECT_EQ(router("uname -n").out, "kelmor\n");
  EXPECT_EQ(router("cat /proc/sys/net/ipv4/ip_forward").out, "1\n");
  EXPECT_EQ(router("cat /tmp/loginprompt").out,
            "KELMOR v3.0-r59429 std\nRelease: 01/31/25\nBoard: Virtual IXP4xx\n");
  // devinit's RAM file system and device nodes, with their modes.
  EXPECT_TRUE(contains(router("cat /proc/mounts").out, "ramfs /tmp ramfs")) << "no ramfs on /tmp";
  EXPECT_EQ(router("stat -c '%A %t,%T' /dev/null /dev/console /tmp").out,
            "crw-rw-rw- 1,3\ncrw------- 5,1\ndrwxrwxrwt 0,0\n");
  std::string calls = stubs();
  for (const char* c : {"ledtool 4 1\n", "hwclock -s -u\n", "startservices\n",
                        "startservice_f modules_wait\n", "insmod ixp400_eth\n"})
    EXPECT_TRUE(contains(calls, c)) << c << " missing from the board's calls:\n" << calls;

  // The board changed nothing of the host's.
  EXPECT_EQ(slurp("/proc/sys/net/ipv4/ip_forward"), host_forward);
  EXPECT_GE(time(nullptr), before);

  // An owner's setting, saved; then the power goes: RAM (and with it /tmp) is gone.
  router("nvram set foo=kept && nvram commit");
  router("umount -n -l /tmp && find /tmp -mindepth 1 -delete");
  ASSERT_EQ(router("nvram get router_name").out, "kelmor\n") << "the store must come from flash";
  boot = router("export SERVICE_TRACE=/tmp/boot2.trace; " + std::string(kBoot));
  EXPECT_TRUE(contains(boot.out, "check_bootfails=0\n")) << boot.out;
  EXPECT_EQ(nvram("foo"), "kept");
  EXPECT_EQ(nvram("lan_ipaddr"), "192.168.1.1");
  EXPECT_EQ(nvram("boot_last_fail"), "");
  EXPECT_EQ(nvram("boot_fails"), "0");
  // The first boot had completed: no failure is counted, nothing is reset.
  std::string trace = router("cat /tmp/boot2.trace").out;
  EXPECT_TRUE(contains(trace, "log info init 'no previous bootfails detected! (all ok)'")) << trace;
  EXPECT_FALSE(contains(trace, "nvram clear")) << trace;
}

TEST_F(BootBoard, ShutdownRunsItsSequenceAndTheShutdownHooks) {
  router(kBoot);
  // A DHCP client to be killed, a kill script and the owner's shut-down script.
  Result setup = router(
      "printf '#!/bin/sh\\necho K10mark >>/tmp/stopped\\n' >/etc/config/K10mark && "
      "chmod 755 /etc/config/K10mark && nvram set rc_shutdown='echo rc_shutdown >>/tmp/stopped' && "
      "cp /bin/sleep /tmp/udhcpc && { /tmp/udhcpc 300 >/dev/null 2>&1 & echo $!; }");
  ASSERT_EQ(setup.status, 0) << setup.out;
  std::string pid = setup.out.substr(0, setup.out.find('\n'));

  router("SERVICE_TRACE=/tmp/stop.trace service init_stop start");
  std::string trace = router("cat /tmp/stop.trace").out;
  std::vector<std::string> got;
  std::istringstream lines(trace);
  for (std::string l; std::getline(lines, l);)
    // The WAN's own client is killed the same way; the test's is the one it knows.
    if (l.rfind("step ", 0) == 0 || l.rfind("exec stopservices", 0) == 0 ||
        l == "kill " + pid + " 9" || l.rfind("exec /etc/config/", 0) == 0 ||
        l.rfind("exec /tmp/.rc_", 0) == 0)
      got.push_back(l);
  EXPECT_EQ(got, (std::vector<std::string>{
                     "kill " + pid + " 9",
                     "exec stopservices",
                     "step stop_radio_timer",
                     "step stop_ttraff",
                     "step stop_wan",
                     "step stop_stabridge",
                     "step stop_ipvs",
                     "step stop_bridging",
                     "step stop_bonding",
                     "step stop_bridgesif",
                     "step stop_vlantagging",
                     "step stop_usteer",
                     "step stop_ubus",
                     "step stop_lan",
                     "step stop_resetbutton",
                     "step stop_ipv6",
                     "step start_run_rc_shutdown",
                     "exec /etc/config/K10mark >/dev/null",
                     "exec /tmp/.rc_shutdown",
                 }))
      << trace;
  EXPECT_EQ(router("cat /tmp/stopped").out, "K10mark\nrc_shutdown\n");
  EXPECT_TRUE(contains(stubs(), "stopservices\n"));
  // The client is gone (the board's init reaps it at once).
  EXPECT_EQ(router("for i in $(seq 100); do [ -e /proc/" + pid +
                   " ] || { echo gone; exit; }; sleep 0.02; done; cat /proc/" + pid + "/stat")
                .out,
            "gone\n");
}

}  // namespace
