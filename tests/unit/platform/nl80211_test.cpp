// The generic-netlink client and attribute walker: attribute streams written and walked back,
// malformed streams and answers refused, the framing of requests, a real dump from this
// machine's kernel and the time an exchange may take, and the world's nl80211, legacy-driver
// and interface-index verbs in the trace.
#include "platform/wireless/nl80211.h"

#include <linux/genetlink.h>
#include <linux/netlink.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <memory>
#include <thread>

#include "tests/unit/fixture.h"

namespace {

using namespace nl80211;

std::string u16le(uint16_t v) { return std::string(reinterpret_cast<const char*>(&v), 2); }

// One netlink message of an answer to seq: a generic-netlink header and the attributes.
std::string answer(uint16_t type, uint32_t seq, std::string_view attrs) {
  std::string m = request(type, 1, seq, false, attrs);
  struct nlmsghdr nh;
  memcpy(&nh, m.data(), sizeof nh);
  nh.nlmsg_flags = NLM_F_MULTI;
  memcpy(m.data(), &nh, sizeof nh);
  return m;
}
std::string control(uint16_t type, uint32_t seq, int32_t value) {
  struct nlmsghdr nh = {};
  nh.nlmsg_len = NLMSG_HDRLEN + sizeof value;
  nh.nlmsg_type = type;
  nh.nlmsg_seq = seq;
  std::string m(reinterpret_cast<const char*>(&nh), sizeof nh);
  m.append(reinterpret_cast<const char*>(&value), sizeof value);
  return m;
}

TEST(Nl80211Attrs, WrittenStreamsWalkBackWithNestsAndTypesAboveTheTableSkipped) {
  std::string bss;
  put_attr(bss, BSS_BSSID, std::string("\x02\x11\x22\x33\x44\x55", 6));
  put_u32(bss, BSS_FREQUENCY, 2437);
  put_u16(bss, BSS_BEACON_INTERVAL, 100);
  put_u32(bss, BSS_SIGNAL_MBM, static_cast<uint32_t>(-4200));
  put_u8(bss, 40, 1);  // a type this table does not keep
  put_u64(bss, BSS_TSF, 0x1122334455667788ull);
  std::string msg;
  put_u32(msg, ATTR_IFINDEX, 7);
  size_t at = begin_nest(msg, ATTR_BSS);
  msg += bss;
  end_nest(msg, at);

  attr top[ATTR_MAX + 1];
  ASSERT_TRUE(parse_attrs(msg, top, ATTR_MAX));
  uint32_t ifindex = 0;
  ASSERT_TRUE(get_u32(top[ATTR_IFINDEX], &ifindex));
  EXPECT_EQ(ifindex, 7u);
  ASSERT_TRUE(top[ATTR_BSS].present);
  attr b[BSS_MAX + 1];
  ASSERT_TRUE(parse_attrs(bytes(top[ATTR_BSS]), b, BSS_MAX));
  EXPECT_EQ(bytes(b[BSS_BSSID]), std::string("\x02\x11\x22\x33\x44\x55", 6));
  uint32_t freq = 0, mbm = 0;
  uint16_t beacon = 0;
  uint64_t tsf = 0;
  EXPECT_TRUE(get_u32(b[BSS_FREQUENCY], &freq) && freq == 2437);
  EXPECT_TRUE(get_u16(b[BSS_BEACON_INTERVAL], &beacon) && beacon == 100);
  EXPECT_TRUE(get_u32(b[BSS_SIGNAL_MBM], &mbm) && static_cast<int32_t>(mbm) == -4200);
  EXPECT_TRUE(get_u64(b[BSS_TSF], &tsf) && tsf == 0x1122334455667788ull);
  EXPECT_FALSE(b[BSS_CAPABILITY].present);
  EXPECT_FALSE(get_u16(b[BSS_CAPABILITY], &beacon));
}

TEST(Nl80211Attrs, MalformedStreamsAndShortValuesAreRefused) {
  attr t[BSS_MAX + 1];
  std::string ok;
  put_u32(ok, BSS_FREQUENCY, 5180);
  // A length past the stream, one below the header, a stream cut inside an attribute.
  std::string past = u16le(12) + u16le(BSS_FREQUENCY) + "\x14\x14\0\0";
  std::string below = u16le(2) + u16le(BSS_FREQUENCY) + std::string(4, '\0');
  EXPECT_FALSE(parse_attrs(past, t, BSS_MAX));
  EXPECT_FALSE(parse_attrs(below, t, BSS_MAX));
  EXPECT_FALSE(parse_attrs(ok.substr(0, 6), t, BSS_MAX));
  // Trailing bytes shorter than a header end the walk, as the kernel pads.
  EXPECT_TRUE(parse_attrs(ok + "\0\0", t, BSS_MAX));
  EXPECT_TRUE(t[BSS_FREQUENCY].present);

  // A value shorter than its type: the getter refuses it, and a walk with sizes fails.
  std::string shorty;
  put_u16(shorty, BSS_FREQUENCY, 2412);
  ASSERT_TRUE(parse_attrs(shorty, t, BSS_MAX));
  uint32_t v = 0;
  EXPECT_FALSE(get_u32(t[BSS_FREQUENCY], &v));
  uint8_t sizes[BSS_MAX + 1] = {};
  sizes[BSS_FREQUENCY] = 4;
  EXPECT_FALSE(parse_attrs(shorty, t, BSS_MAX, sizes));
  EXPECT_TRUE(parse_attrs(ok, t, BSS_MAX, sizes));
}

TEST(Nl80211Framing, RequestsCarryFamilyCommandFlagsAndAttributes) {
  std::string attrs;
  put_u32(attrs, ATTR_IFINDEX, 3);
  std::string m = request(28, CMD_GET_SURVEY, 77, true, attrs);
  struct nlmsghdr nh;
  memcpy(&nh, m.data(), sizeof nh);
  EXPECT_EQ(nh.nlmsg_len, m.size());
  EXPECT_EQ(nh.nlmsg_type, 28);
  EXPECT_EQ(nh.nlmsg_flags, NLM_F_REQUEST | NLM_F_ACK | NLM_F_DUMP);
  EXPECT_EQ(nh.nlmsg_seq, 77u);
  EXPECT_EQ(static_cast<unsigned char>(m[NLMSG_HDRLEN]), CMD_GET_SURVEY);
  EXPECT_EQ(m.substr(NLMSG_HDRLEN + GENL_HDRLEN), attrs);

  std::string f = family_request(5, "nl80211");
  memcpy(&nh, f.data(), sizeof nh);
  EXPECT_EQ(nh.nlmsg_type, GENL_ID_CTRL);
  EXPECT_EQ(nh.nlmsg_flags & NLM_F_DUMP, 0);
  attr t[CTRL_ATTR_MAX + 1];
  const std::string f_attrs = f.substr(NLMSG_HDRLEN + GENL_HDRLEN);
  ASSERT_TRUE(parse_attrs(f_attrs, t, CTRL_ATTR_MAX));
  EXPECT_EQ(bytes(t[CTRL_ATTR_FAMILY_NAME]), std::string("nl80211", 8));

  std::string ctrl;
  put_u16(ctrl, CTRL_ATTR_FAMILY_ID, 31);
  EXPECT_EQ(family_id(ctrl), 31);
  EXPECT_EQ(family_id(""), 0);
}

TEST(Nl80211Framing, AnswersSplitIntoTheirStreamsUntilDoneOrError) {
  std::string a1, a2;
  put_u32(a1, ATTR_IFINDEX, 1);
  put_u32(a2, ATTR_IFINDEX, 2);
  std::vector<std::string> out;
  int e = 0;
  // Two answers, one of another request between them, then the next datagram ends the dump.
  std::string dgram = answer(28, 9, a1) + answer(28, 8, a2) + answer(28, 9, a2);
  EXPECT_EQ(split_answers(dgram, 9, out, &e), answered::more);
  EXPECT_EQ(split_answers(control(NLMSG_DONE, 9, 0), 9, out, &e), answered::done);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0], a1);
  EXPECT_EQ(out[1], a2);

  // The kernel's refusal, a dump that failed on its way, an acknowledgement.
  EXPECT_EQ(split_answers(control(NLMSG_ERROR, 9, -ENODEV), 9, out, &e), answered::error);
  EXPECT_EQ(e, ENODEV);
  EXPECT_EQ(split_answers(control(NLMSG_DONE, 9, -EOPNOTSUPP), 9, out, &e), answered::error);
  EXPECT_EQ(e, EOPNOTSUPP);
  EXPECT_EQ(split_answers(control(NLMSG_ERROR, 9, -4095), 9, out, &e), answered::error);
  EXPECT_EQ(e, 4095);
  EXPECT_EQ(split_answers(control(NLMSG_ERROR, 9, 0), 9, out, &e), answered::done);
  // A number in the error's place that is no errno is no answer of the kernel's.
  for (int32_t bad : {INT32_MIN, -4096, 1, 12, INT32_MAX}) {
    SCOPED_TRACE(bad);
    e = 0;
    EXPECT_EQ(split_answers(control(NLMSG_ERROR, 9, bad), 9, out, &e), answered::bad);
    if (bad < 0) {
      EXPECT_EQ(split_answers(control(NLMSG_DONE, 9, bad), 9, out, &e), answered::bad);
    }
    EXPECT_EQ(e, 0);
  }

  // A message longer than the datagram, one too short for its generic-netlink header.
  std::string cut = answer(28, 9, a1);
  EXPECT_EQ(split_answers(cut.substr(0, cut.size() - 2), 9, out, &e), answered::bad);
  EXPECT_EQ(split_answers(control(28, 9, 0).substr(0, NLMSG_HDRLEN + 2), 9, out, &e),
            answered::bad);
  EXPECT_EQ(out.size(), 2u);
}

