// The address-range blocks and the readers of the forward lists, the remote-management range
// and the UPnP mappings: what they take, and the malformed and hostile words they leave out.
#include <string>
#include <vector>

#include "firewall/firewall.h"
#include "firewall/internal.h"
#include "tests/unit/firewall/firewall_fixture.h"

namespace {

using strings = std::vector<std::string>;

// The expected lists follow from taking, at each address, the largest aligned block that still
// fits. From .10 to .20, .10 is a multiple of 2 and gives a /31 (.10-.11), and .12 gives a /30
// (.12-.15). .16 would be aligned for a /28, but five addresses remain, so it gives a /30
// (.16-.19), and .20 is left as a /32.
TEST(RangeToCidr, CoversExactlyTheRangeWithTheFewestBlocks) {
  struct row {
    const char *first, *last;
    strings want;
  } rows[] = {
      {"192.168.5.10",
       "192.168.5.20",
       {"192.168.5.10/31", "192.168.5.12/30", "192.168.5.16/30", "192.168.5.20/32"}},
      // Reversed: the same range, never the blocks outside it.
      {"192.168.5.20",
       "192.168.5.10",
       {"192.168.5.10/31", "192.168.5.12/30", "192.168.5.16/30", "192.168.5.20/32"}},
      {"10.0.0.7", "10.0.0.7", {"10.0.0.7/32"}},
      {"10.0.0.6", "10.0.0.7", {"10.0.0.6/31"}},
      {"10.0.0.7", "10.0.0.8", {"10.0.0.7/32", "10.0.0.8/32"}},
      {"192.168.1.0", "192.168.1.255", {"192.168.1.0/24"}},
      {"192.168.1.1",
       "192.168.1.254",
       {"192.168.1.1/32", "192.168.1.2/31", "192.168.1.4/30", "192.168.1.8/29", "192.168.1.16/28",
        "192.168.1.32/27", "192.168.1.64/26", "192.168.1.128/26", "192.168.1.192/27",
        "192.168.1.224/28", "192.168.1.240/29", "192.168.1.248/30", "192.168.1.252/31",
        "192.168.1.254/32"}},
      {"10.255.255.255", "11.0.0.0", {"10.255.255.255/32", "11.0.0.0/32"}},
      {"0.0.0.0", "255.255.255.255", {"0.0.0.0/0"}},
      {"192.168.1.x", "192.168.1.9", {}},
      {"192.168.1.1", "", {}},
  };
  for (const row& r : rows)
    EXPECT_EQ(range_to_cidr(r.first, r.last), r.want) << r.first << " " << r.last;
  // The widest range that is not one block still comes out whole.
  EXPECT_EQ(range_to_cidr("0.0.0.1", "255.255.255.254").size(), 62u);
}

class Lists : public FirewallTest {};

TEST_F(Lists, ForwardSpecTakesWellFormedWordsOnly) {
  // An entry reads name:state:protocol:port>address:port, with an optional second ">" before the
  // sources. The literals join into one string, so the space at the end of each is what separates
  // the entries; without it two entries would run together.
  nvram_set("forward_spec",
            "ok:on:tcp:80>192.168.1.5:8080 "                       // kept
            "src:off:both:53>192.168.1.6:53>10.0.0.0/8,10.1.1.1 "  // kept, disabled, a source list
            "noport:on:tcp:>192.168.1.5:80 "                       // empty port
            "zero:on:tcp:0>192.168.1.5:80 "                        // port 0
            "big:on:udp:65536>192.168.1.5:80 "                     // above 65535
            "word:on:tcp:www>192.168.1.5:80 "                      // not a number
            "addr:on:tcp:80>192.168.1.300:80 "                     // no address
            "proto:on:icmp:80>192.168.1.5:80 "                     // no protocol we forward
            "badsrc:on:tcp:80>192.168.1.5:80>10.0.0.0/33 "
            "short:on:tcp:80");
  std::vector<fw::port_forward> got = fw::read_forward_spec();
  // This has to be an ASSERT: with fewer than two entries the indexing below would read past the
  // end.
  ASSERT_EQ(got.size(), 2u);
  EXPECT_TRUE(got[0].enabled);
  EXPECT_EQ(got[0].protos, fw::PROTO_TCP);
  EXPECT_EQ(got[0].ext_port, 80);
  EXPECT_EQ(got[0].to_addr, "192.168.1.5");
  EXPECT_EQ(got[0].to_port, 8080);
  EXPECT_EQ(got[0].source, "");
  EXPECT_FALSE(got[1].enabled);
  // The word "both" comes back as the two protocol bits combined, so callers test bits and do not
  // compare against a single value.
  EXPECT_EQ(got[1].protos, fw::PROTO_TCP | fw::PROTO_UDP);
  EXPECT_EQ(got[1].source, "10.0.0.0/8,10.1.1.1");
  // A dropped entry must also leave a trace in the log. The search text is an opening quote, the
  // name and a colon, which matches a message that quotes the entry from its start.
  for (const char* name : {"noport", "zero", "big", "word", "addr", "proto", "badsrc", "short"})
    EXPECT_TRUE(logged(std::string("\"") + name + ":")) << name;
}

// A target is either a full address, kept as it is, or a host number that the LAN prefix
// completes. Host numbers 0 and 255 are refused, being the network and broadcast ends of the
// prefix.
TEST_F(Lists, ForwardPortCompletesHostNumbersAndTurnsReversedRanges) {
  nvram_set("forward_port",
            "a:on:both:1000:2000>50 "          // host number
            "b:off:udp:3000:3100>10.1.2.3 "    // address
            "c:on:tcp:5000:4000>192.168.1.9 "  // reversed
            "d:on:tcp:1:2>0 "                  // host 0
            "e:on:tcp:1:2>255 "                // host 255
            "f:on:tcp:1:x>192.168.1.9 "        // not a number
            "g:on:tcp::2>192.168.1.9");        // empty port
  // The prefix carries its trailing dot, so "192.168.1." and "50" join into 192.168.1.50.
  std::vector<fw::range_forward> got = fw::read_forward_port("192.168.1.");
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].target, "192.168.1.50");
  EXPECT_EQ(got[0].protos, fw::PROTO_TCP | fw::PROTO_UDP);
  EXPECT_EQ(got[1].target, "10.1.2.3");
  EXPECT_FALSE(got[1].enabled);
  // Entry c was written 5000:4000 and comes back swapped, so users of the result can count on
  // first not exceeding last.
  EXPECT_EQ(got[2].first, 4000);
  EXPECT_EQ(got[2].last, 5000);
  // Without the LAN's address a host number names nobody.
  nvram_set("forward_port", "a:on:both:1000:2000>50");
  EXPECT_TRUE(fw::read_forward_port("").empty());
}

