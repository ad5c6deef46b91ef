// Early initialisation against the recording world: driver detection, devinit's file systems,
// nodes and directories, sysinit's board branches and MAC addresses.
#include "system/devinit.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "core/services.h"
#include "core/utils.h"
#include "tests/unit/fixture.h"

namespace {

// Commands are recorded as lists of words. runs() finds those that begin with some words, ran()
// one exact command; "modprobe tg3" therefore does not match "modprobe -r tg3" in ran(), whereas
// runs() with "modprobe" alone also returns the unloads.
class Devinit : public WorldTest {
 protected:
  // The commands that begin with these words.
  std::vector<std::vector<std::string>> runs(const std::vector<std::string>& prefix) {
    std::vector<std::vector<std::string>> out;
    for (const auto& c : w->commands)
      if (c.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), c.begin()))
        out.push_back(c);
    return out;
  }
  bool ran(const std::vector<std::string>& words) {
    return std::find(w->commands.begin(), w->commands.end(), words) != w->commands.end();
  }
  std::string mac_of(const char* ifname) {
    // Room for 17 characters, as in "00:11:22:33:44:55", and the closing null. An address that
    // cannot be read gives an empty string.
    char m[18];
    return get_hwaddr(ifname, m) == 0 ? m : "";
  }
};

// One device per line, columns parted by tabs. The test below changes the last two columns without
// causing a new probe.
const char kPci[] =
    "0000\t80861237\t0\t00000000\n"
    "0008\t10ec8139\tb\t0000c001\n";

TEST_F(Devinit, PciDetectionKeepsOnlyDriversThatAddEthernetPorts) {
  put("/proc/bus/pci/devices", kPci);
  // Scripts the world: running this command makes eth0 appear, and that is how the detection tells
  // that a driver found its hardware. tg3 is made to fail, and the other candidates load without
  // adding a port.
  w->on_command_adds({"modprobe", "8139too"}, {"eth0"});
  w->on_command_adds({"modprobe", "e1000"}, {"eth1"});
  w->on_command({"modprobe", "tg3"}, 1);

  EXPECT_EQ(detect_pci_drivers(), 1);
  EXPECT_STREQ(nvram_safe_get("pcidrivers"), "8139too e1000");
  EXPECT_NE(*nvram_safe_get("pci_detected"), '\0');
  // The record of the device list has a bounded length, however many devices there are.
  EXPECT_LE(strlen(nvram_safe_get("pci_detected")), 40u);
  // runs() with "modprobe" includes the unloads, so these are taken off: 145 candidates were
  // loaded.
  EXPECT_EQ(runs({"modprobe"}).size() - runs({"modprobe", "-r"}).size(), 145u);
  // A failed load and a load that added nothing are both undone; a kept driver stays.
  EXPECT_TRUE(ran({"modprobe", "-r", "tg3"}));
  EXPECT_TRUE(ran({"modprobe", "-r", "vmxnet3"}));
  EXPECT_FALSE(ran({"modprobe", "-r", "8139too"}));
  EXPECT_FALSE(ran({"modprobe", "-r", "e1000"}));
  // 145 loads less the two kept drivers.
  EXPECT_EQ(runs({"modprobe", "-r"}).size(), 143u);

  // The same devices (other columns may change): the record alone is loaded.
  put("/proc/bus/pci/devices",
      "0000\t80861237\t5\t00000000\n"
      "0008\t10ec8139\tc\t0000d001\n");
  w->commands.clear();
  EXPECT_EQ(detect_pci_drivers(), 1);
  // Comparing the complete list shows that nothing is unloaded either.
  EXPECT_EQ(w->commands, (std::vector<std::vector<std::string>>{{"modprobe", "8139too"},
                                                                {"modprobe", "e1000"}}));

  // "0" in the record, as detectdrivers leaves it, probes every candidate again.
  nvram_set("pci_detected", "0");
  w->commands.clear();
  detect_pci_drivers();
  EXPECT_EQ(runs({"modprobe"}).size() - runs({"modprobe", "-r"}).size(), 145u);

  // A device more: probed again.
  put("/proc/bus/pci/devices", std::string(kPci) + "0010\t8086100e\tb\t0000c001\n");
  w->commands.clear();
  detect_pci_drivers();
  EXPECT_EQ(runs({"modprobe"}).size() - runs({"modprobe", "-r"}).size(), 145u);
}