// The client against this machine's kernel: the controller's own family lists every family in a
// dump of several messages, and nl80211 is found by name or reported missing.
TEST(Nl80211Client, DumpsFromTheKernelAndNamesAMissingFamily) {
  std::vector<std::string> families;
  int rc = genl_dump("nlctrl", CTRL_CMD_GETFAMILY, {}, families);
  // qemu-user, which runs the cross-built suite, carries no generic netlink for its guest.
  if (rc != 0 && errno == EPROTONOSUPPORT) GTEST_SKIP() << "this machine has no generic netlink";
  ASSERT_EQ(rc, 0) << strerror(errno);
  bool saw_ctrl = false, saw_nl80211 = false;
  for (const std::string& m : families) {
    attr t[CTRL_ATTR_MAX + 1];
    ASSERT_TRUE(parse_attrs(m, t, CTRL_ATTR_MAX));
    std::string_view name = bytes(t[CTRL_ATTR_FAMILY_NAME]);
    if (name == std::string_view("nlctrl", 7)) saw_ctrl = true;
    if (name == std::string_view("nl80211", 8)) saw_nl80211 = true;
  }
  EXPECT_TRUE(saw_ctrl);

  std::vector<std::string> none;
  EXPECT_EQ(genl_dump("no-such-family", 1, {}, none), -1);
  EXPECT_EQ(errno, ENOENT);
  if (!saw_nl80211) {
    EXPECT_EQ(dump(CMD_GET_SCAN, 1, {}, none), -1);
    EXPECT_EQ(errno, ENOENT);
  }
}

