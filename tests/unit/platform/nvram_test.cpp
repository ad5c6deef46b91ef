// The settings store in one process: semantics, the convenience forms, snapshots, listing, the
// trace, the flash copy and boot, and what a damaged file does.
#include "core/nvram.h"

#include <fcntl.h>
#include <ftw.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "core/nvram_cli.h"
#include "platform/store/nvram_engine.h"
#include "platform/world/world_record.h"

namespace {

std::string slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

void spit(const std::string& path, const std::string& data) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << data;
}

ino_t inode_of(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

class Nvram : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/nvram-unit-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    w_ = std::make_unique<world::RecordingWorld>(root_);
    world::set_world(w_.get());
    nvram_engine::close();
  }
  void TearDown() override {
    nvram_engine::close();
    world::set_world(nullptr);
    nftw(
        root_.c_str(),
        [](const char* p, const struct stat*, int, struct FTW*) { return remove(p); }, 16,
        FTW_DEPTH | FTW_PHYS);
  }
  std::string live() const { return root_ + "/tmp/nvram/store"; }
  std::string flash() const { return root_ + "/etc/nvram/store"; }
  // A fresh process would open the store anew.
  void reopen() { nvram_engine::close(); }
  // First use after a reboot: /tmp is empty again.
  void reboot() {
    nvram_engine::close();
    ASSERT_EQ(unlink(live().c_str()), 0);
  }
  std::vector<std::string> entries() {
    std::vector<std::string> out;
    nvram_foreach([&](std::string_view k, std::string_view v) {
      out.push_back(std::string(k) + "=" + std::string(v));
    });
    return out;
  }
  // Changes a store file on disk, then gives it valid checks again: damage in the layout that
  // no checksum catches.
  template <class F>
  void craft(const std::string& path, F change) {
    std::string f = slurp(path);
    ASSERT_GE(f.size(), 64u);
    change(f);
    nvram_engine::seal(f.data(), f.size());
    spit(path, f);
  }
  bool logged_contains(const std::string& text) const {
    for (const std::string& l : w_->log)
      if (l.find(text) != std::string::npos) return true;
    return false;
  }
  // Mappings of live store files this process holds, replaced ones included.
  size_t store_mappings() const {
    std::ifstream maps("/proc/self/maps");
    size_t n = 0;
    for (std::string line; std::getline(maps, line);)
      n += line.find(root_ + "/tmp/nvram/store") != std::string::npos;
    return n;
  }

  std::string root_;
  std::unique_ptr<world::RecordingWorld> w_;
};

TEST_F(Nvram, SetGetUnsetAndEmptyValues) {
  EXPECT_EQ(nvram_get("lan_ipaddr"), nullptr);
  EXPECT_STREQ(nvram_safe_get("lan_ipaddr"), "");
  EXPECT_FALSE(nvram_exists("lan_ipaddr"));
  EXPECT_TRUE(nvram_empty("lan_ipaddr"));

  ASSERT_EQ(nvram_set("lan_ipaddr", "192.168.1.1"), 0);
  EXPECT_STREQ(nvram_get("lan_ipaddr"), "192.168.1.1");
  ASSERT_EQ(nvram_set("lan_ipaddr", "10.0.0.1"), 0);
  EXPECT_STREQ(nvram_get("lan_ipaddr"), "10.0.0.1");

  // An empty value is a value.
  ASSERT_EQ(nvram_set("wan_dns", ""), 0);
  EXPECT_NE(nvram_get("wan_dns"), nullptr);
  EXPECT_TRUE(nvram_exists("wan_dns"));
  EXPECT_TRUE(nvram_empty("wan_dns"));

  EXPECT_EQ(nvram_unset("lan_ipaddr"), 0);
  EXPECT_EQ(nvram_get("lan_ipaddr"), nullptr);
  EXPECT_EQ(nvram_unset("lan_ipaddr"), -1);
  EXPECT_EQ(nvram_safe_unset("lan_ipaddr"), 0);
  EXPECT_EQ(nvram_safe_unset("wan_dns"), 0);
  EXPECT_FALSE(nvram_exists("wan_dns"));

  // The same, seen by a process that opens the store afterwards.
  ASSERT_EQ(nvram_set("a", "1"), 0);
  ASSERT_EQ(nvram_set("b", ""), 0);
  reopen();
  EXPECT_STREQ(nvram_get("a"), "1");
  EXPECT_STREQ(nvram_get("b"), "");
  EXPECT_EQ(nvram_get("lan_ipaddr"), nullptr);
}

TEST_F(Nvram, RefusesBadKeysAndStoresNothing) {
  ASSERT_EQ(nvram_set("keep", "1"), 0);
  const char* bad[] = {"", "a=b", "=", "line\nbreak", "tab\tkey", "\x01S", "bell\x07", "\x1f"};
  for (const char* k : bad) {
    testing::internal::CaptureStderr();
    EXPECT_EQ(nvram_set(k, "v"), -1) << k;
    EXPECT_EQ(nvram_unset(k), -1) << k;
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("refused"), std::string::npos) << k;
    EXPECT_EQ(nvram_get(k), nullptr) << k;
  }
  EXPECT_EQ(nvram_set(nullptr, "v"), -1);
  // A value may not smuggle a NUL in.
  EXPECT_EQ(nvram_set("nul", std::string_view("a\0b", 3)), -1);
  EXPECT_EQ(nvram_get("nul"), nullptr);
  EXPECT_EQ(entries(), std::vector<std::string>{"keep=1"});
  EXPECT_TRUE(w_->trace_of("nvram set").size() == 1);
}

