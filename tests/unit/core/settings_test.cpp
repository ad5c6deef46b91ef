// The settings reader: values and list entries read with the kind they must have, and every
// refusal logged with its key, secrets hidden.
#include "core/settings.h"

#include <climits>
#include <string>
#include <vector>

#include "tests/unit/fixture.h"

namespace {

using Settings = WorldTest;
using fields = std::vector<std::string>;

// Every entry of a list, as its fields.
std::vector<fields> entries(const setting_list& list) {
  // size() counts empty fields too, so a gap comes out as an empty string: "br1>STP>>1400" gives
  // four fields, and "1400" stays at index 3.
  std::vector<fields> out;
  for (const setting_entry& e : list) {
    fields f;
    for (size_t i = 0; i < e.size(); ++i) f.push_back(e.field(i));
    out.push_back(f);
  }
  return out;
}

TEST_F(Settings, ListsSplitIntoEntriesAndFields) {
  // The longest entry that is still accepted. It has 255 bytes, so one more "b" makes the 256 that
  // the log line below reports.
  const std::string longest(kSettingEntryMax, 'a');
  struct row {
    std::string value;
    const char *field_seps, *word_seps;
    std::vector<fields> want;
  } rows[] = {
      {"br1>STP>32768 br2:RSTP", ">:", " ", {{"br1", "STP", "32768"}, {"br2", "RSTP"}}},
      // An empty field is a field not given; the fields after it keep their place.
      {"br1>STP>>1400", ">:", " ", {{"br1", "STP", "", "1400"}}},
      {">x a> >", ">:", " ", {{"", "x"}, {"a", ""}, {"", ""}}},
      {"   lead  trail   ", ">:", " ", {{"lead"}, {"trail"}}},
      {"", ">:", " ", {}},
      {"     ", ">:", " ", {}},
      // Separators the caller names; ">" is then an ordinary byte.
      {"a,b>c;;d", ",", ";", {{"a", "b>c"}, {"d"}}},
      {longest, ">:", " ", {{longest}}},
      // Longer than the limit: refused whole, the entries around it still count.
      {"x " + longest + "b y", ">:", " ", {{"x"}, {"y"}}},
      {longest + "b", ">:", " ", {}},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.value.substr(0, 40));
    w->log.clear();
    // The set has to succeed, or the list would be read from the previous row's value and the
    // comparison would say nothing about this one.
    ASSERT_EQ(nvram_set("mylist", r.value.c_str()), 0);
    EXPECT_EQ(entries(setting_list("test", "mylist", r.field_seps, r.word_seps)), r.want);
    // A value held elsewhere splits the same way.
    EXPECT_EQ(entries(setting_list("test", "mylist", r.value, r.field_seps, r.word_seps)), r.want);
    bool too_long = r.value.find(longest + "b") != std::string::npos;
    // The list is walked twice above, once from the store and once from the value passed in, and
    // each walk logs the overlong entry once. That makes two lines, not one.
    EXPECT_EQ(w->log.size(), too_long ? 2u : 0u);
    if (too_long) {
      EXPECT_EQ(w->log[0], "info test: mylist: an entry of 256 bytes is too long, left out");
    }
  }
}

TEST_F(Settings, EntryFieldsByIndex) {
  // No separators are passed to the list below, so its defaults apply: the text has no space and
  // is one entry, and each ">" starts a new field, nine in all.
  const std::string text = "eth0>>0014>x>+5>-1>99>0000000000000000014>000000000000000014";
  nvram_set("ports", text.c_str());
  setting_list list("test", "ports");
  setting_list::iterator it = list.begin();
  const setting_entry& e = *it;
  EXPECT_EQ(e.size(), 9u);
  EXPECT_TRUE(e.has(0));
  EXPECT_FALSE(e.has(1));
  EXPECT_FALSE(e.has(42));
  // An index past the end is allowed and reads as an empty field, so a caller can ask for optional
  // trailing fields without checking size() first.
  EXPECT_EQ(e.field(42), "");
  struct row {
    size_t i;
    long long want;
    bool logged;
  } rows[] = {
      {1, 7, false},   // empty: not given, silently
      {42, 7, false},  // missing: the same
      {2, 14, false},  // leading zeros: the number
      {3, 7, true},    // not a number
      {4, 7, true},    // a sign
      {5, 7, true},    // negative
      {6, 7, true},    // out of range
      {7, 7, true},    // 19 digits
      {8, 14, false},  // 18 digits
  };
  // The range is 0 to 64 and the fallback 7, a number that no field holds, so a result of 7 can
  // only be the fallback. Field 7 is refused for its 19 digits although its value would be 14; the
  // 18 digits of field 8 pass.
  for (const row& r : rows) {
    SCOPED_TRACE(r.i);
    w->log.clear();
    EXPECT_EQ(e.number(r.i, 0, 64, 7), r.want);
    EXPECT_EQ(!w->log.empty(), r.logged);
  }
  w->log.clear();
  e.number(6, 0, 64, 7);
  // Field numbers in the log count from 0, so field 6 is the "99". The whole entry is quoted, not
  // just the field, so that the reader can find it in the setting.
  EXPECT_EQ(w->log, lines{"info test: ports: field 6 of \"" + text +
                          "\" is no number from 0 to 64: 7 used instead"});
  EXPECT_STREQ(e.ifname(0), "eth0");
  EXPECT_EQ(e.ifname(1), nullptr);
  // refuse() is for a caller that finds an entry unfit for a reason of its own: it logs the entry
  // with that reason and adds "left out".
  e.refuse("names no bridge");
  EXPECT_TRUE(logged("ports: \"" + text + "\" names no bridge, left out"));
}

