// The small command-line tools: argument vectors in, output and exit status out.
#include <cstdio>
#include <string>
#include <vector>

#include "core/services.h"
#include "core/utils.h"
#include "tests/unit/fixture.h"

namespace {

// Runs the command-line tools by argument vector and compares exit status, standard output and
// standard error exactly, down to a missing final newline. Most tests hand a list of cases to
// check, which calls run_program for each; settings, interfaces and files made earlier in a test
// stay in force for its later cases. The mark and pin helpers are also called directly. The
// polling test needs a sleep hook that changes the pin and finally removes it, since that is what
// ends the tool.
struct tool_case {
  std::vector<std::string> args;  // element 0 is the tool's name, as its link calls it
  int status;
  std::string out, err;
};

class Tools : public WorldTest {
 protected:
  // The EXPECT checks let the remaining cases run after a mismatch, and the joined arguments tell
  // which case failed.
  void check(const std::vector<tool_case>& cases) {
    for (const tool_case& c : cases) {
      std::string label;
      for (const std::string& a : c.args) label += a + " ";
      SCOPED_TRACE(label);
      result r = run_program(c.args);
      EXPECT_EQ(r.status, c.status);
      EXPECT_EQ(r.out, c.out);
      EXPECT_EQ(r.err, c.err);
    }
  }
};

// The text ends in a blank line of its own. With too few arguments it goes to standard output plus
// one more newline; after an invalid option it follows the message on standard error without it.
const std::string kIpfmtUsage =
    "ipfmt <print option> <addr> <netmask>\nipfmt <print option> <addr/cidr>\n\nprint "
    "options:\n        b  : broadcast\n        n  : network\n        c  : cidr\n        N  : "
    "netmask\n\n";

TEST_F(Tools, Ipfmt) {
  check({
      {{"ipfmt"}, 0, kIpfmtUsage + "\n", ""},
      {{"ipfmt", "b"}, 0, kIpfmtUsage + "\n", ""},
      {{"ipfmt", "b", "192.168.1.77/24"}, 0, "192.168.1.255\n", ""},
      {{"ipfmt", "n", "192.168.1.77/24"}, 0, "192.168.1.0\n", ""},
      {{"ipfmt", "N", "10.20.30.40/13"}, 0, "255.248.0.0\n", ""},
      {{"ipfmt", "c", "10.20.30.40/13"}, 0, "10.20.30.40/13\n", ""},
      {{"ipfmt", "b", "10.1.2.3", "255.255.252.0"}, 0, "10.1.3.255\n", ""},
      {{"ipfmt", "n", "10.1.2.3", "255.255.252.0"}, 0, "10.1.0.0\n", ""},
      {{"ipfmt", "c", "10.1.2.3", "255.255.252.0"}, 0, "10.1.2.3/22\n", ""},
      {{"ipfmt", "broadcast", "10.0.0.1/8"}, 0, "10.255.255.255\n", ""},
      {{"ipfmt", "b", "203.0.113.9/32"}, 0, "203.0.113.9\n", ""},
      {{"ipfmt", "n", "203.0.113.9/0"}, 0, "0.0.0.0\n", ""},
      {{"ipfmt", "b", "203.0.113.9/0"}, 0, "255.255.255.255\n", ""},
      {{"ipfmt", "x", "10.0.0.1/8"}, 0, "", "invalid option\n" + kIpfmtUsage},
      {{"ipfmt", "b", "10.0.0.1"}, 1, "", "invalid cidr string\n"},
      {{"ipfmt", "b", "10.0.0.1/33"}, 1, "", "invalid cidr string\n"},
      {{"ipfmt", "b", "10.0.0.1/"}, 1, "", "invalid cidr string\n"},
      {{"ipfmt", "b", "10.0.0/8"}, 1, "", "invalid cidr string\n"},
      {{"ipfmt", "b", "10.0.0.1/8x"}, 1, "", "invalid cidr string\n"},
      {{"ipfmt", "b", "10.0.0.256", "255.0.0.0"}, 1, "", "invalid address\n"},
      {{"ipfmt", "b", "10.0.0.1", "255.0.255.0"}, 1, "", "invalid netmask\n"},
      {{"ipfmt", "b", "10.0.0.1", "mask"}, 1, "", "invalid netmask\n"},
  });
}

TEST_F(Tools, GetmaskAndGetnfmark) {
  check({
      {{"getmask", "255.255.255.0"}, 0, "24", ""},
      {{"getmask", "255.255.255.255"}, 0, "32", ""},
      {{"getmask", "0.0.0.0"}, 0, "0", ""},
      {{"getmask", "255.255.128.0"}, 0, "17", ""},
      // Only the usage fails; a script reads the message.
      {{"getmask", "255.0.255.0"}, 0, "", "invalid netmask\n"},
      {{"getmask", "24"}, 0, "", "invalid netmask\n"},
      {{"getmask"}, 1, "", "getmask <netmask>\n"},
      {{"getmask", "a", "b"}, 1, "", "getmask <netmask>\n"},
  });
  const std::string usage =
      "usage: get_nfmark <service> <mark>\n\n\tservices: FORWARD\n\t\t  HOTSPOT\n\t\t  QOS\n\n"
      "\teg: get_nfmark QOS 10\n";
  // QOS uses the low 16 bits, HOTSPOT the next 8 and FORWARD the top 8. So HOTSPOT 2 is 2 << 16 =
  // 0x20000, and FORWARD 255 is the largest that fits; 256 would need a ninth bit and is refused
  // with status 0.
  check({
      {{"get_nfmark", "QOS", "10"}, 0, "0xa/0xffff\n", ""},
      {{"get_nfmark", "QOS", "0"}, 0, "0x0/0xffff\n", ""},
      {{"get_nfmark", "HOTSPOT", "2"}, 0, "0x20000/0xff0000\n", ""},
      {{"get_nfmark", "FORWARD", "1"}, 0, "0x1000000/0xff000000\n", ""},
      {{"get_nfmark", "FORWARD", "255"}, 0, "0xff000000/0xff000000\n", ""},
      {{"get_nfmark", "FORWARD", "256"}, 0, "", "get_nfmark: no mark 256 for service FORWARD\n"},
      {{"get_nfmark", "QOS", "-1"}, 0, "", "get_nfmark: no mark -1 for service QOS\n"},
      {{"get_nfmark", "WEB", "1"}, 0, "", "get_nfmark: no mark 1 for service WEB\n"},
      {{"get_nfmark", "QOS"}, 1, "", usage},
  });
}

TEST_F(Tools, MarkRangesNeverOverlap) {
  // Every mark of one service lies inside its own mask and outside the others'.
  const char* services[] = {"FORWARD", "HOTSPOT", "QOS"};
  unsigned long masks[3];
  for (int i = 0; i < 3; ++i) {
    char buf[32];
    ASSERT_NE(get_NFServiceMark(buf, sizeof buf, services[i], 1), nullptr);
    unsigned long value = 0, mask = 0;
    // Both numbers must parse before the mask is stored for the comparisons after the loop.
    ASSERT_EQ(sscanf(buf, "0x%lx/0x%lx", &value, &mask), 2) << buf;
    // A bit outside the mask would land in another service's part of the mark.
    EXPECT_EQ(value & ~mask, 0ul);
    EXPECT_NE(value, 0ul);
    masks[i] = mask;
  }
  EXPECT_EQ(masks[0] & masks[1], 0ul);
  EXPECT_EQ(masks[0] & masks[2], 0ul);
  EXPECT_EQ(masks[1] & masks[2], 0ul);
  // A buffer too small for the text gets nothing rather than half a mark.
  char tiny[8];
  // The full text "0x1000000/0xff000000" has 20 characters and needs 21 bytes with its terminator,
  // far more than the 8 given.
  EXPECT_EQ(get_NFServiceMark(tiny, sizeof tiny, "FORWARD", 1), nullptr);
  // The array starts uninitialised, so this also requires the failing call to terminate it.
  EXPECT_STREQ(tiny, "");
}

TEST_F(Tools, WanAndInterfaceQueries) {
  nvram_set("wan_proto", "dhcp");
  nvram_set("wan_ifname", "ixp1");
  nvram_set("wan_ipaddr", "203.0.113.7");
  check({{{"get_wanface"}, 0, "ixp1", ""}});
  check({{{"get_wanip"}, 0, "203.0.113.7", ""}});
  // The old wan_ifname and wan_ipaddr are still stored; the protocol alone makes the tools answer
  // br0 and 0.0.0.0.
  nvram_set("wan_proto", "disabled");
  check({{{"get_wanface"}, 0, "br0", ""}});
  check({{{"get_wanip"}, 0, "0.0.0.0", ""}});

  auto& lan = w->add_iface("br0");
  lan.addr = "192.168.1.1";
  lan.netmask = "255.255.255.0";
  w->add_iface("wlan0");  // no address
  // An interface without an address, an unknown one and a name with path parts all give empty
  // output and status 0. A calling script has to test the text, not the status.
  check({
      {{"getipmask", "br0"}, 0, "192.168.1.1/24", ""},
      {{"getipmask", "wlan0"}, 0, "", ""},
      {{"getipmask", "nosuch0"}, 0, "", ""},
      {{"getipmask", "../../x"}, 0, "", ""},
      {{"getipmask"}, 1, "", "getipmask <ifname>\n"},
  });
}

// The lookup has an order: the bridgesif setting first, then the bridge the kernel reports as
// master, and last the LAN bridge.
TEST_F(Tools, Getbridge) {
  w->add_iface("br0").bridge = true;
  w->add_iface("br2").bridge = true;
  w->ifaces["ixp0"].master = "br2";
  // Entries are separated by spaces and their fields by ">", bridge first and interface second.
  // The second entry shows that the later fields may be absent.
  nvram_set("bridgesif", "br1>wlan0>63>0>1>100 EOPbr>tap0");
  check({
      {{"getbridge", "wlan0"}, 0, "br1\n", ""},  // the settings say so
      {{"getbridge", "tap0"}, 0, "EOPbr\n", ""},
      {{"getbridge", "ixp0"}, 0, "br2\n", ""},  // the kernel has it there
      {{"getbridge", "ixp1"}, 0, "br0\n", ""},  // the LAN bridge
      {{"getbridge"}, -1, "", "syntax: getbridge [ifname]\n"},
  });
  // ixp1 appears in neither source, so its answer follows lan_ifname.
  nvram_set("lan_ifname", "br9");
  check({{{"getbridge", "ixp1"}, 0, "br9\n", ""}});
  // A bridge name the settings got wrong is not handed on.
  nvram_set("bridgesif", "bad/name>ixp1");
  check({{{"getbridge", "ixp1"}, 0, "br9\n", ""}});
}

TEST_F(Tools, GpioSetAndRead) {
  // Pin 3 not exported yet, pin 4 exported and already an output.
  std::filesystem::create_directories(root + "/sys/class/gpio/gpio4");
  w->write_file("/sys/class/gpio/gpio4/direction", "out\n");
  w->write_file("/sys/class/gpio/gpio4/value", "0\n");
  // Pin 4 is already an output, so enabling it writes just the value. Pin 3 has no directory in
  // this tree after the export, so nothing more is written for it. The init and blink commands
  // leave no write at all.
  check({
      {{"gpio", "enable", "4"}, 0, "", ""},
      {{"gpio", "disable", "3"}, 0, "", ""},
      {{"gpio", "init", "4"}, 0, "", ""},
      {{"gpio", "blink", "4"}, 0, "", ""},
      {{"gpio", "enable", "4x"}, 0, "", "gpio: invalid pin 4x\n"},
      {{"gpio", "enable", "-1"}, 0, "", "gpio: invalid pin -1\n"},
      {{"gpio", "enable"}, 1, "", "gpio <poll | enable | disable> <pin>\n"},
  });
  EXPECT_EQ(w->trace_of("sys "), (std::vector<std::string>{
                                     "sys /sys/class/gpio/gpio4/value 1",
                                     "sys /sys/class/gpio/export 3",
                                 }));
  // The kernel made the pin's directory on export.
  std::filesystem::create_directories(root + "/sys/class/gpio/gpio3");
  w->lines.clear();
  EXPECT_EQ(set_gpio(3, 0), 0);
  // Writing "low" to a sysfs direction file makes the pin an output and sets its level in one
  // step, so it never drives the wrong level in between.
  EXPECT_EQ(w->trace_of("sys "),
            std::vector<std::string>{"sys /sys/class/gpio/gpio3/direction low"});
  w->write_file("/sys/class/gpio/gpio3/value", "1\n");
  EXPECT_EQ(get_gpio(3), 1);
  // Pin 5 has no value file, and -1 cannot be mistaken for a level.
  EXPECT_EQ(get_gpio(5), -1);
}

// The pin changes while the tool sleeps: at every sleep the value file takes the next value of
// a sequence, and it disappears at the end.
struct pin_script {
  std::vector<std::string> values;
  size_t next = 0;
  // Also counts the last sleep, the one that removes the file.
  int sleeps = 0;
};

// Returns void because the fatal ASSERT macros need that.
void next_pin_value(world::RecordingWorld& w, void* ctx) {
  auto* s = static_cast<pin_script*>(ctx);
  ++s->sleeps;
  std::string path = w.host_path("/sys/class/gpio/gpio7/value");
  // With the values used up, the next read fails, which is the only way out of the polling loop
  // here.
  if (s->next >= s->values.size()) {
    std::remove(path.c_str());
    return;
  }
  FILE* f = fopen(path.c_str(), "w");
  ASSERT_NE(f, nullptr);
  fputs(s->values[s->next++].c_str(), f);
  fclose(f);
}

// The first read prints 00. The six sleeps then bring 0, 1, 1, 1, 0 and 10, and only changes are
// printed: 01, 00 and 0A, in two-digit upper-case hex. The seventh sleep removes the file.
TEST_F(Tools, GpioPollPrintsChangesAndSleepsBetweenReads) {
  std::filesystem::create_directories(root + "/sys/class/gpio/gpio7");
  w->write_file("/sys/class/gpio/gpio7/value", "0\n");
  pin_script script{{"0\n", "1\n", "1\n", "1\n", "0\n", "10\n"}};
  w->on_sleep = next_pin_value;
  w->on_sleep_ctx = &script;
  result r = run_program({"gpio", "poll", "7"});
  // The hook holds a pointer to the local script, so it must not outlive this test.
  w->on_sleep = nullptr;
  EXPECT_EQ(r.out, "00\n01\n00\n0A\n");
  // It ends only because the pin vanished; every read was followed by a real wait.
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "gpio: cannot read pin 7\n");
  EXPECT_EQ(script.sleeps, 7);
  // Seven sleeps of at least 50 ms each must move the world's clock by 350 ms or more.
  EXPECT_GE(w->clock_ms, 7u * 50u);
}

}  // namespace