TEST_F(Nvram, AnyByteButNulRoundTrips) {
  std::string all;
  for (int c = 1; c < 256; ++c) all += static_cast<char>(c);
  const std::string script = "#!/bin/sh\nkey=value\n\techo \"a=b\" 'x'\r\n\n";
  const std::string big(200000, 'x');  // larger than the whole log area
  ASSERT_EQ(nvram_set("all_bytes", all), 0);
  ASSERT_EQ(nvram_set("script", script.c_str()), 0);
  ASSERT_EQ(nvram_set("eq", "=a==b="), 0);
  ASSERT_EQ(nvram_set("big", big), 0);
  auto check = [&] {
    EXPECT_EQ(nvram_safe_get("all_bytes"), all);
    EXPECT_EQ(nvram_safe_get("script"), script);
    EXPECT_STREQ(nvram_get("eq"), "=a==b=");
    EXPECT_EQ(nvram_safe_get("big"), big);
  };
  check();
  reopen();
  check();
  ASSERT_EQ(nvram_commit(), 0);
  reboot();
  check();
}

TEST_F(Nvram, IntegersAndMatches) {
  struct {
    const char* value;
    int n;
  } cases[] = {{"42", 42},
               {"-7", -7},
               {"0012", 12},
               {" 5", 5},
               {"12abc", 12},
               {"abc", 0},
               {"", 0},
               {"99999999999", INT_MAX},
               {"-99999999999", INT_MIN}};
  for (const auto& c : cases) {
    ASSERT_EQ(nvram_set("n", c.value), 0);
    EXPECT_EQ(nvram_geti("n"), c.n) << c.value;
  }
  EXPECT_EQ(nvram_geti("unset"), 0);

  ASSERT_EQ(nvram_seti("port", -80), 0);
  EXPECT_STREQ(nvram_get("port"), "-80");
  EXPECT_TRUE(nvram_matchi("port", -80));
  EXPECT_FALSE(nvram_invmatchi("port", -80));
  EXPECT_TRUE(nvram_invmatchi("port", 80));
  ASSERT_EQ(nvram_set("lead", "05"), 0);
  EXPECT_FALSE(nvram_matchi("lead", 5));  // against the decimal text of n

  ASSERT_EQ(nvram_set("proto", "dhcp"), 0);
  EXPECT_TRUE(nvram_match("proto", "dhcp"));
  EXPECT_FALSE(nvram_match("proto", "dhc"));
  EXPECT_FALSE(nvram_invmatch("proto", "dhcp"));
  EXPECT_TRUE(nvram_invmatch("proto", "static"));
  EXPECT_FALSE(nvram_match("unset", ""));
  EXPECT_TRUE(nvram_invmatch("unset", "dhcp"));
  EXPECT_FALSE(nvram_matchi("unset", 0));
}

TEST_F(Nvram, DefaultsStoreOnlyWhenUnset) {
  EXPECT_STREQ(nvram_default_get("ip_conntrack_max", "4096"), "4096");
  EXPECT_STREQ(nvram_get("ip_conntrack_max"), "4096");
  EXPECT_STREQ(nvram_default_get("ip_conntrack_max", "65536"), "4096");

  ASSERT_EQ(nvram_set("stored_empty", ""), 0);
  EXPECT_STREQ(nvram_default_get("stored_empty", "1"), "");
  EXPECT_STREQ(nvram_get("stored_empty"), "");

  EXPECT_EQ(nvram_default_geti("timeout", 180), 180);
  EXPECT_STREQ(nvram_get("timeout"), "180");
  ASSERT_EQ(nvram_set("timeout", "30"), 0);
  EXPECT_EQ(nvram_default_geti("timeout", 180), 30);

  EXPECT_TRUE(nvram_default_match("wan_proto", "dhcp", "dhcp"));
  EXPECT_FALSE(nvram_default_match("wan_proto", "static", "pppoe"));
  EXPECT_TRUE(nvram_default_matchi("ppp_nat", 1, 1));
  EXPECT_FALSE(nvram_default_matchi("ppp_nat", 0, 0));  // already stored as 1
  EXPECT_STREQ(nvram_get("ppp_nat"), "1");

  EXPECT_STREQ(nvram_default_nget("1", "%s_nat", "eth2"), "1");
  EXPECT_STREQ(nvram_get("eth2_nat"), "1");
  EXPECT_EQ(nvram_default_ngeti(1500, "%s_mtu", "eth2"), 1500);
  EXPECT_EQ(nvram_default_ngeti(9000, "%s_mtu", "eth2"), 1500);
  EXPECT_TRUE(nvram_default_nmatchi(0, 0, "wl%d_isolation", 0));
  EXPECT_FALSE(nvram_default_nmatchi(1, 1, "wl%d_isolation", 0));
  // A refused key: the default comes back, nothing is stored.
  EXPECT_STREQ(nvram_default_get("bad=key", "x"), "x");
  EXPECT_EQ(nvram_get("bad=key"), nullptr);
}

