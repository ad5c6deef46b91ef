// Radios switched off and on, and what a link's peers and signal are: the interfaces of a radio
// by their names (the main one "wlan<N>", its vifs and WDS links "wlan<N>.<x>"), and the answers
// of `iw` about an interface.
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/utils/addr.h"
#include "core/utils/board.h"
#include "core/utils/net.h"
#include "platform/wireless/wifi.h"
#include "platform/world/world.h"

namespace {

constexpr unsigned kIffUp = 0x1;

// The interfaces of radio n there are now, the main interface first.
std::vector<std::string> radio_interfaces(int n) {
  std::vector<std::string> out;
  std::string main = "wlan" + std::to_string(n);
  for (const std::string& name : world::get().if_list()) {
    if (wifi_radio_of(name.c_str()) != n) continue;
    if (name == main)
      out.insert(out.begin(), name);
    else
      out.push_back(name);
  }
  return out;
}

// Every radio the board has or that has an interface now.
std::set<int> all_radios() {
  std::set<int> radios;
  for (int i = 0; i < getdevicecount(); ++i) radios.insert(i);
  for (const std::string& name : world::get().if_list()) {
    int n = wifi_radio_of(name.c_str());
    if (n >= 0) radios.insert(n);
  }
  return radios;
}

// The radio LED: 11 for radio 0, 12 for radio 1; action 0 lights it.
void radio_led_of(int n, int action) {
  if (n == 0 || n == 1) led_control(11 + n, action);
}

void switch_radio(int n, bool on) {
  world::World& w = world::get();
  std::vector<std::string> ifs = radio_interfaces(n);
  // Off: the vifs before the interface they hang on; on: the other way round.
  if (!on) std::vector<std::string>(ifs.rbegin(), ifs.rend()).swap(ifs);
  for (const std::string& name : ifs) {
    unsigned flags = 0;
    if (w.if_get_flags(name.c_str(), &flags) != 0) continue;
    w.if_set_flags(name.c_str(), on ? flags | kIffUp : flags & ~kIffUp);
  }
  radio_led_of(n, on ? 0 : 1);
}

void switch_radios(int n, bool on) {
  if (n >= 0) {
    switch_radio(n, on);
    return;
  }
  for (int r : all_radios()) switch_radio(r, on);
}

// `iw dev <if> <words...>`'s output; false when it cannot be asked.
bool iw_dev(const char* ifname, std::initializer_list<const char*> words, std::string& out) {
  if (ifname == nullptr || !ifname_valid(ifname)) return false;
  std::vector<const char*> argv{"iw", "dev", ifname};
  argv.insert(argv.end(), words);
  argv.push_back(nullptr);
  out.clear();
  return world::get().capture(argv.data(), out) == 0;
}

// The number after "<label>:" on the line at pos (blanks and tabs skipped); false when there is
// none.
bool number_after(std::string_view text, size_t pos, std::string_view label, int* out) {
  size_t at = text.find(label, pos);
  size_t eol = text.find('\n', pos);
  if (at == std::string_view::npos || (eol != std::string_view::npos && at > eol)) return false;
  std::string rest(text.substr(at + label.size(), 16));
  const char* p = rest.c_str();
  while (*p == ' ' || *p == '\t') ++p;
  char* end = nullptr;
  long v = strtol(p, &end, 10);
  if (end == p || v < -1000 || v > 1000) return false;
  *out = static_cast<int>(v);
  return true;
}

// The value of the first line that begins (after its indentation) with "<label>:".
bool first_value(std::string_view text, std::string_view label, int* out) {
  size_t pos = 0;
  while (pos < text.size()) {
    size_t start = pos;
    while (start < text.size() && (text[start] == ' ' || text[start] == '\t')) ++start;
    if (text.substr(start, label.size()) == label && number_after(text, start, label, out))
      return true;
    size_t eol = text.find('\n', pos);
    if (eol == std::string_view::npos) break;
    pos = eol + 1;
  }
  return false;
}

int link_signal(const char* ifname) {
  std::string out;
  int v = 0;
  // A station's link; an access point or a mesh point has none, its first peer's signal stands
  // for it.
  if (iw_dev(ifname, {"link"}, out) && first_value(out, "signal:", &v)) return v;
  if (iw_dev(ifname, {"station", "dump"}, out) && first_value(out, "signal:", &v)) return v;
  return 0;
}

// The noise of the channel in use, from the survey.
int link_noise(const char* ifname) {
  std::string out;
  if (!iw_dev(ifname, {"survey", "dump"}, out)) return 0;
  size_t in_use = out.find("[in use]");
  if (in_use == std::string::npos) return 0;
  size_t next = out.find("Survey data", in_use);
  std::string_view block = std::string_view(out).substr(
      in_use, next == std::string::npos ? std::string::npos : next - in_use);
  int v = 0;
  return first_value(block, "noise:", &v) ? v : 0;
}

}  // namespace

int getassoclist(const char* ifname, std::vector<std::string>& macs) {
  macs.clear();
  std::string out;
  if (!iw_dev(ifname, {"station", "dump"}, out)) return -1;
  std::string_view text(out);
  size_t pos = 0;
  while (pos < text.size()) {
    size_t eol = text.find('\n', pos);
    std::string_view line = text.substr(pos, eol == std::string_view::npos ? eol : eol - pos);
    // "Station 02:00:00:00:01:00 (on wlan0)"
    if (line.substr(0, 8) == "Station " && line.size() >= 25) {
      unsigned char mac[6];
      std::string word(line.substr(8, 17));
      if (parse_mac(word.c_str(), mac)) {
        char text_mac[18];
        format_mac(mac, text_mac);
        macs.emplace_back(text_mac);
      }
    }
    if (eol == std::string_view::npos) break;
    pos = eol + 1;
  }
  return static_cast<int>(macs.size());
}

int getWifiInfo(const char* ifname, int which) {
  if (which == 1) return link_signal(ifname);
  if (which == 2) return link_noise(ifname);
  return 0;
}

void radio_off(int n) { switch_radios(n, false); }
void radio_on(int n) { switch_radios(n, true); }
