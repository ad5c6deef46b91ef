// Kernel network tuning: what reaches /proc/sys, in which order, and what is left alone.
#include "system/tuning.h"

#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "core/services.h"
#include "core/utils.h"
#include "system/timezone.h"
#include "tests/unit/fixture.h"

namespace {

// Checks which kernel parameters the tuning code writes by comparing the recorded "sys " lines, in
// order, or the resulting file contents. A test stores settings, creates with put the /proc/sys
// files that stand for a certain kernel, and calls one of the start or apply functions. Which
// files exist matters: it selects the congestion control method and limits what
// start_sysctl_config writes. apply_network_tuning runs the conntrack part first, so its writes
// come at the front of the trace. The last test covers the time zone in the same way.
class Tuning : public WorldTest {
 protected:
  std::vector<std::string> sys() { return w->trace_of("sys "); }
};

// Each setting goes to its older and newer kernel names before the next setting's turn. Only the
// maximum is set here, so 3600 and 180 are the defaults.
TEST_F(Tuning, ConntrackWritesEveryKernelNameInOrder) {
  nvram_set("ip_conntrack_max", "16384");
  start_conntrack();
  EXPECT_EQ(sys(), (std::vector<std::string>{
                       "sys /proc/sys/net/ipv4/ip_conntrack_max 16384",
                       "sys /proc/sys/net/ipv4/netfilter/ip_conntrack_max 16384",
                       "sys /proc/sys/net/nf_conntrack_max 16384",
                       "sys /proc/sys/net/ipv4/netfilter/ip_conntrack_tcp_timeout_established 3600",
                       "sys /proc/sys/net/netfilter/nf_conntrack_tcp_timeout_established 3600",
                       "sys /proc/sys/net/ipv4/netfilter/ip_conntrack_udp_timeout 180",
                       "sys /proc/sys/net/netfilter/nf_conntrack_udp_timeout 180",
                   }));
  // The defaults are stored, as the default forms do.
  EXPECT_STREQ(nvram_safe_get("ip_conntrack_tcp_timeouts"), "3600");
  EXPECT_STREQ(nvram_safe_get("ip_conntrack_udp_timeouts"), "180");
}

// An empty value is skipped silently, while one that is not a number is skipped with a log line.
// Neither stops the settings after it, so the UDP timeout is still written.
TEST_F(Tuning, ConntrackSkipsEmptyAndNonNumericValues) {
  nvram_set("ip_conntrack_max", "");
  nvram_set("ip_conntrack_tcp_timeouts", "600\n1");
  nvram_set("ip_conntrack_udp_timeouts", "90");
  start_conntrack();
  EXPECT_EQ(sys(), (std::vector<std::string>{
                       "sys /proc/sys/net/ipv4/netfilter/ip_conntrack_udp_timeout 90",
                       "sys /proc/sys/net/netfilter/nf_conntrack_udp_timeout 90",
                   }));
  // Exactly one entry shows that the empty maximum was not reported, and makes log[0] valid below.
  ASSERT_EQ(w->log.size(), 1u);
  EXPECT_NE(w->log[0].find("ip_conntrack_tcp_timeouts"), std::string::npos);
}

// The kernel reads a leading 0 as octal: "0600" seconds would be 384 there.
TEST_F(Tuning, NumbersReachTheKernelInDecimal) {
  // All its digits are valid in octal, so the kernel would quietly take 065536 as 27486 rather
  // than refuse it. In the same way 010 would become 8.
  nvram_set("ip_conntrack_max", "065536");
  nvram_set("net.ipv4.vegas_alpha", "010");
  apply_network_tuning();
  EXPECT_EQ(file("/proc/sys/net/nf_conntrack_max"), "65536");
  EXPECT_EQ(file("/proc/sys/net/ipv4/tcp_vegas_alpha"), "10");
}

TEST_F(Tuning, CongestionControlOnACurrentKernel) {
  // This file is what marks a current kernel, where one named algorithm is written instead of
  // separate switches. The default westwood is written although the list lacks it, so the name is
  // not checked against the list.
  put("/proc/sys/net/ipv4/tcp_available_congestion_control", "reno cubic\n");
  struct row {
    // Unset and empty differ: unset falls back to westwood, while a stored empty string writes
    // nothing.
    const char* setting;  // nullptr: unset
    const char* written;  // nullptr: nothing written
  } rows[] = {{nullptr, "westwood"}, {"cubic", "cubic"}, {"bbr; reboot", nullptr}, {"", nullptr}};
  for (const row& r : rows) {
    SCOPED_TRACE(r.setting ? r.setting : "(unset)");
    if (r.setting)
      nvram_set("tcp_congestion_control", r.setting);
    else
      nvram_unset("tcp_congestion_control");
    w->lines.clear();
    apply_network_tuning();
    std::vector<std::string> cc = w->trace_of("sys /proc/sys/net/ipv4/tcp_congestion_control");
    std::vector<std::string> want;
    if (r.written)
      want.push_back(std::string("sys /proc/sys/net/ipv4/tcp_congestion_control ") + r.written);
    EXPECT_EQ(cc, want);
    EXPECT_TRUE(w->trace_of("sys /proc/sys/net/ipv4/tcp_westwood").empty());
    // conntrack runs first, every time.
    ASSERT_FALSE(sys().empty());
    // The maximum is not set in this test, so the first conntrack write is the TCP timeout.
    EXPECT_EQ(sys()[0].rfind("sys /proc/sys/net/ipv4/netfilter/ip_conntrack_tcp", 0), 0u);
  }
}

// Without the list of available algorithms, three on/off switches are written each time, so a
// choice made earlier is also turned off. Here reno sets the vegas switch, just as vegas does.
TEST_F(Tuning, CongestionSwitchesOnAnOldKernel) {
  struct row {
    const char* setting;
    const char* westwood;
    const char* vegas;
    const char* bic;
  } rows[] = {
      {"bic", "0", "0", "1"},
      {"westwood", "1", "0", "0"},
      {"vegas", "0", "1", "0"},
      {"reno", "0", "1", "0"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.setting);
    nvram_set("tcp_congestion_control", r.setting);
    w->lines.clear();
    apply_network_tuning();
    std::vector<std::string> got = sys();
    // Taking the last five from a shorter vector would step before its beginning.
    ASSERT_GE(got.size(), 5u);
    // The conntrack writes come earlier in the trace and are cut off here.
    std::vector<std::string> tail(got.end() - 5, got.end());
    const std::string p = "sys /proc/sys/net/ipv4/";
    EXPECT_EQ(tail, (std::vector<std::string>{
                        p + "tcp_westwood " + r.westwood, p + "tcp_vegas_cong_avoid " + r.vegas,
                        p + "tcp_bic " + r.bic, p + "tcp_vegas_alpha 3", p + "tcp_vegas_beta 3"}));
    EXPECT_TRUE(w->trace_of(p + "tcp_congestion_control").empty());
  }
  // The vegas values are written whichever algorithm is chosen, with 3 as the default for both;
  // stored values replace it.
  nvram_set("net.ipv4.vegas_alpha", "2");
  nvram_set("net.ipv4.vegas_beta", "6");
  apply_network_tuning();
  EXPECT_EQ(file("/proc/sys/net/ipv4/tcp_vegas_alpha"), "2");
  EXPECT_EQ(file("/proc/sys/net/ipv4/tcp_vegas_beta"), "6");
}

// A parameter is written when its file exists and its stored value is a non-empty single line.
// Anything else leaves the kernel's value alone.
TEST_F(Tuning, SysctlConfigWritesOnlyStoredValuesOfPresentParameters) {
  put("/proc/sys/net/ipv4/tcp_syncookies", "1\n");
  put("/proc/sys/net/ipv4/tcp_fin_timeout", "60\n");
  put("/proc/sys/net/ipv4/tcp_rmem", "4096 131072 6291456\n");
  put("/proc/sys/vm/swappiness", "60\n");
  put("/proc/sys/net/ipv4/conf/all/rp_filter", "0\n");
  nvram_set("net.ipv4.tcp_syncookies", "0");
  nvram_set("net.ipv4.tcp_fin_timeout", "");  // the kernel keeps its own
  // Tabs and spaces separate the three numbers and reach the file unchanged; the quotes in the
  // expected line belong to the trace.
  nvram_set("net.ipv4.tcp_rmem", "4096\t87380 4194304");
  nvram_set("vm.swappiness", "10\nvm.overcommit_memory=1");  // one value, one line
  nvram_set("net.ipv4.conf.all.rp_filter", "1");
  nvram_set("net.core.somaxconn", "1024");  // this kernel has no such file here
  start_sysctl_config();
  // The order is that of the parameter walk, not of the nvram_set calls above: tcp_rmem was stored
  // after tcp_syncookies but is written before it.
  EXPECT_EQ(sys(), (std::vector<std::string>{
                       "sys /proc/sys/net/ipv4/tcp_rmem '4096\t87380 4194304'",
                       "sys /proc/sys/net/ipv4/tcp_syncookies 0",
                       "sys /proc/sys/net/ipv4/conf/all/rp_filter 1",
                   }));
  // The final newline is from the put above, so the original text is still there untouched.
  EXPECT_EQ(file("/proc/sys/net/ipv4/tcp_fin_timeout"), "60\n");
  EXPECT_EQ(file("/proc/sys/vm/swappiness"), "60\n");
  EXPECT_FALSE(w->exists("/proc/sys/net/core/somaxconn"));
}

TEST_F(Tuning, SysctlCleanupForgetsEveryParameterKey) {
  nvram_set("net.ipv4.tcp_syncookies", "0");
  nvram_set("vm.swappiness", "10");
  nvram_set("net.core.somaxconn", "1024");  // not on this kernel: forgotten all the same
  nvram_set("tcp_congestion_control", "bic");
  start_sysctl_cleanup();
  EXPECT_FALSE(nvram_exists("net.ipv4.tcp_syncookies"));
  EXPECT_FALSE(nvram_exists("vm.swappiness"));
  EXPECT_FALSE(nvram_exists("net.core.somaxconn"));
  // This key belongs to the congestion control setting, so forgetting the sysctl parameters must
  // not take it along.
  EXPECT_STREQ(nvram_safe_get("tcp_congestion_control"), "bic");
  EXPECT_TRUE(sys().empty());
}

// The walker's table: each key is the sysctl name of its file, every file a plain name under
// /proc/sys, nothing twice, and nothing that another setting already owns.
TEST_F(Tuning, ParameterTableIsConsistent) {
  std::vector<std::tuple<std::string, std::string, std::string>> all;
  // The clean mode visits parameters whose files do not exist, so the walk yields the table
  // without any put. The lambda captures nothing and reaches the vector through ctx.
  sysctl_apply(
      SYSCTL_CLEAN,
      [](void* ctx, const char* dir, const char* key, const char* name) {
        static_cast<decltype(all)*>(ctx)->emplace_back(dir, key, name);
      },
      &all);
  // An empty or cut-off walk would otherwise pass the loop below with little or nothing checked.
  ASSERT_GT(all.size(), 50u);
  std::set<std::string> keys;
  // A parameter listed here would have two writers, and the later one would silently win.
  const std::set<std::string> owned = {"net.ipv4.ip_forward",
                                       "net.nf_conntrack_max",
                                       "net.netfilter.nf_conntrack_max",
                                       "net.netfilter.nf_conntrack_tcp_timeout_established",
                                       "net.netfilter.nf_conntrack_udp_timeout",
                                       "net.ipv4.tcp_congestion_control"};
  for (const auto& [dir, key, name] : all) {
    SCOPED_TRACE(key);
    ASSERT_EQ(dir.rfind("/proc/sys/", 0), 0u);
    std::string dotted = dir.substr(strlen("/proc/sys/"));
    for (char& c : dotted)
      if (c == '/') c = '.';
    // For example, directory /proc/sys/net/ipv4 and name tcp_rmem must have the key
    // net.ipv4.tcp_rmem.
    EXPECT_EQ(key, dotted + "." + name);
    // With no slash or dot allowed, a name cannot lead out of its directory.
    EXPECT_EQ(name.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789_-"), std::string::npos);
    EXPECT_EQ(dir.find(".."), std::string::npos);
    // The full path with its slash has at most 127 characters, so it fits in 128 bytes with the
    // terminator.
    EXPECT_LT(dir.size() + 1 + name.size(), 128u);
    EXPECT_TRUE(keys.insert(key).second) << "twice";
    EXPECT_EQ(owned.count(key), 0u);
  }
}

}  // namespace

// A valid zone goes to /tmp/TZ with a newline and to the TZ variable without one. A space, a
// semicolon or a line break makes the value invalid, and the last good zone then stays in the
// file.
TEST_F(Tuning, TimeZoneIsAppliedWhenItIsOne) {
  update_timezone();  // none set: nothing written
  EXPECT_FALSE(w->exists("/tmp/TZ"));
  nvram_set("time_zone", "CET-1CEST,M3.5.0,M10.5.0/3");
  update_timezone();
  EXPECT_EQ(file("/tmp/TZ"), "CET-1CEST,M3.5.0,M10.5.0/3\n");
  EXPECT_STREQ(getenv("TZ"), "CET-1CEST,M3.5.0,M10.5.0/3");
  for (const char* bad : {"CET-1 CEST", "x;reboot", "CET\n-1"}) {
    nvram_set("time_zone", bad);
    update_timezone();
    EXPECT_EQ(file("/tmp/TZ"), "CET-1CEST,M3.5.0,M10.5.0/3\n") << bad;
  }
  EXPECT_TRUE(logged("time_zone holds no POSIX time-zone string"));
  // The environment belongs to the whole process, so a zone left here would change local times in
  // later tests; tzset makes the C library drop it too.
  unsetenv("TZ");
  tzset();
}