TEST_F(Nvram, FormattedKeysPrefixAndWordLists) {
  ASSERT_EQ(nvram_nset("192.168.2.1", "%s_ipaddr", "br1"), 0);
  EXPECT_STREQ(nvram_get("br1_ipaddr"), "192.168.2.1");
  EXPECT_STREQ(nvram_nget("%s_ipaddr", "br1"), "192.168.2.1");
  EXPECT_STREQ(nvram_nget("%s_ipaddr", "br9"), "");
  ASSERT_EQ(nvram_nseti(3, "filter_rule%d", 10), 0);
  EXPECT_EQ(nvram_ngeti("filter_rule%d", 10), 3);
  EXPECT_TRUE(nvram_nmatch("3", "filter_rule%d", 10));
  EXPECT_FALSE(nvram_nmatch("4", "filter_rule%d", 10));
  // A key longer than any fixed buffer.
  std::string longname(600, 'k');
  ASSERT_EQ(nvram_nset("long", "%s_%d", longname.c_str(), 1), 0);
  EXPECT_STREQ(nvram_get((longname + "_1").c_str()), "long");

  ASSERT_EQ(nvram_set("wl0_ssid", "home"), 0);
  EXPECT_STREQ(nvram_prefix_get("ssid", "wl0"), "home");
  EXPECT_STREQ(nvram_prefix_get("ssid", "wl1"), "");

  ASSERT_EQ(nvram_set("lan_ifnames", "eth0 eth1  wlan0"), 0);
  EXPECT_TRUE(nvhas("lan_ifnames", "eth1"));
  EXPECT_TRUE(nvhas("lan_ifnames", "wlan0"));
  EXPECT_FALSE(nvhas("lan_ifnames", "eth"));
  EXPECT_FALSE(nvhas("lan_ifnames", ""));
  EXPECT_FALSE(nvhas("unset", "eth0"));
}

TEST_F(Nvram, StateSnapshots) {
  ASSERT_EQ(nvram_set("syslogd_enable", "1"), 0);
  const char* list = "syslogd_enable syslogd_rem_ip klogd_enable";
  EXPECT_NE(nvram_states(list), 0);  // no snapshot yet
  EXPECT_EQ(nvram_states(list), 0);
  reopen();
  EXPECT_EQ(nvram_states(list), 0);  // the snapshot outlives the process
  ASSERT_EQ(nvram_set("syslogd_rem_ip", "10.0.0.9"), 0);
  EXPECT_NE(nvram_states(list), 0);
  EXPECT_EQ(nvram_states(list), 0);
  ASSERT_EQ(nvram_set("syslogd_rem_ip", ""), 0);  // set to empty differs from unset
  EXPECT_NE(nvram_states(list), 0);
  ASSERT_EQ(nvram_unset("syslogd_rem_ip"), 0);
  EXPECT_NE(nvram_states(list), 0);
  EXPECT_EQ(nvram_states("syslogd_enable"), 1);  // another list has its own snapshot
  nvram_delstates(list);
  EXPECT_NE(nvram_states(list), 0);
  EXPECT_EQ(nvram_states(list), 0);

  EXPECT_NE(nvram_state_change("static_leases"), 0);  // first call
  EXPECT_EQ(nvram_state_change("static_leases"), 0);
  ASSERT_EQ(nvram_set("static_leases", "aa:bb=host=10.0.0.5"), 0);
  EXPECT_NE(nvram_state_change("static_leases"), 0);
  EXPECT_EQ(nvram_state_change("static_leases"), 0);

  // A separate namespace: never listed, never counted, never on flash.
  EXPECT_EQ(entries(),
            (std::vector<std::string>{"static_leases=aa:bb=host=10.0.0.5", "syslogd_enable=1"}));
  EXPECT_EQ(nvram_size(), static_cast<int>(strlen("static_leases=aa:bb=host=10.0.0.5") +
                                           strlen("syslogd_enable=1") + 3));
  ASSERT_EQ(nvram_commit(), 0);
  std::string f = slurp(flash());
  EXPECT_EQ(f.find("klogd_enable"), std::string::npos);  // named only by the snapshot
  EXPECT_NE(f.find("syslogd_enable"), std::string::npos);
  reboot();
  EXPECT_NE(nvram_states(list), 0);  // snapshots do not survive a reboot

  // nvram_clear erases them with everything else.
  ASSERT_EQ(nvram_set("syslogd_enable", "1"), 0);
  EXPECT_EQ(nvram_states(list), 0);
  nvram_clear();
  EXPECT_TRUE(entries().empty());
  ASSERT_EQ(nvram_set("syslogd_enable", "1"), 0);
  EXPECT_NE(nvram_states(list), 0);
}