TEST_F(Settings, Numbers) {
  struct row {
    const char* text;
    long long lo, hi;
    bool ok;
    long long value;
  } rows[] = {
      {"0", 0, 10, true, 0},
      {"10", 0, 10, true, 10},
      {"0014", 0, 4095, true, 14},
      {"11", 0, 10, false, 0},
      {"4", 5, 10, false, 0},
      {"-1", -5, 5, false, 0},
      {"+1", 0, 5, false, 0},
      {" 1", 0, 5, false, 0},
      {"1 ", 0, 5, false, 0},
      {"", 0, 5, false, 0},
      {"1a", 0, 5, false, 0},
      {"0x10", 0, 100, false, 0},
      {"1.5", 0, 5, false, 0},
      {"999999999999999999", 0, LLONG_MAX, true, 999999999999999999},
      {"9999999999999999999", 0, LLONG_MAX, false, 0},
      {"18446744073709551617", 0, LLONG_MAX, false, 0},
  };
  // The long numbers test overflow. "9999999999999999999" is above LLONG_MAX, and
  // "18446744073709551617" is 2^64 + 1, which would wrap round to 1 and seem to fit if the digits
  // were summed up unchecked.
  for (const row& r : rows) {
    SCOPED_TRACE(r.text);
    // -42 lies outside the range of every row, so finding it afterwards proves that a refused text
    // wrote nothing. "-1" is refused although its range starts at -5: a sign is not accepted at
    // all.
    long long v = -42;
    EXPECT_EQ(parse_number(r.text, r.lo, r.hi, &v), r.ok);
    EXPECT_EQ(v, r.ok ? r.value : -42) << "untouched when refused";
  }
  // From the store: unset and empty take the fallback silently, anything unfit with a log line.
  EXPECT_EQ(setting_number("test", "mtu", 576, 9000, 1500), 1500);
  nvram_set("mtu", "");
  EXPECT_EQ(setting_number("test", "mtu", 576, 9000, 1500), 1500);
  EXPECT_TRUE(w->log.empty());
  // A leading zero does not mean octal: "01400" is read as the decimal 1400.
  nvram_set("mtu", "01400");
  EXPECT_EQ(setting_number("test", "mtu", 576, 9000, 1500), 1400);
  nvram_set("mtu", "100");
  EXPECT_EQ(setting_number("test", "mtu", 576, 9000, 1500), 1500);
  // The log has not been cleared since the start of the test, so this one line belongs to the
  // "100" below the minimum of 576, and "01400" passed without one.
  ASSERT_EQ(w->log.size(), 1u);
  EXPECT_TRUE(logged("test: mtu holds no number from 576 to 9000 (\"100\"): 1500 "));
}

TEST_F(Settings, InterfaceNames) {
  struct row {
    const char* value;
    bool ok;
  } rows[] = {
      {"eth0", true},
      {"ixp0.14", true},
      {"br-lan", true},
      {"abcdefghijklmno", true},  // 15 bytes, the kernel's limit
      {"abcdefghijklmnop", false},
      {"a/b", false},
      {"a b", false},
      {"a\tb", false},
      {"a\x01", false},
      {"a\x7f", false},
      {".", false},
      {"..", false},
      {"-eth0", false},
      {"--help", false},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.value);
    w->log.clear();
    nvram_set("wan_ifname", r.value);
    // A refused name comes back as an empty string, the same as an unset one; the log line is what
    // tells the two apart.
    EXPECT_EQ(setting_ifname("test", "wan_ifname"), r.ok ? r.value : "");
    EXPECT_EQ(w->log.size(), r.ok ? 0u : 1u);
    // The same rule for a field of an entry, whose refusal names the field.
    std::string entry = std::string("br1>") + r.value;
    // Only ">" separates fields here, so a value with a space in it, such as "a b", stays whole in
    // field 1 and is judged as one name.
    setting_entry e("test", "bridgesif", entry, ">");
    EXPECT_EQ(e.ifname(1) != nullptr, r.ok);
  }
  w->log.clear();
  setting_entry("test", "bridgesif", "br1>-eth0", ">").ifname(1);
  // The refusal quotes only the field at fault, unlike number(), which quotes the entry. The name
  // is refused for its leading dash, with which a command would take it for an option.
  EXPECT_EQ(w->log, lines{"info test: bridgesif: \"-eth0\" is no interface name, entry left out"});
  nvram_unset("wan_ifname");
  EXPECT_EQ(setting_ifname("test", "wan_ifname"), "");
  // The one line still comes from the "-eth0" entry above.
  EXPECT_EQ(w->log.size(), 1u) << "unset is not given, and not logged";
}

