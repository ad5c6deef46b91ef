// Radios switched off and on at once or by the radio timer, and the two signal tools that drive
// a GPIO line (a beeper, an LED) from the link's signal-to-noise ratio while someone aligns an
// antenna.
#include <cstdio>
#include <string>
#include <vector>

#include "core/nvram.h"
#include "core/process.h"
#include "core/services.h"
#include "core/settings.h"
#include "core/utils.h"
#include "platform/wireless/wifi.h"
#include "platform/world/world.h"

namespace {

// How often a tool looks again when there is nothing to show for a while: a steady tone, or a
// measurement that makes no sense. Without a wait it would spin on the radio's queries.
constexpr unsigned kBeepPollMs = 100;
constexpr unsigned kLedPollMs = 50;

// Waits until the interface has a peer, saying so every 5 seconds.
void wait_associated(const char* ifname) {
  std::vector<std::string> peers;
  while (getassoclist(ifname, peers) <= 0) {
    fprintf(stderr, "not associated, wait 5 seconds\n");
    world::get().sleep_ms(5000);
  }
}

int measured_snr(const char* ifname) {
  wait_associated(ifname);
  return getWifiInfo(ifname, 1) - getWifiInfo(ifname, 2);
}

// The tools' arguments: an interface, a pin, a polarity, a number.
bool arg_ifname(const char* prog, const char* text) {
  if (ifname_valid(text)) return true;
  fprintf(stderr, "%s: invalid interface %s\n", prog, text);
  return false;
}
bool arg_number(const char* prog, const char* what, const char* text, long long lo, long long hi,
                int* out) {
  std::string_view v(text);
  bool negative = !v.empty() && v[0] == '-';
  long long n = 0;
  if (parse_number(v.substr(negative ? 1 : 0), 0, 1000000, &n)) {
    if (negative) n = -n;
    if (n >= lo && n <= hi) {
      *out = static_cast<int>(n);
      return true;
    }
  }
  fprintf(stderr, "%s: invalid %s %s\n", prog, what, text);
  return false;
}

// The line is driven; a pin that cannot be set ends the tool rather than leaving a loop that
// shows nothing.
bool drive(const char* prog, int gpio, int value) {
  if (set_gpio(gpio, value) == 0) return true;
  fprintf(stderr, "%s: cannot set gpio %d\n", prog, gpio);
  return false;
}

}  // namespace

void start_radio_off() { radio_off(-1); }
void stop_radio_off() {}
void start_radio_off_0() { radio_off(0); }
void stop_radio_off_0() {}
void start_radio_off_1() { radio_off(1); }
void stop_radio_off_1() {}
void start_radio_off_2() { radio_off(2); }
void stop_radio_off_2() {}
void start_radio_on() { radio_on(-1); }
void stop_radio_on() {}
void start_radio_on_0() { radio_on(0); }
void stop_radio_on_0() {}
void start_radio_on_1() { radio_on(1); }
void stop_radio_on_1() {}
void start_radio_on_2() { radio_on(2); }
void stop_radio_on_2() {}

// The timer daemon keeps the schedule and switches the radios; it is started only when a radio
// has a schedule and some radio is on at all.
void start_radio_timer() {
  bool scheduled = false, any_on = false;
  for (int i = 0; i < 3; ++i) {
    if (nvram_ngeti("radio%d_timer_enable", i) != 0) scheduled = true;
    if (!nvram_nmatch("disabled", "wlan%d_net_mode", i)) any_on = true;
  }
  if (!scheduled || !any_on) return;
  const char* argv[] = {"radio_timer", nullptr};
  int pid = 0;
  _log_evalpid(argv, nullptr, 0, &pid);
}

void stop_radio_timer() { stop_process("radio_timer", "radio timer daemon"); }

int beep_main(int argc, char** argv) {
  if (argc != 4) {
    fprintf(stderr, "%s <interface> <gpio> <polarity>\n", argv[0]);
    return 1;
  }
  const char* prog = argv[0];
  const char* ifname = argv[1];
  int gpio = 0, polarity = 0;
  if (!arg_ifname(prog, ifname) || !arg_number(prog, "gpio", argv[2], 0, 99999, &gpio) ||
      !arg_number(prog, "polarity", argv[3], 0, 1, &polarity))
    return 1;
  world::World& w = world::get();
  for (;;) {
    int snr = measured_snr(ifname);
    if (snr < 0) {
      fprintf(stderr, "snr is %d, invalid\n", snr);
      w.sleep_ms(kBeepPollMs);
      continue;
    }
    if (snr < 31) {
      // The worse the signal, the slower the beeps.
      int interval = (31 - snr) * 66;
      fprintf(stderr, "snr is %d, beep interval %d\n", snr, interval);
      if (!drive(prog, gpio, 1 - polarity)) return 1;
      w.sleep_ms(static_cast<unsigned>(interval));
      if (!drive(prog, gpio, polarity)) return 1;
      w.sleep_ms(static_cast<unsigned>(interval));
    } else {
      fprintf(stderr, "snr perfect, full beep (%d)\n", snr);
      if (!drive(prog, gpio, 1 - polarity)) return 1;
      w.sleep_ms(kBeepPollMs);
    }
  }
}

int ledtracking_main(int argc, char** argv) {
  if (argc < 5) {
    fprintf(stderr, "%s <interfacex> <gpio> <polarity> <snr-max>\n", argv[0]);
    return 1;
  }
  const char* prog = argv[0];
  const char* ifname = argv[1];
  int gpio = 0, polarity = 0, snr_max = 0, testsnr = 0;
  if (!arg_ifname(prog, ifname) || !arg_number(prog, "gpio", argv[2], 0, 99999, &gpio) ||
      !arg_number(prog, "polarity", argv[3], 0, 1, &polarity) ||
      !arg_number(prog, "snr-max", argv[4], 0, 1000, &snr_max))
    return 1;
  if (argc == 6) {
    if (!arg_number(prog, "testsnr", argv[5], -1000, 1000, &testsnr)) return 1;
    fprintf(stderr, "use testsnr %d\n", testsnr);
  }
  world::World& w = world::get();
  int state = 0;
  for (;;) {
    int snr = testsnr != 0 ? testsnr : measured_snr(ifname);
    if (snr < 0) {
      fprintf(stderr, "snr is %d, invalid\n", snr);
      w.sleep_ms(kLedPollMs);
      continue;
    }
    // Below a sixth of the best ratio the LED blinks at its slowest; it blinks faster as the
    // signal gets better and stays lit once it is within reach of the best.
    int min = snr_max / 6;
    int x = snr - min > 0 ? snr - min : 0;
    int range = snr_max - min;
    int delay;
    if (x < range) {
      fprintf(stderr, "else\n");
      delay = 1000 - x * 875 / range;
      state = !state;
    } else {
      fprintf(stderr, "snr >= snr_max - snr_min\n");
      delay = 100;
      state = polarity;
    }
    w.sleep_ms(static_cast<unsigned>(delay / 2));  // delay x 500 us
    if (!drive(prog, gpio, state)) return 1;
    fprintf(stderr, "%d,%d\n", gpio, state);
  }
}