// A request the kernel never answers, while another socket keeps sending to ours: messages that
// are passed over do not keep the exchange past its time.
TEST(Nl80211Client, AStreamOfForeignMessagesDoesNotOutlastTheExchangesTime) {
  int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_GENERIC);
  if (fd < 0 && errno == EPROTONOSUPPORT) GTEST_SKIP() << "this machine has no generic netlink";
  ASSERT_GE(fd, 0);
  int peer = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_GENERIC);
  ASSERT_GE(peer, 0);
  struct sockaddr_nl self = {}, named = {};
  self.nl_family = AF_NETLINK;
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&self), sizeof self), 0);
  ASSERT_EQ(bind(peer, reinterpret_cast<sockaddr*>(&self), sizeof self), 0);
  socklen_t len = sizeof named;
  ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&named), &len), 0);

  std::atomic<bool> stop{false};
  std::thread sender([&] {
    const std::string m = control(NLMSG_DONE, 7, 0);  // our sequence, from the wrong sender
    while (!stop) {
      sendto(peer, m.data(), m.size(), 0, reinterpret_cast<sockaddr*>(&named), sizeof named);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  // Without NLM_F_REQUEST the kernel takes the message and answers nothing.
  std::string req = request(GENL_ID_CTRL, CTRL_CMD_GETFAMILY, 7, false, {});
  struct nlmsghdr nh;
  memcpy(&nh, req.data(), sizeof nh);
  nh.nlmsg_flags = 0;
  memcpy(req.data(), &nh, sizeof nh);
  std::vector<std::string> out;
  auto start = std::chrono::steady_clock::now();
  int rc = exchange(fd, req, 7, out, 300);
  int err = errno;
  auto took = std::chrono::steady_clock::now() - start;
  stop = true;
  sender.join();
  close(peer);
  close(fd);
  EXPECT_EQ(rc, -1);
  EXPECT_EQ(err, ETIMEDOUT);
  EXPECT_LT(took, std::chrono::milliseconds(1500));
  EXPECT_TRUE(out.empty());
}

class RadioVerbs : public WorldTest {};

TEST_F(RadioVerbs, DumpsAndPrivateRequestsAnswerFromTheScriptAndAreTraced) {
  std::string a;
  put_u32(a, ATTR_IFINDEX, 4);
  w->nl80211_answers[CMD_GET_SCAN] = {a, a};
  w->nl80211_errors[CMD_GET_SURVEY] = ENODEV;
  std::vector<std::string> got{"stale"};
  auto& world = world::get();
  EXPECT_EQ(world.nl80211_dump(CMD_GET_SCAN, 4, got), 0);
  EXPECT_EQ(got.size(), 2u);
  EXPECT_EQ(world.nl80211_dump(CMD_GET_SURVEY, 4, got), -1);
  EXPECT_EQ(errno, ENODEV);
  EXPECT_TRUE(got.empty());
  EXPECT_EQ(world.nl80211_dump(CMD_GET_SURVEY + 1, 0, got), 0);
  EXPECT_TRUE(got.empty());

  // Attributes besides the index go with the request and are named in the line.
  std::string split;
  put_attr(split, ATTR_SPLIT_WIPHY_DUMP, {});
  EXPECT_EQ(world.nl80211_dump(CMD_GET_WIPHY, 0, got, split), 0);

  w->priv80211_answers["ath0"] = "0123456789";
  char buf[4];
  EXPECT_EQ(world.do80211priv("ath0", 0x89f9, buf, sizeof buf), 4);
  EXPECT_EQ(std::string(buf, 4), "0123");
  EXPECT_EQ(world.do80211priv("ath1", 0x89f9, buf, sizeof buf), -1);
  EXPECT_EQ(world.do80211priv(nullptr, 0x89f9, buf, sizeof buf), -1);
  EXPECT_EQ(errno, EINVAL);

  // Interface indexes come from the scripted interfaces, numbered as they were added.
  w->add_iface("wlan0");
  EXPECT_EQ(world.if_index("lo"), 1);
  EXPECT_EQ(world.if_index("wlan0"), 4);
  w->ifaces["wlan0"].index = 9;
  EXPECT_EQ(world.if_index("wlan0"), 9);
  EXPECT_EQ(world.if_index("wlan7"), 0);
  EXPECT_EQ(world.if_index(nullptr), 0);

  using request = world::RecordingWorld::nl80211_request;
  std::vector<request> asked{{32, 4, ""}, {50, 4, ""}, {51, 0, ""}, {1, 0, split}};
  EXPECT_EQ(w->nl80211_requests, asked);
  expect_in_order({"nl80211 dump 32 4", "nl80211 dump 50 4 failed", "nl80211 dump 51 0",
                   "nl80211 dump 1 0 174", "priv80211 ath0 0x89f9 4",
                   "priv80211 ath1 0x89f9 4 failed", "ifindex lo", "ifindex wlan0",
                   "ifindex wlan7 failed"});
  EXPECT_TRUE(w->trace_of("priv80211 ''").empty());
}

// The real backend's index is the kernel's for this namespace: lo is there.
TEST(RealWorldRadio, InterfaceIndexesAreThisNamespaces) {
  std::unique_ptr<world::World> real(world::make_real());
  EXPECT_EQ(real->if_index("lo"), static_cast<int>(if_nametoindex("lo")));
  EXPECT_GT(real->if_index("lo"), 0);
  EXPECT_EQ(real->if_index("no-such-if0"), 0);
  EXPECT_EQ(real->if_index("a-name-longer-than-ifnamsiz"), 0);
  char buf[32];
  EXPECT_EQ(real->do80211priv(nullptr, 0x89f9, buf, sizeof buf), -1);
}

}  // namespace
