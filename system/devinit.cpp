// Early initialisation: file systems, device nodes and run-time directories (devinit), the
// IXP4xx board's drivers, MAC addresses, clock and flash archive (sysinit), and the Ethernet
// driver detection they share with detectdrivers.
#include "system/devinit.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/nvram.h"
#include "core/services.h"
#include "core/settings.h"
#include "core/utils.h"
#include "platform/board/board.h"
#include "platform/world/world.h"
#include "system/internal.h"

namespace {

// clang-format off
const char* const kPciCandidates[] = {
    "hv_netvsc", "vmxnet3", "virtio_net", "3c574_cs", "3c589_cs", "3c59x", "8139cp", "8139too",
    "8390", "acenic", "altera_tse", "alx", "amd-xgbe", "amd8111e", "atl1", "atl1c", "atl1e",
    "atl2", "axnet_cs", "be2net", "bna", "bnx2x", "bnxt_en", "cassini", "cnic", "cpsw_ale",
    "cxgb4", "de2104x", "de4x5", "dl2k", "dmfe", "dnet", "dwc-xlgmac", "dwmac-intel",
    "dwmac-loongson", "e100", "e1000", "e1000e", "e1000gcu", "e1000gbe", "ec_bhf", "ena",
    "enc28j60", "encx24j600-regmap", "encx24j600", "enic", "epic100", "et131x", "ethoc",
    "fealnx", "fm10k", "fmvj18x_cs", "forcedeth", "genet", "hamachi", "hp100", "hinic", "i40e",
    "i40evf", "iavf", "ice", "igb", "igc", "ionic", "igbvf", "ipg", "ixgb", "ixgbe", "ixgbevf",
    "jme", "ks8842", "ks8851", "ks8851_mll", "ks8851_common", "ks8851_par", "ks8851_spi",
    "ksz884x", "lan743x", "libcxgb", "ll_temac", "macb", "mana", "mlx4_core", "mlx4_en",
    "mlx5_core", "mlxsw_i2c", "mlxsw_minimal", "mlxsw_pci", "mse102x", "myri10ge", "natsemi",
    "nb8800", "ne2k-pci", "netxen_nic", "nfp", "ngbe", "niu", "nmclan_cs", "ns83820", "pcnet32",
    "pcnet_cs", "qed", "qede", "qla3xxx", "qlcnic", "qlge", "r6040", "r8169", "r8125", "s2io",
    "rmnet", "samsung-sxgbe", "sc92031", "sfc", "sis190", "sis900", "skge", "sk98lin", "sky2",
    "smc91c92_cs", "smsc911x", "smsc9420", "starfire", "stmmac", "sundance", "sungem", "sunhme",
    "tehuti", "tg3", "tlan", "tulip", "txgbe", "typhoon", "uli526x", "via-rhine",
    "via-velocity", "vxge", "w5100", "w5300", "winbond-840", "xilinx_emac", "xilinx_emaclite",
    "xirc2ps_cs", "xircom_cb", "yellowfin", nullptr,
};

// Tried in this order by detect_drivers, which stops at the null entry, so an addition goes before
// it. A name stays loaded only if it brings a new Ethernet interface.
const char* const kUsbCandidates[] = {
    "aqc111", "asix", "ax88179_178a", "catc", "ch9200", "cx82310_eth", "dm9601", "gl620a",
    "int51x1", "kalmia", "kaweth", "lan78xx", "lg-vl600", "mcs7830", "net1080", "pegasus",
    "plusb", "r8152", "r8153_ecm", "rtl8150", "sierra_net", "smsc75xx", "smsc95xx", "sr9700",
    "sr9800", "usbnet", "zaurus", nullptr,
};
// clang-format on

constexpr const char* kEeprom[] = {
    "/sys/devices/platform/IXP4XX-I2C.0/i2c-adapter:i2c-0/0-0051/eeprom",
    "/sys/devices/platform/IXP4XX-I2C.0/i2c-0/0-0051/eeprom",
};

// Compared as whole strings with board_name, so a name that differs in one character gets no CF
// card driver.
constexpr const char* kCfBoards[] = {
    "Gateworks Avila GW2348-4",
    "Gateworks Cambria GW2358-4",
    "Gateworks Avila GW2355",
    "Gateworks Avila GW2345",
};

// Partition indexes as getMTD gives them; a board has a dozen or so.
constexpr long long kMaxPartition = 255;

// Byte offset of the marker within the partition. The two addresses lie 0x10 and 0x18 bytes behind
// it, so the partition must hold at least 0x1F800 + 0x18 + 6 = 129054 bytes.
constexpr unsigned long kCompexOffset = 0x1F800;
constexpr unsigned long kCompexMagic = 0x20021103;

// 0 means loaded. modprobe brings in the modules a driver depends on; with insmod the caller must
// have loaded them already.
int load_module(const char* name, bool use_insmod) {
  return use_insmod ? insmod(name) : eval_va_silence("modprobe", name);
}

// Takes the same use_insmod as the load: modprobe -r also removes dependencies nobody uses any
// more, rmmod only the module named.
int unload_module(const char* name, bool use_insmod) {
  return use_insmod ? rmmod(name) : eval_va_silence("modprobe", "-r", name);
}

// Vendor and device of every PCI function: the second field of each line.
std::string pci_id_list(const std::string& devices) {
  // Only the ids go into the digest. The rest of a line holds slot, interrupt, addresses and the
  // name of the bound driver, and that last one changes as soon as a driver is loaded.
  std::string text;
  for (size_t at = 0; at < devices.size();) {
    size_t end = devices.find('\n', at);
    if (end == std::string::npos) end = devices.size();
    std::string line = devices.substr(at, end - at);
    unsigned bus, id;
    // A line "0008 8086100e b ..." adds "8086100e " to the text; the first field is read only to
    // get past it. Lines without two hexadecimal numbers are passed over.
    if (sscanf(line.c_str(), "%x %x", &bus, &id) == 2) {
      char word[16];
      snprintf(word, sizeof word, "%x ", id);
      text += word;
    }
    at = end + 1;
  }
  return text;
}

// b must point to at least 6 bytes. 18 characters hold six pairs of digits, five separators and
// the terminating null.
std::string mac_text(const unsigned char* b) {
  char m[18];
  format_mac(b, m);
  return m;
}

void set_port_mac(const char* port, const std::string& mac) { set_hwaddr(port, mac.c_str()); }

// Both keys get the same address. A later source overwrites an earlier one, so the order of the
// calls in start_sysinit decides which address stays.
void store_base_mac(const std::string& mac) {
  nvram_set("et0macaddr_safe", mac.c_str());
  nvram_set("et0macaddr", mac.c_str());
}

void ports(const char* state) {
  eval_va("ifconfig", "ixp0", "0.0.0.0", state);
  eval_va("ifconfig", "ixp1", "0.0.0.0", state);
}

// A directory that must have exactly this mode: mkdir applies the umask, and an existing
// directory keeps whatever it had.
void make_dir(const char* path, unsigned mode) {
  world::World& w = world::get();
  w.mkdir(path, mode);
  w.chmod(path, mode);
}

// As with make_dir, the umask cuts the mode given to mknod, so chmod sets it again. If the node
// already exists, only its mode is set.
void make_node(const char* path, unsigned mode, unsigned major, unsigned minor) {
  world::World& w = world::get();
  w.mknod(path, S_IFCHR | mode, major, minor);
  w.chmod(path, mode);
}

// A file system of that type already mounted there (a second devinit on a running router):
// mounting again would hide what the running system keeps in it.
bool mounted(const char* target, const char* fstype) {
  std::string mounts;
  // Before /proc is mounted there is nothing to read: the answer is false, and so the very first
  // mount goes ahead.
  if (!world::get().read_file("/proc/mounts", mounts)) return false;
  for (size_t at = 0; at < mounts.size();) {
    size_t end = mounts.find('\n', at);
    if (end == std::string::npos) end = mounts.size();
    char dir[256], type[64];
    std::string line = mounts.substr(at, end - at);
    // "proc /proc proc rw 0 0" gives "/proc" and "proc"; the skipped source does not count in the
    // 2. Target and type must both match, so a file system of another type on the same directory
    // does not prevent the mount. The widths leave room for the null in each buffer.
    if (sscanf(line.c_str(), "%*s %255s %63s", dir, type) == 2 && strcmp(dir, target) == 0 &&
        strcmp(type, fstype) == 0)
      return true;
    at = end + 1;
  }
  return false;
}

void mount_fs(const char* source, const char* target, const char* fstype,
              const char* data = nullptr) {
  if (!mounted(target, fstype)) world::get().mount(source, target, fstype, 0, data);
}

void read_eeprom_macs() {
  world::World& w = world::get();
  std::string rom;
  bool found = false;
  // The same EEPROM under two sysfs names; the first path that can be read is used.
  for (const char* path : kEeprom)
    if (w.read_file(path, rom)) {
      found = true;
      break;
    }
  // Two addresses of 6 bytes each: bytes 0 to 5 are for ixp0, 6 to 11 for ixp1. With less than
  // that, the store and both ports stay as they are.
  if (!found || rom.size() < 12) return;
  const unsigned char* b = reinterpret_cast<const unsigned char*>(rom.data());
  std::string first = mac_text(b);
  store_base_mac(first);
  set_port_mac("ixp0", first);
  set_port_mac("ixp1", mac_text(b + 6));
}

// The Compex WP188 keeps its MAC addresses in the boot loader's partition, behind a marker.
void detect_compex() {
  int part = getMTD("RedBoot");
  if (part < 0) return;
  char dev[32];
  snprintf(dev, sizeof dev, "/dev/mtdblock/%d", part);
  std::string flash;
  // The size is checked up to the last byte of the second address, so no read below can leave the
  // buffer.
  if (!world::get().read_file(dev, flash) || flash.size() < kCompexOffset + 0x18 + 6) return;
  // Big-endian on the flash whatever the host's order: put it together from bytes.
  const unsigned char* b = reinterpret_cast<const unsigned char*>(flash.data()) + kCompexOffset;
  // The bytes 20 02 11 03 give 0x20021103. Each byte is widened before its shift: as a plain int,
  // a first byte of 0x80 or more would overflow when moved up 24 bits.
  unsigned long word = (static_cast<unsigned long>(b[0]) << 24) |
                       (static_cast<unsigned long>(b[1]) << 16) |
                       (static_cast<unsigned long>(b[2]) << 8) | b[3];
  if (word != kCompexMagic) return;
  km_console("Compex WP188 detected\n");
  // Many Ethernet drivers refuse a new hardware address while the interface is up, so both ports
  // go down first and come up again after the second address.
  ports("down");
  std::string first = mac_text(b + 0x10);
  km_console("configure IXP0 to %s\n", first.c_str());
  store_base_mac(first);
  set_port_mac("ixp0", first);
  std::string second = mac_text(b + 0x18);
  km_console("configure IXP1 to %s\n", second.c_str());
  set_port_mac("ixp1", second);
  ports("up");
}

}  // namespace