TEST_F(Nvram, GetallListsSortedEntries) {
  ASSERT_EQ(nvram_set("b", "2"), 0);
  ASSERT_EQ(nvram_set("a", "x=y"), 0);
  ASSERT_EQ(nvram_set("c", ""), 0);
  ASSERT_EQ(nvram_set("ab", "multi\nline"), 0);
  static const char kAll[] = "a=x=y\0ab=multi\nline\0b=2\0c=\0";  // plus the final NUL
  const std::string want(kAll, sizeof kAll);
  ASSERT_EQ(nvram_size(), static_cast<int>(want.size()));
  std::vector<char> buf(want.size(), '#');
  ASSERT_EQ(nvram_getall(buf.data(), static_cast<int>(buf.size())), 0);
  EXPECT_EQ(std::string(buf.data(), buf.size()), want);
  EXPECT_EQ(nvram_getall(buf.data(), static_cast<int>(buf.size()) - 1), -1);
  // Sorted across the base and the log, with overrides and removals folded in.
  ASSERT_EQ(nvram_commit(), 0);
  reboot();
  ASSERT_EQ(nvram_set("aa", "new"), 0);
  ASSERT_EQ(nvram_set("b", "3"), 0);
  ASSERT_EQ(nvram_unset("ab"), 0);
  EXPECT_EQ(entries(), (std::vector<std::string>{"a=x=y", "aa=new", "b=3", "c="}));
  nvram_clear();
  EXPECT_EQ(nvram_size(), 1);
  char one[1] = {'#'};
  EXPECT_EQ(nvram_getall(one, 1), 0);
  EXPECT_EQ(one[0], '\0');
}

TEST_F(Nvram, TraceLinesHideSecrets) {
  ASSERT_EQ(nvram_set("lan_ipaddr", "10.0.0.1"), 0);
  ASSERT_EQ(nvram_set("motd", "hello world"), 0);
  ASSERT_EQ(nvram_unset("motd"), 0);
  EXPECT_EQ(nvram_unset("motd"), -1);  // nothing removed, nothing traced
  ASSERT_EQ(nvram_commit(), 0);
  nvram_clear();
  EXPECT_EQ(w_->lines, (std::vector<std::string>{"nvram set lan_ipaddr=10.0.0.1",
                                                 "nvram set 'motd=hello world'", "nvram unset motd",
                                                 "nvram commit", "nvram clear"}));
  w_->lines.clear();
  const char* secret[] = {"http_passwd", "pppoe_password",       "openvpn_secret", "wl0_wpa_psk",
                          "openvpn_key", "sshd_authorized_keys", "PPP_PASSWORD"};
  for (const char* k : secret) {
    ASSERT_EQ(nvram_set(k, "hunter2"), 0);
    EXPECT_STREQ(nvram_get(k), "hunter2");
  }
  ASSERT_EQ(w_->lines.size(), std::size(secret));
  for (size_t i = 0; i < std::size(secret); ++i) {
    EXPECT_EQ(w_->lines[i], std::string("nvram set '") + secret[i] + "=<hidden>'");
    EXPECT_EQ(w_->lines[i].find("hunter2"), std::string::npos);
  }
}

TEST_F(Nvram, LongRunsOfSetsAppendInsteadOfRewriting) {
  // A store of some size, then many sets: the file is replaced only when its log fills.
  for (int i = 0; i < 500; ++i) ASSERT_EQ(nvram_nseti(i, "base_%d", i), 0);
  ASSERT_EQ(nvram_commit(), 0);
  reboot();
  ASSERT_EQ(nvram_geti("base_7"), 7);
  ino_t ino = inode_of(live());
  int replaced = 0;
  for (int i = 0; i < 3000; ++i) {
    ASSERT_EQ(nvram_nseti(i, "run_%d", i % 700), 0);
    ino_t now = inode_of(live());
    if (now != ino) ++replaced;
    ino = now;
  }
  EXPECT_GE(replaced, 1);  // the log did fill and fold
  EXPECT_LE(replaced, 5);
  for (int k = 0; k < 700; ++k) {
    int last = 2800 + k < 3000 ? 2800 + k : 2100 + k;
    ASSERT_EQ(nvram_ngeti("run_%d", k), last) << k;
  }
  reopen();
  EXPECT_EQ(nvram_ngeti("run_%d", 699), 2799);
  EXPECT_EQ(nvram_ngeti("base_%d", 499), 499);
}

TEST_F(Nvram, PointersOutliveLaterChanges) {
  ASSERT_EQ(nvram_set("wan_ipaddr", "198.51.100.7"), 0);
  const char* old = nvram_get("wan_ipaddr");
  for (int i = 0; i < 3000; ++i) ASSERT_EQ(nvram_nseti(i, "churn_%d", i % 50), 0);
  ASSERT_EQ(nvram_set("wan_ipaddr", "203.0.113.9"), 0);
  nvram_clear();
  EXPECT_STREQ(old, "198.51.100.7");
  EXPECT_EQ(nvram_get("wan_ipaddr"), nullptr);
}

TEST_F(Nvram, CommitAndBootFromFlash) {
  ASSERT_EQ(nvram_set("kept", "on flash"), 0);
  ASSERT_EQ(nvram_set("gone", "x"), 0);
  ASSERT_EQ(nvram_commit(), 0);
  ASSERT_EQ(nvram_set("late", "not committed"), 0);
  ASSERT_EQ(nvram_unset("gone"), 0);
  // The flash copy is replaced whole: no temporary file stays behind.
  std::vector<std::string> names;
  ASSERT_EQ(w_->list_dir("/etc/nvram", names), 0);
  EXPECT_EQ(names, std::vector<std::string>{"store"});
  reboot();
  EXPECT_STREQ(nvram_get("kept"), "on flash");
  EXPECT_STREQ(nvram_get("gone"), "x");
  EXPECT_EQ(nvram_get("late"), nullptr);
  // No flash copy at all: an empty store.
  ASSERT_EQ(unlink(flash().c_str()), 0);
  reboot();
  EXPECT_TRUE(entries().empty());
  EXPECT_EQ(nvram_engine::damage_reports(), 0u);
}

