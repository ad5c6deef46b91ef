// The QoS library on the recording world: the tc trees for a few rates and disciplines, marks
// that the filters read back, one tc process for a batch, refused words, and the tree taken by
// the real tc where this machine's kernel has what it needs.
#include "platform/qos/qos.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "tests/unit/fixture.h"

namespace {

class QosLib : public WorldTest {
 protected:
  void SetUp() override {
    WorldTest::SetUp();
    deinit_qos(nullptr, nullptr, nullptr);  // no tree from an earlier test
  }
  std::string batch() { return file("/tmp/.qos.tc"); }
};

TEST_F(QosLib, TreesForRatesAndDisciplines) {
  struct row {
    const char *name, *type, *aqd, *wan, *lan;
    int up, down;
  };
  for (const row& r : {row{"htb_sfq", "htb", "sfq", "eth1", nullptr, 2000, 8000},
                       row{"hfsc_cake_lan", "hfsc", "cake", "eth1", "imq1", 1000, 50000},
                       row{"htb_fq_codel_no_wan", "htb", "fq_codel", "xx", nullptr, 512, 4096}}) {
    SCOPED_TRACE(r.name);
    qos_tc_begin();
    ASSERT_EQ(init_qos(r.type, r.up, r.down, r.wan, 1492, "imq0", r.aqd, r.lan), 0);
    init_ackprio(r.wan);
    ASSERT_EQ(add_client_classes(210, 300, 0, 0, 10), 0);
    qos_tc_run();
    expect_golden(std::string("platform/qos_") + r.name, batch());
  }
  // One tc process per batch, whatever its length.
  EXPECT_EQ(w->trace_of("exec tc").size(), 3u);
  EXPECT_EQ(w->trace_of("exec tc")[0], "exec tc -force -batch /tmp/.qos.tc >/dev/null");
}

TEST_F(QosLib, MarksAndFiltersAgree) {
  char mark[32], value[16], mask[16];
  for (long level : {0L, 10L, 100L, 213L, 9994L, 65535L}) {
    ASSERT_NE(qos_nfmark(mark, sizeof mark, level), nullptr);
    get_tcfmark(value, level, 1);
    get_tcfmark(mask, level, 2);
    EXPECT_EQ(std::string(mark), std::string(value) + "/" + mask) << level;
  }
  EXPECT_EQ(qos_nfmark(mark, sizeof mark, 65536), nullptr);
  EXPECT_EQ(qos_nfmark(mark, sizeof mark, -1), nullptr);
  EXPECT_STREQ(get_tcfmark(value, 10, 3), "");
  EXPECT_EQ(qos_client_class(210, 100), 211);
  EXPECT_EQ(qos_client_class(210, 20), 212);
  EXPECT_EQ(qos_client_class(210, 0), 213);
  EXPECT_EQ(qos_client_class(210, 40), 214);
}

TEST_F(QosLib, RefusesWhatWouldChangeACommand) {
  EXPECT_EQ(init_qos("htb", 0, 100, "eth1", 1500, "imq0", "sfq", nullptr), -1);
  EXPECT_EQ(init_qos("htb", 100, 100, "eth1 root", 1500, "imq0", "sfq", nullptr), -1);
  EXPECT_EQ(add_client_classes(210, 1, 1, 0, 0), -1) << "no tree yet";
  EXPECT_TRUE(w->trace_of("exec tc").empty());
  ASSERT_EQ(init_qos("htb", 100, 100, "eth1", 1500, "imq0", "sfq", nullptr), 0);
  for (int k : {0, 215, 200, 9996}) EXPECT_EQ(add_client_classes(k, 1, 1, 0, 0), -1) << k;
  // A word with a blank or a comment sign would be split or cut by tc's batch reader.
  qos_tc_begin();
  qos_tc({"qdisc", "del", "dev", "eth1 #", "root"});
  qos_tc({"qdisc", "del", "dev", "eth\n1", "root"});
  EXPECT_EQ(qos_tc_run(), 0);
  EXPECT_EQ(file("/tmp/.qos.tc"), "");
  EXPECT_TRUE(logged("a tc command holds the word"));

  size_t before = w->commands.size();
  add_client_mac_srvfilter("ssh", "tcp", "22", 10, 210, "00:11:22:33:44:zz");
  add_client_ip_srvfilter("ssh", "tcp", "22", 10, 210, "10.0.0.300");
  add_client_ip_srvfilter("ssh", "tcp", "22,23", 10, 210, "10.0.0.3");
  add_client_dev_srvfilter("ssh", "tcp", "22", 10, 210, "-j");
  add_client_dev_srvfilter("-x", "dpi", "0", 10, 210, "FILTER_eth1_IN");
  EXPECT_EQ(w->commands.size(), before) << "no rule from an unfit value";
}

TEST_F(QosLib, ServiceRulesOfAClient) {
  qos_set_ipv6(true);
  add_client_mac_srvfilter("web", "both", "80:81", 20, 220, "00:11:22:33:44:aa");
  add_client_ip_srvfilter("BitTorrent", "p2p", "0", 40, 230, "192.168.1.0/24");
  add_client_dev_srvfilter("tls-expired", "risk", "0:0", 100, 240, "FILTER_eth2_OUT");
  add_client_dev_srvfilter("unknownp2p", "p2p", "0", 100, 240, "FILTER_eth2_OUT");
  qos_set_ipv6(false);
  std::string text;
  for (const std::string& l : w->trace_of("exec ip")) text += l + "\n";
  expect_golden("platform/qos_srvfilters", text);
}

// The tree a batch makes, taken by the real tc in a network namespace of its own with a veth
// as the WAN and an IFB device for the download side. This kernel has HTB but none of the
// leaf disciplines, so only the leaves may fail here; the full-kernel scenarios load them.
TEST_F(QosLib, RealTcTakesTheTree) {
  if (geteuid() != 0 || access("/usr/sbin/tc", X_OK) != 0 ||
      access("/usr/bin/unshare", X_OK) != 0) {
    printf("note: real tc check skipped (needs root, tc and unshare)\n");
    return;
  }
  qos_tc_begin();
  ASSERT_EQ(init_qos("htb", 2000, 8000, "qwan", 1500, "ifb0", "sfq", nullptr), 0);
  init_ackprio("qwan");
  ASSERT_EQ(add_client_classes(210, 300, 600, 0, 0), 0);
  qos_ingress_redirect("qwan", "ifb0");
  qos_tc_run();
  std::string out =
      check_file(batch(), "batch.tc",
                 "unshare -n sh -c 'ip link add qwan type veth peer name qpeer && ip link add ifb0 "
                 "type ifb && ip link set qwan up && ip link set ifb0 up && tc -force -batch FILE "
                 "2>&1; echo ===; tc class show dev qwan; tc class show dev ifb0; tc filter show "
                 "dev qwan; tc filter show dev ifb0'")
          .out;
  std::string errors = out.substr(0, out.find("==="));
  std::string shown = out.substr(out.find("===") + 3);
  // Each refusal names its line: only the removal of a tree that is not there, leaf qdiscs, and
  // the connmark action where the kernel has none.
  size_t at = 0;
  while ((at = errors.find("Command failed ", at)) != std::string::npos) {
    size_t line = std::stoul(errors.substr(errors.find(':', at) + 1));
    std::string text;
    std::ifstream in(root + "/check-batch.tc");
    for (size_t i = 0; i < line && std::getline(in, text);) ++i;
    EXPECT_TRUE(text.find(" sfq ") != std::string::npos || text.rfind("qdisc del ", 0) == 0 ||
                text.find("action connmark") != std::string::npos)
        << "tc refused: " << text;
    ++at;
  }
  for (const char* c :
       {"class htb 1:1 root", "class htb 1:100 parent 1:1", "class htb 1:30 parent 1:1",
        "class htb 1:210 parent 1:1", "class htb 1:213 parent 1:210"})
    EXPECT_NE(shown.find(c), std::string::npos) << c << "\n" << shown;
  EXPECT_NE(shown.find("rate 2Mbit"), std::string::npos) << shown;
  EXPECT_NE(shown.find("rate 8Mbit"), std::string::npos) << shown;
  // (This kernel's u32 keeps no mark match to show; the scenarios see the marks work.)
  EXPECT_NE(shown.find("flowid 1:213"), std::string::npos) << shown;
}

}  // namespace