TEST_F(Settings, MacAndIpv4Addresses) {
  struct row {
    const char* text;
    const char* mac;  // its one form; nullptr when refused
  } macs[] = {
      {"00:11:22:aa:Bb:cC", "00:11:22:AA:BB:CC"},
      {"FF:FF:FF:FF:FF:FF", "FF:FF:FF:FF:FF:FF"},
      {"00-11-22-33-44-55", nullptr},
      {"001122334455", nullptr},
      {"0:11:22:33:44:55", nullptr},
      {"00:11:22:33:44:5g", nullptr},
      {"00:11:22:33:44:55:66", nullptr},
      {"00:11:22:33:44", nullptr},
      {" 00:11:22:33:44:5", nullptr},
      {"00:11:22:33:44:55 ", nullptr},
      {"00:11:22:33:44:+5", nullptr},
      {"", nullptr},
  };
  for (const row& r : macs) {
    SCOPED_TRACE(r.text);
    // 17 characters for six pairs and five colons, and one for the closing NUL.
    char out[18] = "untouched";
    EXPECT_EQ(normalise_mac(r.text, out), r.mac != nullptr);
    if (r.mac != nullptr) {
      EXPECT_STREQ(out, r.mac);
    }
    nvram_set("lan_hwaddr", r.text);
    // The store's reader returns the normalised form, so a MAC saved as "00:11:22:aa:Bb:cC"
    // reaches its user in capitals.
    EXPECT_EQ(setting_mac("test", "lan_hwaddr"), r.mac ? r.mac : "");
  }
  // The log gathers the refusals of all the rows, and this looks for the one with dashes among
  // them.
  EXPECT_TRUE(logged("test: lan_hwaddr holds no MAC address (\"00-11-22-33-44-55\"): ignored"));

  struct addr {
    std::string_view text;
    bool ok;
  } addrs[] = {
      {"192.168.1.1", true},
      {"0.0.0.0", true},
      {"255.255.255.255", true},
      {"256.1.1.1", false},
      {"1.2.3", false},
      {"1.2.3.4.5", false},
      {"01.2.3.4", false},
      {"1.2.3.4/24", false},
      {" 1.2.3.4", false},
      {"1.2.3.4 ", false},
      {"a.b.c.d", false},
      {"::1", false},
      {"", false},
      {std::string_view("1.2.3.4\0junk", 12), false},
  };
  for (const addr& a : addrs) {
    SCOPED_TRACE(std::string(a.text));
    EXPECT_EQ(is_ipv4(a.text), a.ok);
  }
  nvram_set("lan_ipaddr", "192.168.1.300");
  EXPECT_EQ(setting_ipv4("test", "lan_ipaddr"), "");
  EXPECT_TRUE(logged("test: lan_ipaddr holds no IPv4 address (\"192.168.1.300\"): ignored"));
  nvram_set("lan_ipaddr", "10.0.0.1");
  EXPECT_EQ(setting_ipv4("test", "lan_ipaddr"), "10.0.0.1");
}