TEST_F(Nvram, AsyncCommitWritesInTheBackground) {
  ASSERT_EQ(nvram_set("wl0_ssid", "async"), 0);
  nvram_async_commit();
  EXPECT_EQ(w_->trace_of("nvram commit").size(), 1u);
  // The committer is not our child: wait for its rename.
  for (int i = 0; i < 500 && slurp(flash()).find("async") == std::string::npos; ++i) usleep(10000);
  EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);  // nothing left for us to reap
  reboot();
  EXPECT_STREQ(nvram_get("wl0_ssid"), "async");
}

TEST_F(Nvram, ValuesToFiles) {
  const std::string pem = "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n";
  ASSERT_EQ(nvram_set("openvpn_ca", pem.c_str()), 0);
  ASSERT_EQ(nvram_set("openvpn_key", "private"), 0);
  ASSERT_EQ(mkdir((root_ + "/tmp/openvpn").c_str(), 0755), 0);
  EXPECT_EQ(nvram2file("openvpn_ca", "/tmp/openvpn/ca.crt"), 0);
  EXPECT_EQ(slurp(root_ + "/tmp/openvpn/ca.crt"), pem);
  EXPECT_EQ(write_nvram("/tmp/openvpn/key", "openvpn_key"), 0);
  EXPECT_EQ(slurp(root_ + "/tmp/openvpn/key"), "private");
  struct stat st;
  ASSERT_EQ(stat((root_ + "/tmp/openvpn/key").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 077, 0u);
  EXPECT_EQ(writenvram("unset_key", "/tmp/openvpn/none"), -1);
  EXPECT_NE(access((root_ + "/tmp/openvpn/none").c_str(), F_OK), 0);

  char* buf = nullptr;
  size_t len = 0;
  FILE* mem = open_memstream(&buf, &len);
  EXPECT_EQ(fwritenvram("openvpn_ca", mem), 0);
  EXPECT_EQ(fwritenvram("unset_key", mem), -1);
  fclose(mem);
  EXPECT_EQ(std::string(buf, len), pem);
  free(buf);
}

// The header fields a crafted file changes, and where a base entry of the file lives.
uint32_t field(const std::string& f, size_t at) {
  uint32_t v;
  memcpy(&v, f.data() + at, 4);
  return v;
}
void set_field(std::string& f, size_t at, uint32_t v) { memcpy(f.data() + at, &v, 4); }
constexpr size_t kCount = 12, kLogStart = 16, kIndex = 64;

// Damaged live files: reported once, and read as far as they are sound, the rest from the flash
// copy; left untouched until a set replaces them whole. Damage to the frame is seen by every
// reader; a changed byte inside the base is seen by the first writer, which checks the whole
// file before it builds on it.
struct Damage {
  const char* name;
  void (*spoil)(std::string& file);
  bool seen_by_readers;
  const char* first;   // what the store then holds: "flash" is the flash copy's value,
  const char* second;  // "changed" and "live only" the uncommitted ones; nullptr: unset
};

const Damage kDamages[] = {
    {"empty", [](std::string& f) { f.clear(); }, true, "flash", nullptr},
    {"cut_in_header", [](std::string& f) { f.resize(20); }, true, "flash", nullptr},
    // The base and the records before the cut still read.
    {"cut_in_half", [](std::string& f) { f.resize(f.size() / 2); }, true, "changed", "live only"},
    {"garbage", [](std::string& f) { f.assign(f.size(), 'Z'); }, true, "flash", nullptr},
    // The only base entry's offset: the log still holds both changes.
    {"base_byte", [](std::string& f) { f[kIndex + 2] ^= 0x20; }, false, "changed", "live only"},
    // The one record that fails its check is dropped; the later one stays.
    {"log_record",
     [](std::string& f) {
       size_t at = f.find("second");
       ASSERT_NE(at, std::string::npos);
       f[at] = 'S';
     },
     true, "changed", nullptr},
    {"byte_order",
     [](std::string& f) {
       std::swap(f[4], f[7]);
       std::swap(f[5], f[6]);
     },
     true, "flash", nullptr},
};

class NvramDamage : public Nvram, public ::testing::WithParamInterface<Damage> {};

TEST_P(NvramDamage, KeepsWhatReadsAndTakesTheRestFromFlash) {
  const Damage& d = GetParam();
  ASSERT_EQ(nvram_set("first", "flash"), 0);
  ASSERT_EQ(nvram_commit(), 0);
  reboot();  // the live store now holds "first" in its base
  ASSERT_EQ(nvram_set("second", "live only"), 0);
  ASSERT_EQ(nvram_set("first", "changed"), 0);
  nvram_engine::close();
  std::string file = slurp(live());
  d.spoil(file);
  spit(live(), file);
  auto holds = [&](const char* key, const char* want) {
    if (want == nullptr)
      EXPECT_EQ(nvram_get(key), nullptr) << key;
    else
      EXPECT_STREQ(nvram_get(key), want) << key;
  };

  unsigned before = nvram_engine::damage_reports();
  testing::internal::CaptureStderr();
  if (d.seen_by_readers) {
    holds("first", d.first);
    holds("second", d.second);
    EXPECT_EQ(slurp(live()), file);  // reads do not touch it
  }
  ASSERT_EQ(nvram_set("third", "3"), 0);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("live store"), std::string::npos) << err;
  EXPECT_NE(err.find("damaged"), std::string::npos) << err;
  EXPECT_EQ(nvram_engine::damage_reports(), before + 1);  // once, not per read
  ASSERT_FALSE(w_->log.empty());
  EXPECT_NE(w_->log.back().find("damaged"), std::string::npos);

  // The set replaced the file whole: what was recovered plus the new value.
  EXPECT_NE(slurp(live()), file);
  reopen();
  holds("first", d.first);
  holds("second", d.second);
  EXPECT_STREQ(nvram_get("third"), "3");
  EXPECT_EQ(nvram_engine::damage_reports(), before + 1);
}