TEST_F(Lists, ForwardIpStaticRoutesAndRemoteRange) {
  // Entries a and c show that both ">" and ":" may stand between the two addresses. Entry b fails
  // on its three-part address and d on having no internal address.
  nvram_set(
      "forward_ip",
      "a:on:1.2.3.4>192.168.1.5 b:on:1.2.3>192.168.1.6 c:off:5.6.7.8:192.168.1.7 d:on:1.2.3.4");
  std::vector<fw::one_to_one> ip = fw::read_forward_ip();
  ASSERT_EQ(ip.size(), 2u);
  EXPECT_EQ(ip[0].external, "1.2.3.4");
  EXPECT_FALSE(ip[1].enabled);
  EXPECT_EQ(ip[1].internal, "192.168.1.7");

  nvram_set("static_route",
            "10.9.0.0:255.255.0.0:10.0.0.1:1:br0:1 10.8.0.0:255.255.0.0:x:1:br0:0 "
            "10.7.0.0:255.0.255.0:x:1:br0:1 10.6.0.0,255.255.255.0,x,1,br0,1");
  std::vector<fw::nat_route> routes = fw::read_static_route_nat();
  ASSERT_EQ(routes.size(), 2u);
  EXPECT_EQ(routes[0].network, "10.9.0.0");
  EXPECT_EQ(routes[0].bits, 16);
  EXPECT_EQ(routes[1].network, "10.6.0.0");
  EXPECT_EQ(routes[1].bits, 24);

  struct row {
    const char* any;  // nullptr: unset
    const char* range;
    // An empty block list has two meanings, everyone or nobody, and this flag tells them apart. A
    // caller has to look at it before the blocks.
    bool open;
    strings blocks;
  } rows[] = {
      {nullptr, "192.168.5.10 20", true, {}},
      {"1", "192.168.5.10 20", true, {}},
      {"0", "0.0.0.0 0", true, {}},
      {"0", nullptr, true, {}},
      {"0",
       "192.168.5.10 20",
       false,
       {"192.168.5.10/31", "192.168.5.12/30", "192.168.5.16/30", "192.168.5.20/32"}},
      {"0", "192.168.5.20 192.168.5.21", false, {"192.168.5.20/31"}},
      {"0",
       "192.168.5.20 10",
       false,
       {"192.168.5.10/31", "192.168.5.12/30", "192.168.5.16/30", "192.168.5.20/32"}},
      // Unreadable ranges let nobody in.
      {"0", "192.168.5.10 300", false, {}},
      {"0", "192.168.5.10", false, {}},
      {"0", "192.168.5.10 20\n-j ACCEPT", false, {}},
  };
  // Settings outlive a row, so each pass sets or unsets both names; otherwise a null row would run
  // with the previous row's value.
  for (const row& r : rows) {
    SCOPED_TRACE(r.range ? r.range : "<unset>");
    if (r.any)
      nvram_set("remote_ip_any", r.any);
    else
      nvram_unset("remote_ip_any");
    if (r.range)
      nvram_set("remote_ip", r.range);
    else
      nvram_unset("remote_ip");
    fw::remote_sources s = fw::read_remote_ip();
    EXPECT_EQ(s.any, r.open);
    EXPECT_EQ(s.blocks, r.blocks);
  }
  EXPECT_TRUE(logged("remote_ip runs backwards"));
}

