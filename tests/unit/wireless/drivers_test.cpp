// The wireless drivers over a fake sysfs: the PCI cards on bus 0 choose the Atheros drivers, a
// driver that brings no radio is unloaded at once, every new radio counts (also a second
// driver's), and a driver an earlier request loaded stays.
#include <algorithm>
#include <cstring>
#include <filesystem>

#include "core/nvram.h"
#include "core/services.h"
#include "tests/unit/fixture.h"
#include "tests/unit/wireless/radio_fixture.h"
#include "wireless/internal.h"

namespace {

class Drivers : public WorldTest {
 protected:
  void SetUp() override {
    WorldTest::SetUp();
    std::filesystem::create_directories(root + "/sys/class/ieee80211");
  }
  // A radio of this network namespace, as the kernel lists it in sysfs and iw.
  void phy(int n) {
    wifi_test::fake_radio r;
    r.phy = n;
    wifi_test::add_radio(*w, r);
  }
  void card(int slot, const char* id) {
    put("/sys/bus/pci/devices/0000:00:0" + std::string(1, "0123456789abcdef"[slot]) + ".0/device",
        std::string(id) + "\n");
  }
  // The module commands, in order: "insmod ath9k overdrive=0", "rmmod ath".
  lines modules() const {
    lines out;
    for (const auto& c : w->commands) {
      if (c.empty() || (c[0] != "insmod" && c[0] != "rmmod")) continue;
      std::string l;
      for (const std::string& word : c) l += (l.empty() ? "" : " ") + word;
      out.push_back(l);
    }
    return out;
  }
  // The Atheros driver commands only (the stack and the 802.11ax drivers left out).
  lines atheros() const {
    lines out;
    for (const std::string& l : modules())
      if (l.find(" ath5k") != std::string::npos || l.find(" ath9k") != std::string::npos ||
          l == "rmmod ath")
        out.push_back(l);
    return out;
  }
};

// An 802.11n card whose drivers bring no radio: each is unloaded right after its load, and
// the common Atheros module with them.
TEST_F(Drivers, TheFullOrderWithACardThatBringsNoRadio) {
  card(3, "0x0029");
  nvram_set("power_overdrive", "3");
  start_wifi_drivers();
  EXPECT_EQ(modules(), (lines{"insmod xxhash",        "insmod zstd_common",
                              "insmod zstd_compress", "insmod zstd_decompress",
                              "insmod lzo_compress",  "insmod lzo_decompress",
                              "insmod lz4_compress",  "insmod lz4_decompress",
                              "insmod lzma_compress", "insmod lzma_decompress",
                              "insmod compat",        "insmod compat_firmware_class",
                              "insmod cfg80211",      "insmod mac80211",
                              "insmod ath",           "insmod ath9k overdrive=3",
                              "rmmod ath9k",          "insmod ath9k_htc",
                              "rmmod ath9k_htc",      "rmmod ath",
                              "insmod thermal_sys",   "insmod hwmon",
                              "insmod ath11k",        "insmod qrtr",
                              "insmod mhi",           "insmod qrtr-mhi",
                              "insmod ath11k_pci"}));
  EXPECT_TRUE(logged("load ATH9K 802.11n Driver"));
  EXPECT_EQ(w->clock_ms, 6000u) << "no radio came: six seconds of waiting";
}

TEST_F(Drivers, TheCardsOnTheBusChooseTheDrivers) {
  struct row {
    const char* id;  // "" for no card
    const char* no_ath9k;
    const char* noath11k;
    lines atheros;
    bool ath11k;
  };
  const row rows[] = {
      {"", "", "", {}, true},
      {"0x1234", "", "1", {}, false},
      {"0xabcd",
       "",
       "",
       {"insmod ath9k overdrive=0", "rmmod ath9k", "insmod ath9k_htc", "rmmod ath9k_htc",
        "rmmod ath"},
       true},
      // An 802.11a/b/g card alone also has the 802.11n drivers tried.
      {"0x001b",
       "",
       "",
       {"insmod ath5k", "rmmod ath5k", "insmod ath9k overdrive=0", "rmmod ath9k",
        "insmod ath9k_htc", "rmmod ath9k_htc", "rmmod ath"},
       true},
      {"0x0013", "1", "", {"insmod ath5k", "rmmod ath5k"}, true},
      {"0x0029", "1", "", {}, true},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(std::string(r.id) + " no_ath9k=" + r.no_ath9k + " noath11k=" + r.noath11k);
    std::filesystem::remove_all(root + "/sys/bus");
    if (*r.id) card(0xc, r.id);
    nvram_set("no_ath9k", r.no_ath9k);
    nvram_set("noath11k", r.noath11k);
    w->commands.clear();
    start_wifi_drivers();
    EXPECT_EQ(atheros(), r.atheros);
    lines all = modules();
    EXPECT_EQ(std::count(all.begin(), all.end(), "insmod ath11k_pci"), r.ath11k ? 1 : 0);
  }
}

// Radios are counted, not probed by their index files: phy1's index is 1, and a probe that
// stopped at the first non-zero index would never see a second radio.
TEST_F(Drivers, EveryNewRadioCounts) {
  start_wifi_drivers();  // no radio yet: the count starts from none
  phy(0);
  EXPECT_EQ(count_new_phys(), 1);
  EXPECT_EQ(count_new_phys(), 0) << "no further radio";
  phy(1);
  EXPECT_EQ(count_new_phys(), 1) << "the second driver's radio";
  phy(3);
  phy(4);
  EXPECT_EQ(count_new_phys(), 1);
}

// A radio that was there before (another driver's, or one built into the kernel) is no new
// radio of the Atheros driver.
TEST_F(Drivers, ARadioThatWasThereBeforeIsNoCandidatesRadio) {
  phy(0);
  card(4, "0x0030");
  start_wifi_drivers();
  EXPECT_EQ(atheros(), (lines{"insmod ath9k overdrive=0", "rmmod ath9k", "insmod ath9k_htc",
                              "rmmod ath9k_htc", "rmmod ath"}));
}

// A later request finds the driver loaded and its radio there: it is left as it is, not
// unloaded because its load brought nothing new.
TEST_F(Drivers, ADriverLoadedByAnEarlierRequestStays) {
  card(4, "0x0030");
  phy(0);
  std::filesystem::create_directories(root + "/sys/module/ath9k");
  start_wifi_drivers();
  EXPECT_EQ(atheros(), (lines{"insmod ath9k_htc", "rmmod ath9k_htc"}));
  EXPECT_EQ(w->clock_ms, 0u) << "the radio is there: no wait";
}

TEST_F(Drivers, TheStackWaitsForCompat) {
  w->on_command({"insmod", "compat"}, 1);
  start_wifi_drivers();
  lines all = modules();
  EXPECT_EQ(std::count(all.begin(), all.end(), "insmod cfg80211"), 0);
  EXPECT_EQ(std::count(all.begin(), all.end(), "insmod ath"), 1);
}

}  // namespace