INSTANTIATE_TEST_SUITE_P(Files, NvramDamage, ::testing::ValuesIn(kDamages),
                         [](const auto& info) { return std::string(info.param.name); });

// A writer that finds the live base damaged keeps every uncommitted change that still reads,
// takes the flash copy's value where it has one, and names what it dropped.
TEST_F(Nvram, DamagedLiveBaseKeepsUncommittedChanges) {
  for (int i = 0; i < 50; ++i) ASSERT_EQ(nvram_nset("committed", "c_%02d", i), 0);
  ASSERT_EQ(nvram_commit(), 0);
  reboot();
  // Enough changes to fill the log: most are folded into the live base, uncommitted.
  ASSERT_EQ(nvram_set("c_07", "changed too"), 0);
  for (int i = 0; i < 600; ++i) ASSERT_EQ(nvram_nset("changed", "u_%03d", i), 0);
  nvram_engine::close();
  std::string f = slurp(live());
  for (std::string_view entry :
       {std::string_view("u_123\0changed", 13), std::string_view("c_07\0ch", 7)}) {
    size_t at = f.find(entry);
    ASSERT_LT(at, field(f, kLogStart));  // in the base, not in the log
    f[at + entry.size() - 1] ^= 0x01;    // one bit of the value
  }
  spit(live(), f);

  testing::internal::CaptureStderr();
  ASSERT_EQ(nvram_set("after", "1"), 0);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("damaged (checksum mismatch)"), std::string::npos) << err;
  EXPECT_NE(err.find("1 taken from the flash copy (c_07)"), std::string::npos) << err;
  EXPECT_NE(err.find("2 unreadable dropped (c_07, u_123)"), std::string::npos) << err;
  reopen();
  int kept = 0;
  for (int i = 0; i < 600; ++i) kept += nvram_nmatch("changed", "u_%03d", i);
  EXPECT_EQ(kept, 599);
  EXPECT_EQ(nvram_get("u_123"), nullptr);
  EXPECT_STREQ(nvram_get("c_07"), "committed");  // its last committed value
  EXPECT_STREQ(nvram_get("c_08"), "committed");
  EXPECT_STREQ(nvram_get("after"), "1");
}

// A damaged flash copy costs what the damage touched, with the previous copy's values for it;
// the damaged file is set aside by the next commit, never overwritten.
struct FlashDamage {
  const char* name;
  bool two_commits;  // whether a previous copy exists
  void (*spoil)(std::string& file);
  size_t entries;        // what the boot then finds
  const char* k42;       // the value of the key the damage touched (nullptr: dropped)
  const char* k41;       // and of one it did not touch
  const char* reported;  // in the message
};

void flip_value_of_k42(std::string& f) {
  size_t at = f.find(std::string_view("k42\0", 4));
  ASSERT_NE(at, std::string::npos);
  f[at + 5] ^= 0x04;
}

const FlashDamage kFlashDamages[] = {
    {"one_bit_with_previous", true, flip_value_of_k42, 100, "value", "value 41",
     "99 entries kept, 1 taken from the previous copy (k42), 1 unreadable dropped (k42)"},
    {"one_bit_alone", false, flip_value_of_k42, 99, nullptr, "value 41",
     "99 entries kept, 1 unreadable dropped (k42)"},
    {"header_with_previous", true, [](std::string& f) { f[0] ^= 0xff; }, 100, "value", "value",
     "nothing in it reads; 100 entries taken from the previous copy"},
};

class NvramFlashDamage : public Nvram, public ::testing::WithParamInterface<FlashDamage> {};