TEST(UpnpMapping, HostileAndMalformedWordsAreLeftOut) {
  struct row {
    const char* word;
    bool ok;
    int ext = 0, octet = 0, internal = 0, protos = 0;
    bool enabled = false;
  } rows[] = {
      {"8080-8080>192.168.1.10:80-80,tcp,on,web", true, 8080, 10, 80, fw::PROTO_TCP, true},
      {"5000>10.0.0.77:6000:both:off:games", true, 5000, 77, 6000, 3, false},
      {"5000>10.0.0.77:6000:udp:on", true, 5000, 77, 6000, fw::PROTO_UDP, true},
      {"5000>192.168.1.0:6000,tcp,on,x", false},    // network address
      {"5000>192.168.1.255:6000,tcp,on,x", false},  // broadcast
      {"5000>192.168.1.10:6000,tcp", false},        // no separator before the state
      {"5000:192.168.1.10:6000,tcp,on", false},     // no ">"
      {"0>192.168.1.10:6000,tcp,on", false},
      {"5000>192.168.1.10:65536,tcp,on", false},
      {"5000-x>192.168.1.10:6000,tcp,on", false},
      {"5000>192.168.1.10:6000,icmp,on", false},
      {"5000>192.168.1.10 -j ACCEPT:6000,tcp,on", false},
      {"5000 -j DROP>192.168.1.10:6000,tcp,on", false},
      {"5000\n-A INPUT>192.168.1.10:6000,tcp,on", false},
      {">192.168.1.10:6000,tcp,on", false},
      {"", false},
  };
  for (const row& r : rows) {
    // A fresh mapping for each row keeps values parsed from an earlier word from satisfying the
    // checks of this one.
    fw::upnp_mapping m;
    ASSERT_EQ(fw::parse_upnp_mapping(r.word, &m), r.ok) << r.word;
    // After a refusal the contents of the mapping are not checked, so callers should not rely on
    // them.
    if (!r.ok) continue;
    EXPECT_EQ(m.ext_port, r.ext);
    EXPECT_EQ(m.octet, r.octet);
    EXPECT_EQ(m.int_port, r.internal);
    EXPECT_EQ(m.protos, r.protos);
    EXPECT_EQ(m.enabled, r.enabled);
  }
  // 1001 digits without a separator must give a plain refusal, however large the number they
  // spell.
  fw::upnp_mapping m;
  EXPECT_FALSE(fw::parse_upnp_mapping(std::string(1001, '1'), &m));
}

}  // namespace