// Differs from the PCI detection in its tools: insmod and rmmod take the place of modprobe.
TEST_F(Devinit, UsbDetectionUsesInsmodAndNoListMeansNoDetection) {
  // No device list at all: nothing is probed and the record stays.
  nvram_set("usbdrivers", "asix");
  // Returns 0 without loading even the recorded driver.
  EXPECT_EQ(detect_usb_drivers(), 0);
  EXPECT_STREQ(nvram_safe_get("usbdrivers"), "asix");
  EXPECT_TRUE(runs({"insmod", "asix"}).empty());

  put("/proc/bus/usb/devices", "T:  Bus=01 Lev=00\nP:  Vendor=0b95 ProdID=772b\n");
  w->on_command_adds({"insmod", "asix"}, {"eth2"});
  w->commands.clear();
  EXPECT_EQ(detect_usb_drivers(), 1);
  EXPECT_STREQ(nvram_safe_get("usbdrivers"), "asix");
  // The bus modules come first, then the candidates; unloading is rmmod.
  ASSERT_GE(w->commands.size(), 7u);
  EXPECT_EQ(w->commands[0], (std::vector<std::string>{"insmod", "usb-common"}));
  EXPECT_EQ(w->commands[6], (std::vector<std::string>{"insmod", "dcd-wdm"}));
  EXPECT_TRUE(ran({"rmmod", "zaurus"}));
  EXPECT_FALSE(ran({"rmmod", "asix"}));
  EXPECT_TRUE(runs({"modprobe"}).empty());
}