TEST_P(NvramFlashDamage, CostsOnlyWhatTheDamageTouched) {
  const FlashDamage& d = GetParam();
  for (int i = 0; i < 100; ++i) ASSERT_EQ(nvram_nset("value", "k%d", i), 0);
  if (d.two_commits) {
    ASSERT_EQ(nvram_commit(), 0);
    for (int i = 0; i < 100; ++i)
      ASSERT_EQ(nvram_nset(("value " + std::to_string(i)).c_str(), "k%d", i), 0);
    ASSERT_EQ(nvram_unset("k99"), 0);
    ASSERT_EQ(nvram_set("router_name", "home"), 0);
  } else {
    for (int i = 0; i < 100; ++i)
      ASSERT_EQ(nvram_nset(("value " + std::to_string(i)).c_str(), "k%d", i), 0);
  }
  ASSERT_EQ(nvram_commit(), 0);
  std::string f = slurp(flash());
  d.spoil(f);
  spit(flash(), f);

  reboot();
  testing::internal::CaptureStderr();
  std::vector<std::string> all = entries();
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(all.size(), d.entries) << err;
  EXPECT_NE(err.find("flash copy"), std::string::npos) << err;
  EXPECT_NE(err.find(d.reported), std::string::npos) << err;
  EXPECT_NE(err.find("the next commit sets the file aside"), std::string::npos) << err;
  if (d.k42 == nullptr)
    EXPECT_EQ(nvram_get("k42"), nullptr);
  else
    EXPECT_STREQ(nvram_get("k42"), d.k42);
  EXPECT_STREQ(nvram_get("k41"), d.k41);
  EXPECT_EQ(slurp(flash()), f);  // booting reads it and nothing more

  testing::internal::CaptureStderr();
  ASSERT_EQ(nvram_commit(), 0);
  err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("set aside as " + flash() + ".damaged"), std::string::npos) << err;
  EXPECT_EQ(slurp(flash() + ".damaged"), f);
  reboot();
  testing::internal::CaptureStderr();
  EXPECT_EQ(entries().size(), d.entries);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  // A second damage does not overwrite the first one set aside.
  ASSERT_EQ(nvram_set("x", "1"), 0);
  std::string g = slurp(flash());
  g[0] ^= 0xff;
  spit(flash(), g);
  testing::internal::CaptureStderr();
  ASSERT_EQ(nvram_commit(), 0);
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(slurp(flash() + ".damaged"), f);
  EXPECT_EQ(slurp(flash() + ".damaged.2"), g);
}

INSTANTIATE_TEST_SUITE_P(Files, NvramFlashDamage, ::testing::ValuesIn(kFlashDamages),
                         [](const auto& info) { return std::string(info.param.name); });

// A flash copy that cannot be read (here: a link that loops, as an I/O error or a lack of memory
// would do) is an error, not an empty store: nothing is made from it and nothing replaces it.
TEST_F(Nvram, UnreadableFlashCopyIsAnErrorNotAnEmptyStore) {
  ASSERT_EQ(nvram_set("router_name", "home"), 0);
  ASSERT_EQ(nvram_commit(), 0);
  const std::string good = slurp(flash());
  ASSERT_EQ(rename(flash().c_str(), (flash() + ".real").c_str()), 0);
  ASSERT_EQ(symlink("store", flash().c_str()), 0);

  for (bool live_damaged : {false, true}) {
    SCOPED_TRACE(live_damaged ? "beside a damaged live store" : "at first use");
    nvram_engine::close();
    unlink(live().c_str());
    if (live_damaged) spit(live(), "not a store at all, longer than a header............");
    const std::string live_before = live_damaged ? slurp(live()) : "";
    unsigned errors = nvram_engine::read_errors();
    testing::internal::CaptureStderr();
    EXPECT_EQ(nvram_get("router_name"), nullptr);
    EXPECT_EQ(nvram_set("router_name", "factory"), -1);
    nvram_clear();
    EXPECT_EQ(nvram_commit(), -1);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_GT(nvram_engine::read_errors(), errors);
    EXPECT_NE(err.find("cannot read the flash copy"), std::string::npos) << err;
    EXPECT_TRUE(logged_contains("cannot read the flash copy"));
    // No live store made from nothing, the damaged one left as it was, the link in place.
    if (live_damaged)
      EXPECT_EQ(slurp(live()), live_before);
    else
      EXPECT_NE(access(live().c_str(), F_OK), 0);
    char target[16] = {};
    EXPECT_EQ(readlink(flash().c_str(), target, sizeof target - 1), 5);
  }
  // Once it reads again, everything is there.
  nvram_engine::close();
  unlink(live().c_str());
  ASSERT_EQ(rename((flash() + ".real").c_str(), flash().c_str()), 0);
  EXPECT_STREQ(nvram_get("router_name"), "home");
  EXPECT_EQ(slurp(flash()), good);
}

