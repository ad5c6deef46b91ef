// The wireless drivers: the compression and 802.11 stack modules, then each Atheros driver the
// PCI cards on bus 0 call for, unloaded again when it brought no radio, then the 802.11ax
// drivers; and the wait for the radios to show.
#include <string>
#include <string_view>
#include <vector>

#include "core/nvram.h"
#include "core/services.h"
#include "core/settings.h"
#include "core/utils.h"
#include "platform/world/world.h"
#include "wireless/internal.h"

namespace {

constexpr const char* kTag = "wireless";

// PCI device ids of the 802.11n cards (ath9k) and the 802.11a/b/g cards (ath5k).
constexpr const char* kAth9kIds[] = {"0x0023", "0x0024", "0x0027", "0x0029", "0x002a",
                                     "0x002b", "0x002c", "0x002d", "0x002e", "0x0030",
                                     "0x0031", "0x0032", "0x0033", "0x0034", "0x0035",
                                     "0x0036", "0x0037", "0x0038", "0x000b", "0xabcd"};
constexpr const char* kAth5kIds[] = {"0x001b", "0x0013", "0x0207", "0x0007", "0xff16",
                                     "0x0012", "0x1014", "0x101a", "0x0015", "0x0016",
                                     "0x0017", "0x0018", "0x0019", "0x001a", "0x018a",
                                     "0x001c", "0x001d", "0x9013", "0xff1a"};

// The most radios seen so far while the candidates load, and the loads that brought new ones.
int g_radios_seen = -1;
int g_loads = 0;

template <size_t N>
bool listed(const char* const (&ids)[N], std::string_view id) {
  for (const char* i : ids)
    if (id == i) return true;
  return false;
}

struct pci_classes {
  bool ath9k = false, ath5k = false;
};

// The device ids of the slots 00.0 to 0f.0 of bus 0.
pci_classes scan_pci() {
  pci_classes found;
  for (int slot = 0; slot < 16; ++slot) {
    char path[64];
    snprintf(path, sizeof path, "/sys/bus/pci/devices/0000:00:0%x.0/device", slot);
    std::string id;
    if (!world::get().read_file(path, id)) continue;
    while (!id.empty() && (id.back() == '\n' || id.back() == ' ')) id.pop_back();
    found.ath9k = found.ath9k || listed(kAth9kIds, id);
    found.ath5k = found.ath5k || listed(kAth5kIds, id);
  }
  return found;
}

// A candidate driver: loaded, and unloaded again when it brought no radio. A driver that is
// loaded already (an earlier request loaded it and kept it) serves its radios and is left be.
void try_driver(const char* module, const std::vector<std::string>& params = {}) {
  std::string loaded = std::string("/sys/module/") + module;
  if (world::get().exists(loaded.c_str())) {
    ++g_loads;
    return;
  }
  if (params.empty())
    insmod(module);
  else
    insmod_params(module, params);
  if (count_new_phys() == 0) rmmod(module);
}

}  // namespace

int count_new_phys() {
  int radios = getdevicecount();
  if (radios <= 0 || radios <= g_radios_seen) return 0;
  g_radios_seen = radios;
  ++g_loads;
  return 1;
}

void start_wifi_drivers() {
  pci_classes pci = scan_pci();
  insmod(
      "xxhash zstd_common zstd_compress zstd_decompress lzo_compress lzo_decompress "
      "lz4_compress lz4_decompress lzma_compress lzma_decompress");
  if (insmod("compat") == 0) insmod("compat_firmware_class cfg80211 mac80211");
  insmod("ath");
  // Radios that were there before any candidate loaded are no candidate's.
  g_radios_seen = getdevicecount();
  g_loads = 0;

  if (pci.ath5k) {
    km_loginfo("sysinit", "load ATH5K 802.11 Driver");
    try_driver("ath5k");
  }
  if (!nvram_match("no_ath9k", "1") && (pci.ath9k || pci.ath5k)) {
    km_loginfo("sysinit", "load ATH9K 802.11n Driver");
    long long overdrive = setting_number(kTag, "power_overdrive", 0, 255, 0);
    try_driver("ath9k", {"overdrive=" + std::to_string(overdrive)});
    try_driver("ath9k_htc");
    if (g_loads == 0) rmmod("ath");
    // The drivers' own interfaces go: the radio configuration makes its own.
    delete_ath9k_devices(nullptr);
  }
  insmod("thermal_sys hwmon");
  if (!nvram_match("noath11k", "1")) insmod("ath11k qrtr mhi qrtr-mhi ath11k_pci");

  for (int i = 0; i < 6; ++i) {
    if (getdevicecount() > 0) return;
    world::get().sleep_ms(1000);
  }
}