// The KM_BOARD setting wins over the name the platform reports, which is used only when the
// setting is empty. Code that chooses drivers by board should ask here, so that the setting works
// everywhere.
std::string board_name(const char* tag) {
  std::string name = setting_line(tag, "KM_BOARD");
  return name.empty() ? world::get().board().name : name;
}

// Finds the Ethernet drivers for the devices listed in a file and remembers them under a digest of
// that list. While the digest matches, the stored drivers are loaded directly; otherwise each
// candidate is loaded in turn and kept only if the number of "eth" interfaces grows. Returns 1 if
// drivers were kept or taken from the store, 0 if none were found or the list could not be read.
// candidates must end with a null pointer.
int detect_drivers(const char* devices, const char* detected_key, const char* drivers_key,
                   const char* const* candidates, bool use_insmod) {
  char digest[HASH_STRING_SIZE];
  int rc;
  if (strcmp(devices, "/proc/bus/pci/devices") == 0) {
    std::string list;
    if (!world::get().read_file(devices, list)) return 0;
    rc = hash_string(pci_id_list(list).c_str(), digest);
  } else {
    rc = hash_file_string(devices, digest);
  }
  // Without a digest nothing is probed, and the stored result stays for a later start.
  if (rc != 0 || digest[0] == '\0') return 0;

  // An empty driver list does not count as a result: the search then runs again even though the
  // devices are the same.
  if (nvram_match(detected_key, digest) && !nvram_empty(drivers_key)) {
    for (const setting_entry& e : setting_list("detectdrivers", drivers_key, ""))
      load_module(std::string(e.text()).c_str(), use_insmod);
    return 1;
  }

  // Interfaces that exist before the search are the baseline, so they are not credited to the
  // first candidate.
  int count = getifcount("eth");
  nvram_unset(drivers_key);
  std::string kept;
  for (const char* const* c = candidates; *c != nullptr; ++c) {
    if (load_module(*c, use_insmod) != 0) {
      unload_module(*c, use_insmod);
      continue;
    }
    int now = getifcount("eth");
    // With one interface at the start, a driver that makes it two is kept and the baseline becomes
    // 2; the next one must reach 3. Without moving the baseline, every later candidate that loads
    // would seem to have found a card.
    if (now > count) {
      if (!kept.empty()) kept += ' ';
      kept += *c;
      nvram_set(drivers_key, kept.c_str());
      count = now;
    } else {
      // It loaded but found no card, so it would only take up memory.
      unload_module(*c, use_insmod);
    }
  }
  // Stored after the search, so that digest and driver list are committed together. This happens
  // even when nothing was found.
  nvram_set(detected_key, digest);
  nvram_commit();
  return kept.empty() ? 0 : 1;
}