TEST_F(Devinit, QueueingDisciplineAndCongestionControl) {
  // The module follows svqos_aqd, with sfq for an unset or unknown name. The default discipline
  // usually follows it too, but bbr forces fq_codel: with "pie" and bbr, sch_pie is loaded and
  // fq_codel becomes the default. Another congestion control such as westwood changes nothing.
  struct row {
    const char* aqd;
    const char* cc;
    const char* module;
    const char* qdisc;
  } rows[] = {
      {nullptr, nullptr, "sch_sfq", "sfq"},
      {"bogus", "westwood", "sch_sfq", "sfq"},
      {"cake", nullptr, "sch_cake", "cake"},
      {"fq_codel_fast", nullptr, "sch_fq_codel_fast", "fq_codel_fast"},
      {"pie", "bbr", "sch_pie", "fq_codel"},
      {nullptr, "bbr", "sch_sfq", "fq_codel"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(std::string(r.aqd ? r.aqd : "-") + "/" + (r.cc ? r.cc : "-"));
    nvram_clear();
    if (r.aqd) nvram_set("svqos_aqd", r.aqd);
    if (r.cc) nvram_set("tcp_congestion_control", r.cc);
    w->commands.clear();
    start_devinit();
    EXPECT_TRUE(ran({"insmod", r.module}));
    EXPECT_EQ(file("/proc/sys/net/core/default_qdisc"), r.qdisc);
  }
}

TEST_F(Devinit, CrashDumpPartition) {
  // A partition named "oops" wins; otherwise only a partition number from the settings.
  w->board_.mtd.push_back("oops");
  nvram_set("mtdoops", "1");
  nvram_set("mtdoops_dev", "2");
  start_devinit();
  EXPECT_TRUE(ran({"insmod", "mtdoops", "mtddev=7"}));

  // Without the named partition the number from the settings counts.
  w->board_.mtd.pop_back();
  w->commands.clear();
  start_devinit();
  EXPECT_TRUE(ran({"insmod", "mtdoops", "mtddev=2"}));

  // The value goes into a module parameter, so text behind the number would become a second
  // parameter. It is refused as a whole, and the module is not loaded.
  nvram_set("mtdoops_dev", "2 oops_buf_size=1");
  w->commands.clear();
  start_devinit();
  EXPECT_TRUE(runs({"insmod", "mtdoops"}).empty());
}

TEST_F(Devinit, FileSystemsNodesAndDirectories) {
  std::filesystem::create_directories(root + "/etc/nvram");
  // Stands for a lock left behind by an earlier run; devinit has to remove it.
  put("/etc/nvram/.lock", "");
  start_devinit();
  EXPECT_FALSE(w->exists("/etc/nvram/.lock"));
  // The order matters: a mount covers what lies below it, so /sys comes before /sys/kernel/debug,
  // /dev before /dev/pts and /proc before /proc/bus/usb.
  EXPECT_EQ(w->mounts,
            (std::vector<std::string>{"proc proc /proc", "sysfs sysfs /sys",
                                      "debugfs debugfs /sys/kernel/debug", "ramfs ramfs /tmp",
                                      "tmpfs none /dev", "devpts devpts /dev/pts",
                                      "usbfs usbfs /proc/bus/usb"}));
  EXPECT_EQ(w->trace_of("mount tmpfs"),
            (std::vector<std::string>{"mount tmpfs none /dev 0 size=512K"}));
  // The empty line clears the path of the kernel's hotplug helper, so the kernel starts no program
  // for each event.
  EXPECT_EQ(file("/proc/sys/kernel/hotplug"), "\n");
  EXPECT_EQ(w->trace_of("mknod"),
            (std::vector<std::string>{"mknod /dev/console c 5 1 0600", "mknod /dev/null c 1 3 0666",
                                      "mknod /dev/nvram c 229 0 0644",
                                      "mknod /dev/watchdog c 10 130 0644"}));
  // The modes hold whatever the umask: the recording world leaves no node, so the chmod is
  // what shows it.
  for (const char* l : {"chmod 0666 /dev/null", "chmod 0600 /dev/console"})
    EXPECT_EQ(w->trace_of(l).size(), 1u) << l;
  // The leading 1 is the sticky bit: everyone may create files here, but not delete those of
  // others. /tmp/www and /tmp/nvram below are closed to all but their owner.
  EXPECT_EQ(mode_of("/tmp"), 01777u);
  EXPECT_EQ(mode_of("/var/tmp"), 01777u);
  EXPECT_EQ(mode_of("/tmp/www"), 0700u);
  EXPECT_EQ(mode_of("/tmp/nvram"), 0700u);
  for (const char* d : {"/tmp/var", "/tmp/services", "/tmp/eap_identities", "/var/lock",
                        "/var/lock/subsys", "/var/log", "/var/run"})
    EXPECT_EQ(mode_of(d), 0755u) << d;
  EXPECT_EQ(w->trace_of("console"),
            (std::vector<std::string>{"console 'starting hotplug'", "console 'start MSTP Daemon'",
                                      "console done"}));
  EXPECT_TRUE(ran({"/bin/sh", "-c", "/etc/hotplug2.startup"}));
  EXPECT_TRUE(ran({"/sbin/mstpd"}));
}

TEST_F(Devinit, ASecondRunHidesNothing) {
  // What a running router has mounted: devinit again must not cover its /tmp or /dev. A
  // devtmpfs on /dev is not the tmpfs devinit wants, so that one is mounted over.
  put("/proc/mounts",
      "proc /proc proc rw 0 0\nsysfs /sys sysfs rw 0 0\nramfs /tmp ramfs rw 0 0\n"
      "devtmpfs /dev devtmpfs rw 0 0\ndevpts /dev/pts devpts rw 0 0\n");
  start_devinit();
  // Three mounts remain: debugfs and usbfs are not in the table, and /dev holds the wrong type. A
  // second ramfs on /tmp would hide the files of the running system.
  EXPECT_EQ(w->mounts, (std::vector<std::string>{"debugfs debugfs /sys/kernel/debug",
                                                 "tmpfs none /dev", "usbfs usbfs /proc/bus/usb"}));
}

// A RedBoot partition of the Compex WP188 size with the marker word and two MACs behind it.
std::string redboot(bool marker) {
  // Filled with 0xff, the state of erased flash.
  std::string flash(0x20000, '\xff');
  const unsigned char word[] = {0x20, 0x02, 0x11, 0x03};
  const unsigned char macs[] = {0x00, 0x80, 0x48, 0xaa, 0xbb, 0x01, 0,
                                0,    0x00, 0x80, 0x48, 0xaa, 0xbb, 0x02};
  if (marker) flash.replace(0x1F800, 4, reinterpret_cast<const char*>(word), 4);
  // The addresses are written with or without the marker, so the marker alone decides whether they
  // are used. The second starts 8 bytes after the first, at 0x1F818. The explicit length is needed
  // because the data contains zero bytes.
  flash.replace(0x1F810, sizeof macs, reinterpret_cast<const char*>(macs), sizeof macs);
  return flash;
}

TEST_F(Devinit, MacAddressesFromEepromAndRedBoot) {
  const char eeprom[] = "/sys/devices/platform/IXP4XX-I2C.0/i2c-0/0-0051/eeprom";
  // The length of 16 is given because the first byte is zero; without it the string would be
  // empty.
  const std::string rom("\x00\x11\x22\x33\x44\xa0\x00\x11\x22\x33\x44\xa1\0\0\0\0", 16);
  // The EEPROM supplies the addresses unless the flash carries the marker, in which case those in
  // RedBoot win. With neither source the ports keep their own addresses and et0macaddr stays
  // empty.
  struct row {
    const char* name;
    bool eeprom, flash, marker;
    const char *et0, *ixp0, *ixp1;
  } rows[] = {
      {"eeprom only", true, false, false, "00:11:22:33:44:A0", "00:11:22:33:44:A0",
       "00:11:22:33:44:A1"},
      {"other RedBoot word", true, true, false, "00:11:22:33:44:A0", "00:11:22:33:44:A0",
       "00:11:22:33:44:A1"},
      {"Compex WP188", true, true, true, "00:80:48:AA:BB:01", "00:80:48:AA:BB:01",
       "00:80:48:AA:BB:02"},
      {"nothing", false, false, false, "", "00:11:22:33:44:50", "00:11:22:33:44:51"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    nvram_clear();
    // Files of an earlier row would otherwise serve as a source for the next one.
    std::filesystem::remove_all(root + "/sys/devices");
    std::filesystem::remove_all(root + "/dev");
    // Puts the ports' own addresses back, since the row before may have changed them.
    w->add_iface("ixp0", "00:11:22:33:44:50");
    w->add_iface("ixp1", "00:11:22:33:44:51");
    if (r.eeprom) put(eeprom, rom);
    if (r.flash) put("/dev/mtdblock/0", redboot(r.marker));
    w->lines.clear();
    start_sysinit();
    EXPECT_STREQ(nvram_safe_get("et0macaddr"), r.et0);
    EXPECT_STREQ(nvram_safe_get("et0macaddr_safe"), r.et0);
    EXPECT_EQ(mac_of("ixp0"), r.ixp0);
    EXPECT_EQ(mac_of("ixp1"), r.ixp1);
    EXPECT_EQ(w->trace_of("console 'Compex WP188 detected'").size(), r.marker ? 1u : 0u);
    if (r.marker) {
      EXPECT_EQ(w->trace_of("console 'configure IXP1 to 00:80:48:AA:BB:02'").size(), 1u);
    }
  }
}

TEST_F(Devinit, SysinitOrderOnThePlainBoard) {
  // The position in this list is the number of the block device: "config" is at index 4, which is
  // why /dev/mtdblock/4 is unpacked below.
  w->board_.mtd = {"RedBoot", "linux", "rootfs", "nvram", "config"};
  start_sysinit();
  EXPECT_EQ(
      w->trace_of("console"),
      (std::vector<std::string>{
          "console 'set console loglevel'", "console 'try modules for ethernet adapters'",
          "console 'load IXP helper'", "console 'load IXP Core Driver'",
          "console 'load IXP Ethernet Driver'", "console 'initialize Ethernet'",
          "console 'Load OCF Drivers'", "console 'Load Sensor Driver'",
          "console 'Read MAC Addresses from EEPROM'",
          "console 'Detect additional Device capabilities'", "console 'Load Hardware Watchdog'",
          "console 'blink led'", "console 'Enable Watchdog'"}));
  EXPECT_STREQ(nvram_safe_get("intel_eth"), "0");
  EXPECT_STREQ(nvram_safe_get("wl0_ifname"), "wlan0");
  EXPECT_STREQ(nvram_safe_get("use_crypto"), "0");
  EXPECT_STREQ(nvram_safe_get("KM_BOARD"), w->board_.name);
  EXPECT_TRUE(ran({"ledtool", "4", "1"}));
  EXPECT_TRUE(ran({"/bin/tar", "-xzf", "/dev/mtdblock/4", "-C", "/"}));
  // No settings file of the older format exists here, so there is nothing to convert; the next
  // test covers the other case.
  EXPECT_TRUE(runs({"/usr/sbin/convertnvram"}).empty());
  // The clock goes to the epoch before the hardware clock is read.
  int clock = trace_index("clock 0");
  // -1 for a missing line would pass the comparison below.
  ASSERT_GE(clock, 0);
  EXPECT_LT(clock, trace_index("exec hwclock -s -u"));
  // Each radio drives one LED, four numbers higher: phy0tpt goes to generic_4 and phy3tpt to
  // generic_7.
  for (int i = 0; i < 4; ++i)
    EXPECT_EQ(
        file("/sys/devices/platform/leds-gpio/leds/generic_" + std::to_string(i + 4) + "/trigger"),
        "phy" + std::to_string(i) + "tpt");
}

TEST_F(Devinit, SysinitGatewaysBoardAndOldSettings) {
  // This brand gets its own SPI module in place of the common one, and the CompactFlash driver as
  // well.
  w->board_.brand = 11023;
  w->board_.name = "Gateworks Avila GW2355";
  // The mere presence of this file is what makes sysinit convert the old settings.
  put("/tmp/nvram/nvram.db", "old");
  start_sysinit();
  auto con = w->trace_of("console");
  EXPECT_NE(std::find(con.begin(), con.end(), "console 'Load SPI Kendin Switch Driver'"),
            con.end());
  EXPECT_NE(std::find(con.begin(), con.end(), "console 'Load CF Card Driver'"), con.end());
  EXPECT_TRUE(ran({"insmod", "spi-ixp4xx-gw2355"}));
  EXPECT_FALSE(ran({"insmod", "spi-ixp4xx"}));
  EXPECT_TRUE(ran({"insmod", "pata_ixp4xx_cf"}));
  EXPECT_TRUE(ran({"insmod", "crct10dif-arm-ce"}));
  EXPECT_EQ(file("/proc/driver/KS8995M"), "R01=01");
  // The switch register is written after a pause, not straight after the drivers are loaded.
  int settle = trace_index("sleep 1000");
  ASSERT_GE(settle, 0);
  EXPECT_LT(settle, trace_index("sys /proc/driver/KS8995M R01=01"));
  // Settings of the older format: converted, the old partition erased, the store written.
  int convert = trace_index("exec /usr/sbin/convertnvram");
  ASSERT_GE(convert, 0);
  // This also proves that the erase happened, since a missing line would give -1 and fail. That
  // makes the comparison on the next line meaningful.
  EXPECT_LT(convert, trace_index("exec /sbin/mtd erase nvram"));
  EXPECT_LT(trace_index("exec /sbin/mtd erase nvram"), trace_index("nvram commit"));
}

TEST_F(Devinit, DetectdriversProbesBothBusesAgain) {
  put("/proc/bus/pci/devices", kPci);
  put("/proc/bus/usb/devices", "T:  Bus=01\n");
  // Both detections leave a record of the present devices. Run again unchanged, they would load
  // the recorded drivers and probe nothing.
  detect_pci_drivers();
  detect_usb_drivers();
  w->commands.clear();
  start_detectdrivers();
  // The full set of candidates is tried although the PCI list is the same as before.
  EXPECT_EQ(runs({"modprobe"}).size() - runs({"modprobe", "-r"}).size(), 145u);
  EXPECT_TRUE(ran({"insmod", "zaurus"}));
  // The "0" that forces the probe must be replaced by a real record afterwards, or the next
  // detection would try every candidate again.
  EXPECT_STRNE(nvram_safe_get("pci_detected"), "0");
  EXPECT_STRNE(nvram_safe_get("usb_detected"), "0");
}

}  // namespace