TEST_F(Settings, LinesAndWhatTheLogShows) {
  nvram_set("motd", "one line, of \"any\" text $(x)");
  // Quotes, commas and "$(x)" come back unchanged: the text is neither escaped nor refused for
  // them, so whoever puts it into a command or a file must quote it there.
  EXPECT_EQ(setting_line("test", "motd"), "one line, of \"any\" text $(x)");
  for (const char* v : {"two\nlines", "carriage\rreturn"}) {
    SCOPED_TRACE(v);
    w->log.clear();
    nvram_set("motd", v);
    EXPECT_EQ(setting_line("test", "motd"), "");
    ASSERT_EQ(w->log.size(), 1u);
    // Control characters never reach the log as they are.
    EXPECT_NE(w->log[0].find("holds a line break (\""), std::string::npos);
    EXPECT_EQ(w->log[0].find_first_of("\r\n"), std::string::npos);
  }
  // The first 64 characters are kept and "..." marks the cut, so the shown text can be 67
  // characters long.
  EXPECT_EQ(setting_shown("name", std::string(70, 'x')), std::string(64, 'x') + "...");
  // Only the escape byte becomes "?"; the printable rest of the terminal sequence stays readable.
  EXPECT_EQ(setting_shown("name", "a\x1b[2Jb"), "a?[2Jb");

  // A secret's value never reaches the log, whatever was wrong with it.
  struct row {
    const char* key;
    bool secret;
  } keys[] = {{"http_passwd", true},    {"pppoe_password", true}, {"radius_secret", true},
              {"wl0_wpa_psk", true},    {"wl0_key1", true},       {"openvpn_key", true},
              {"http_username", false}, {"wl0_ssid", false}};
  for (const row& k : keys) {
    SCOPED_TRACE(k.key);
    EXPECT_EQ(setting_is_secret(k.key), k.secret);
    w->log.clear();
    // The line break is there to make setting_line refuse the value. The plain "s3cr3t" that
    // follows is fit for neither a number nor an address, so each reader has something to log.
    nvram_set(k.key, "s3cr3t\nx");
    EXPECT_EQ(setting_line("test", k.key), "");
    nvram_set(k.key, "s3cr3t");
    setting_number("test", k.key, 0, 10, 0);
    setting_ipv4("test", k.key);
    setting_mac("test", k.key);
    nvram_set(k.key, "s3cr3t>x");
    setting_list list("test", k.key);
    list.begin()->number(0, 0, 10, 0);
    list.begin()->refuse("is bad");
    // One line each from setting_line, setting_number, setting_ipv4, setting_mac, the entry's
    // number() and its refuse().
    ASSERT_EQ(w->log.size(), 6u);
    for (const std::string& l : w->log) {
      // The comparison with k.secret works both ways: a secret must be missing from the line, and
      // an ordinary value must be there, so hiding everything would fail as well.
      EXPECT_EQ(l.find("s3cr3t") == std::string::npos, k.secret) << l;
      EXPECT_EQ(l.find("<hidden>") != std::string::npos, k.secret) << l;
    }
  }
}

// A list held elsewhere (a file the kernel or a daemon wrote) can hold a NUL; a field cut there
// would hand out a different name than the entry has.
TEST_F(Settings, AFieldWithANulIsNoInterfaceName) {
  // The length is given because a plain literal would end at the NUL: "br1>eth0" has 8 bytes, the
  // NUL and the "x" make 10.
  const std::string text("br1>eth0\0x", 10);
  w->log.clear();
  setting_entry e("test", "bridgesif", text, ">");
  // field() hands out all 6 bytes, NUL included, while ifname() returns a C string that would read
  // as plain "eth0", so it has to refuse.
  EXPECT_EQ(e.field(1), std::string("eth0\0x", 6));
  EXPECT_EQ(e.ifname(1), nullptr);
  EXPECT_EQ(w->log, lines{"info test: bridgesif: \"eth0?x\" is no interface name, entry left out"});
}

}  // namespace

TEST(SettingsChecks, NamesAndAddressesOfEitherFamily) {
  struct row {
    const char* text;
    bool domain, v6, address;
  } rows[] = {
      {"router", true, false, false},       {"isp.example", true, false, false},
      {"a-b_c.d0", true, false, false},     {"-x", false, false, false},
      {".example", false, false, false},    {"a..b", false, false, false},
      {"a.", false, false, false},          {"a b", false, false, false},
      {"a,b", false, false, false},         {"", false, false, false},
      {"2001:db8::1", false, true, true},   {"::", false, true, true},
      {"192.168.1.1", true, false, true},   {"2001:db8::1 x", false, false, false},
      {"2001:db8::g", false, false, false},
  };
  // An IPv4 address passes as a domain name too, since digits and dots are allowed in one. A
  // caller that must tell them apart has to ask for the address first.
  for (const row& r : rows) {
    SCOPED_TRACE(r.text);
    EXPECT_EQ(is_domain_name(r.text), r.domain);
    EXPECT_EQ(is_ipv6(r.text), r.v6);
    EXPECT_EQ(is_address(r.text), r.address);
  }
  // One byte more than the 253 that a DNS name can have.
  EXPECT_FALSE(is_domain_name(std::string(254, 'a')));
  // The view has 5 bytes; up to the NUL it would be the valid address "::1".
  EXPECT_FALSE(is_ipv6(std::string_view("::1\0x", 5)));
}