// Files that pass every checksum yet are wrong in their layout: refused where they are checked,
// and never read beyond their base.
TEST_F(Nvram, CraftedFilesNeverReadPastTheBase) {
  ASSERT_EQ(nvram_set("a", "1"), 0);
  ASSERT_EQ(nvram_set("b", "2"), 0);
  ASSERT_EQ(nvram_set("c", "3"), 0);
  ASSERT_EQ(nvram_commit(), 0);
  reboot();
  ASSERT_STREQ(nvram_get("a"), "1");  // the live store now holds the three in its base
  nvram_engine::close();
  // The last entry's key ends on the base's last byte: its value would be the log area's bytes,
  // here anything but NUL up to the end of the file.
  craft(live(), [](std::string& f) {
    uint32_t count = field(f, kCount), end = field(f, kLogStart);
    std::string key = "zz";
    memcpy(f.data() + end - 1 - key.size(), key.data(), key.size());
    f[end - 1] = '\0';
    set_field(f, kIndex + 4 * (count - 1), end - 1 - static_cast<uint32_t>(key.size()));
    std::fill(f.begin() + end, f.end(), 'x');
  });
  testing::internal::CaptureStderr();
  const char* zz = nvram_get("zz");
  std::vector<std::string> all = entries();
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(zz, nullptr);
  for (const std::string& e : all) EXPECT_EQ(e.find("xx"), std::string::npos) << e.substr(0, 40);
  EXPECT_NE(err.find("unterminated base"), std::string::npos) << err;
  EXPECT_STREQ(nvram_get("a"), "1");  // the flash copy stands in

  // A flash copy whose index is out of key order: the boot reads it as damaged, and every entry
  // it lists can be read back, before and after a set.
  craft(flash(), [](std::string& f) {
    uint32_t first = field(f, kIndex), second = field(f, kIndex + 4);
    set_field(f, kIndex, second);
    set_field(f, kIndex + 4, first);
  });
  nvram_engine::close();
  unlink(live().c_str());
  testing::internal::CaptureStderr();
  auto readable = [&] {
    std::vector<std::string> listed = entries();
    for (const std::string& e : listed) {
      std::string k = e.substr(0, e.find('='));
      EXPECT_NE(nvram_get(k.c_str()), nullptr) << k;
    }
    return listed.size();
  };
  EXPECT_GE(readable(), 2u);
  ASSERT_EQ(nvram_set("a", "10"), 0);
  EXPECT_STREQ(nvram_get("a"), "10");
  EXPECT_GE(readable(), 2u);
  err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("index out of key order"), std::string::npos) << err;
}

// A process that loops keeps what it maps bounded: a replaced file goes at once when nothing was
// handed out from it, and at the next loop turn otherwise.
TEST_F(Nvram, ReplacedFilesDoNotStayMapped) {
  ASSERT_EQ(nvram_set("wan_ipaddr", "198.51.100.7"), 0);
  size_t most = 0;
  for (int i = 0; i < 20000; ++i) {
    ASSERT_EQ(nvram_nseti(i, "churn_%d", i % 300), 0);
    if (i % 1000 == 0) most = std::max(most, store_mappings());
  }
  EXPECT_LE(most, 1u);  // 20000 sets replace the file some forty times
  for (int turn = 0; turn < 40; ++turn) {
    nvram_engine::loop_turn();
    ASSERT_STREQ(nvram_get("wan_ipaddr"), "198.51.100.7");
    for (int i = 0; i < 600; ++i) ASSERT_EQ(nvram_nseti(turn, "loop_%d", i), 0);
    EXPECT_LE(store_mappings(), 2u) << "turn " << turn;
  }
  // Without turns, whatever a pointer came from stays: valid to the end of the request.
  std::vector<const char*> got;
  for (int round = 0; round < 5; ++round) {
    got.push_back(nvram_get("wan_ipaddr"));
    for (int i = 0; i < 600; ++i) ASSERT_EQ(nvram_nseti(round, "more_%d", i), 0);
  }
  for (const char* p : got) EXPECT_STREQ(p, "198.51.100.7");
}

// The command line: refused keys fail, DEL is a control character, and listing entries soundly
// despite line feeds in values.
TEST_F(Nvram, CommandLine) {
  auto cli = [](std::vector<std::string> args) {
    args.insert(args.begin(), "nvram");
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    int rc = nvram_cli(static_cast<int>(args.size()), argv.data());
    std::string out = testing::internal::GetCapturedStdout();
    std::string err = testing::internal::GetCapturedStderr();
    return std::make_tuple(rc, out, err);
  };
  struct {
    std::vector<std::string> args;
    int rc;
    const char* err;  // part of the message, "" for none
  } cases[] = {
      {{"set", "motd=one\ntwo=2"}, 0, ""},  {{"set", "del\x7fkey=1"}, 1, "control character"},
      {{"unset", "bad=key"}, 1, "refused"}, {{"unset", "del\x7fkey"}, 1, "refused"},
      {{"unset", "never_set"}, 0, ""},      {{"set", "a=1"}, 0, ""},
      {{"show", "-x"}, 1, "usage"},
  };
  for (const auto& c : cases) {
    auto [rc, out, err] = cli(c.args);
    EXPECT_EQ(rc, c.rc) << c.args[0] << " " << c.args[1];
    EXPECT_NE(err.find(c.err), std::string::npos) << err;
  }
  EXPECT_EQ(nvram_set("del\x7f", "1"), -1);
  auto [rc, out, err] = cli({"show"});
  EXPECT_EQ(out, "a=1\nmotd=one\ntwo=2\n");  // raw: two entries, three lines
  std::tie(rc, out, err) = cli({"show", "-0"});
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(out, std::string("a=1\0motd=one\ntwo=2\0", 19));
  // A store that cannot be read makes get and show fail, not answer empty.
  nvram_engine::close();
  unlink(live().c_str());
  ASSERT_EQ(mkdir((root_ + "/etc").c_str(), 0755), 0);
  ASSERT_EQ(mkdir((root_ + "/etc/nvram").c_str(), 0700), 0);
  ASSERT_EQ(symlink("store", flash().c_str()), 0);
  std::tie(rc, out, err) = cli({"get", "a"});
  EXPECT_EQ(rc, 1);
  EXPECT_EQ(out, "");
  EXPECT_NE(err.find("cannot read the flash copy"), std::string::npos) << err;
  std::tie(rc, out, err) = cli({"show"});
  EXPECT_EQ(rc, 1);
}

}  // namespace