int detect_pci_drivers() {
  return detect_drivers("/proc/bus/pci/devices", "pci_detected", "pcidrivers", kPciCandidates,
                        false);
}

int detect_usb_drivers() {
  // insmod resolves no dependencies, so the order counts: usbcore after usb-common, usbnet after
  // usbcore, and the cdc drivers after usbnet. The candidates need these too, including when they
  // come from the stored list.
  insmod("usb-common nls_base usbcore usbnet cdc_ether cdc_ncm dcd-wdm");
  return detect_drivers("/proc/bus/usb/devices", "usb_detected", "usbdrivers", kUsbCandidates,
                        true);
}

// The wireless stack offers a throughput trigger for each radio: phy 0 and LED 4 write "phy0tpt"
// to the trigger file of generic_4, and the LED then follows that radio's traffic.
void set_led_trigger(int phy, int led) {
  char path[80], trigger[16];
  snprintf(path, sizeof path, "/sys/devices/platform/leds-gpio/leds/generic_%d/trigger", led);
  snprintf(trigger, sizeof trigger, "phy%dtpt", phy);
  world::get().write_sys(path, trigger);
}

// --- Registry rows --------------------------------------------------------------------------

void start_devinit() {
  world::World& w = world::get();
  w.remove("/etc/nvram/.lock");
  // /proc comes first because mounted() reads /proc/mounts, and /sys comes before debugfs, whose
  // mount point lies inside it.
  mount_fs("proc", "/proc", "proc");
  mount_fs("sysfs", "/sys", "sysfs");
  mount_fs("debugfs", "/sys/kernel/debug", "debugfs");
  mount_fs("ramfs", "/tmp", "ramfs");
  // /tmp is shared by every user: anyone may create, only the owner may remove.
  w.chmod("/tmp", 01777);
  // The kernel must not start a hotplug helper of its own: hotplug2 takes the events.
  w.write_sys("/proc/sys/kernel/hotplug", "\n");
  // The new tmpfs hides whatever the root file system has in /dev, so nodes and /dev/pts can only
  // be made after this mount.
  mount_fs("none", "/dev", "tmpfs", "size=512K");

  // /dev/null is for everyone; the console only for root.
  make_node("/dev/console", 0600, 5, 1);
  make_node("/dev/null", 0666, 1, 3);
  // Only the mount point: devpts decides the mode of what is mounted on it.
  w.mkdir("/dev/pts", 0700);
  make_node("/dev/nvram", 0644, 229, 0);
  make_node("/dev/watchdog", 0644, 10, 130);
  mount_fs("devpts", "/dev/pts", "devpts");
  mount_fs("usbfs", "/proc/bus/usb", "usbfs");

  // These directories live in the ramfs mounted above; made earlier, they would be hidden by it.
  make_dir("/tmp/www", 0700);
  w.remove("/tmp/nvram/.lock");
  make_dir("/tmp/nvram", 0700);
  // Root writes here and runs what it finds: nobody else may put files in. /var/tmp is the
  // one scratch directory for everyone, sticky like /tmp.
  for (const char* d : {"/tmp/var", "/tmp/services", "/tmp/eap_identities", "/var/lock",
                        "/var/lock/subsys", "/var/log", "/var/run"})
    make_dir(d, 0755);
  make_dir("/var/tmp", 01777);

  km_console("starting hotplug\n");
  km_system("/etc/hotplug2.startup");
  km_console("start MSTP Daemon\n");
  eval_va("/sbin/mstpd");

  struct aqd {
    const char* name;
    const char* module;
  };
  static const aqd kAqd[] = {{"codel", "sch_codel"},
                             {"fq_codel", "sch_fq_codel"},
                             {"fq_codel_fast", "sch_fq_codel_fast"},
                             {"pie", "sch_pie"},
                             {"cake", "sch_cake"}};
  // sfq stands when svqos_aqd names none of the table's entries. With "cake", sch_cake is loaded
  // and "cake" becomes the default.
  const char* qdisc = "sfq";
  const char* module = "sch_sfq";
  for (const aqd& a : kAqd)
    if (nvram_match("svqos_aqd", a.name)) {
      qdisc = a.name;
      module = a.module;
    }
  // The module goes in before its name is written, so that the kernel knows the discipline by
  // then.
  insmod(module);
  writeprocsysnet("core/default_qdisc", qdisc);
  // Must follow the write above, because it replaces the value chosen there.
  if (nvram_match("tcp_congestion_control", "bbr"))
    writeprocsysnet("core/default_qdisc", "fq_codel");

  int oops = getMTD("oops");
  // Index 0 is a valid partition; only a negative result means there is none. A partition named
  // "oops" wins over the mtdoops settings.
  if (oops >= 0) {
    insmod_params("mtdoops", {"mtddev=" + std::to_string(oops)});
  } else if (nvram_match("mtdoops", "1")) {
    // Several module parameters fit in one argument: only a partition number goes in.
    long long dev = setting_number("devinit", "mtdoops_dev", 0, kMaxPartition, -1);
    if (dev >= 0)
      insmod_params("mtdoops", {"mtddev=" + std::to_string(dev)});
    else
      km_loginfo("devinit", "mtdoops_dev gives no partition number: mtdoops not loaded");
  }
  km_console("done\n");
}

// Brings up the board in order of dependence: drivers first, since ixp0 and ixp1 must exist before
// they can be given addresses, then the MAC addresses, from the EEPROM, the Compex flash or
// setmac, where the later source wins. Board-specific drivers, the clock, the flash archive and
// settings conversion follow.
void start_sysinit() {
  world::World& w = world::get();
  make_node("/dev/gpio", 0644, 127, 0);
  make_node("/dev/rtc", 0644, 254, 0);
  make_node("/dev/crypto", 0644, 10, 70);
  // The archive unpacked into / further down needs a writable root.
  eval_va("mount", "-o", "remount,rw", "/");

  km_console("set console loglevel\n");
  long long level = kernel_number("sysinit", "console_loglevel");
  // A negative level means there is no number to write, and the kernel keeps its own.
  if (level >= 0) writeprocsys("kernel/printk", std::to_string(level).c_str());

  km_console("try modules for ethernet adapters\n");
  nvram_seti("intel_eth", 0);
  // Both searches run before the results are looked at: joined in one condition, a PCI hit would
  // skip the USB search.
  int pci = detect_pci_drivers();
  int usb = detect_usb_drivers();
  if (pci == 1 || usb == 1) nvram_seti("intel_eth", 1);

  km_console("load IXP helper\n");
  insmod("ixp400th");
  km_console("load IXP Core Driver\n");
  insmod("ixp400");
  km_console("load IXP Ethernet Driver\n");
  insmod("ixp400_eth");
  km_console("initialize Ethernet\n");
  ports("up");

  km_console("Load OCF Drivers\n");
  insmod("ocf");
  insmod("cryptodev");
  km_console("Load Sensor Driver\n");
  insmod("ad7418");

  km_console("Read MAC Addresses from EEPROM\n");
  // Needs the Ethernet driver loaded above, because the addresses are set on ixp0 and ixp1
  // directly.
  read_eeprom_macs();

  int brand = getRouterBrand();
  // A fresh store learns the board's name here.
  nvram_default_get("KM_BOARD", w.board().name);
  std::string board = board_name("sysinit");
  ports("up");

  if (brand == board_code::kKendinSwitch) {
    km_console("Load SPI Kendin Switch Driver\n");
    insmod("spi-algo-bit");
    insmod(board == "Gateworks Avila GW2355" ? "spi-ixp4xx-gw2355" : "spi-ixp4xx");
    insmod("ks8995m");
    // Gives the switch driver a second to set itself up before its /proc file is written.
    w.sleep_ms(1000);
    w.write_sys("/proc/driver/KS8995M", "R01=01");
  }

  km_console("Detect additional Device capabilities\n");
  // After the EEPROM, so that on this board the addresses from the flash replace any found there.
  detect_compex();

  if (board == "ADI Engineering Pronghorn Metro") {
    km_console("Pronghorn Metro detected\n");
    eval_va("setmac", "-f", "/dev/mtdblock/7", "-n", "1", "-i", "0", "-r", "npe_eth0_esa");
    eval_va("setmac", "-f", "/dev/mtdblock/7", "-n", "1", "-i", "1", "-r", "npe_eth1_esa");
    char mac[18];
    // The address is read back from the interface, so this has to follow the setmac calls. If it
    // cannot be read, the store keeps the address of the earlier sources.
    if (get_hwaddr("ixp0", mac) == 0) {
      nvram_set("et0macaddr", mac);
      nvram_set("et0macaddr_safe", mac);
    }
  }

  for (const char* cf : kCfBoards) {
    if (board != cf) continue;
    km_console("Load CF Card Driver\n");
    // insmod order again: the SCSI core comes before sd_mod, and libata before the CF driver built
    // on it.
    insmod("scsi_common");
    insmod("bsg");
    insmod("scsi_mod");
    insmod("scsi_wait_scan");
    insmod(
        "crct10dif_common crct10dif_generic crct10dif-arm-ce crc-t10dif crc64 crc64-rocksoft "
        "crc64-rocksoft_generic crct-t10dif t10-pi");
    insmod("sd_mod");
    insmod("libata");
    insmod("pata_ixp4xx_cf");
    break;
  }

  km_console("Load Hardware Watchdog\n");
  insmod("ixp4xx_wdt");
  km_console("blink led\n");
  eval_va("ledtool", "4", "1");
  km_console("Enable Watchdog\n");

  // From the epoch until the hardware clock (if the board has one) says otherwise.
  set_system_clock(0);
  nvram_set("wl0_ifname", "wlan0");
  // Reads the hardware clock as UTC. If that fails, the time set above stays.
  eval_va("hwclock", "-s", "-u");
  nvram_seti("use_crypto", 0);

  eval_va("/bin/tar", "-xzf", "/dev/mtdblock/4", "-C", "/");

  if (w.exists("/tmp/nvram/nvram.db")) {
    // Settings of an older firmware: converted into the store, then written back to flash.
    eval_va("/usr/sbin/convertnvram");
    // The erase must wait until convertnvram has run, and the commit must come after the erase, or
    // it would wipe what was just written.
    eval_va("/sbin/mtd", "erase", "nvram");
    nvram_commit();
  }

  // Radios 0 to 3 drive LEDs 4 to 7.
  set_led_trigger(0, 4);
  set_led_trigger(1, 5);
  set_led_trigger(2, 6);
  set_led_trigger(3, 7);
}

void start_detectdrivers() {
  // "0" equals no digest, so the stored drivers are ignored and both searches try every candidate
  // again.
  nvram_set("usb_detected", "0");
  nvram_set("pci_detected", "0");
  detect_pci_drivers();
  detect_usb_drivers();
}

// The rows the other board families fill; on IXP4xx there is nothing to do in them.
void start_devinit_arch() {}
void start_drivers() {}
void stop_drivers() {}
void start_drivers_net() {}
void start_overclocking() {}
void start_arch_defaults() {}
