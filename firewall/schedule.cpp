// The time schedule of the access restrictions: which rules a build jumps to now, the cron
// lines that switch them at the edges of their windows, the state record of what is in
// lan2wan, and the filter and filtersync commands that switch rules between builds.
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include "core/conf.h"
#include "core/nvram.h"
#include "core/services.h"
#include "core/settings.h"
#include "core/utils.h"
#include "firewall/firewall.h"
#include "firewall/internal.h"
#include "platform/world/world.h"

namespace fw {

namespace {

constexpr const char* kRecord = "/tmp/.rule";
constexpr const char* kCrontab = "/tmp/crontab";
// The scheduler reads its jobs from here; the same lines as kCrontab.
constexpr const char* kCronJobs = "/tmp/cron.d";
constexpr const char* kCronJob = "/tmp/cron.d/restrictions";

bool always_on(std::string_view tod) { return tod == "0:0 23:59 0-0" || tod == "0:0 23:59 0-6"; }

// A number of at most two digits from lo to hi at the front of text; the rest is handed back.
bool take_number(std::string_view& text, int lo, int hi, int* out) {
  size_t n = 0;
  while (n < text.size() && n < 3 && text[n] >= '0' && text[n] <= '9') ++n;
  long long v;
  if (n == 0 || !parse_number(text.substr(0, n), lo, hi, &v)) return false;
  *out = static_cast<int>(v);
  text.remove_prefix(n);
  return true;
}

bool take_time(std::string_view& text, int* hhmm) {
  int h, m;
  if (!take_number(text, 0, 23, &h) || text.empty() || text[0] != ':') return false;
  text.remove_prefix(1);
  if (!take_number(text, 0, 59, &m)) return false;
  *hhmm = h * 100 + m;
  return true;
}

// The record's values, as many leading tokens as begin with 0 or 1.
std::vector<int> read_record(bool* ok) {
  std::string text;
  *ok = world::get().read_file(kRecord, text);
  std::vector<int> out;
  if (!*ok) return out;
  text = text.substr(0, std::min<size_t>(text.find('\n'), 99));
  for (std::string_view tok : words(text, ",")) {
    if (tok[0] != '0' && tok[0] != '1') break;
    out.push_back(tok[0] - '0');
  }
  return out;
}

int write_record(const std::vector<int>& values) {
  conf_file f(kTag);
  for (int v : values) f.text(v ? "1," : "0,");
  f.text("\n");
  return f.write(kRecord, 0644);
}

}  // namespace

local_time local_now() {
  time_t t = static_cast<time_t>(world::get().time_of_day());
  struct tm tm;
  local_time out;
  if (localtime_r(&t, &tm) == nullptr) return out;
  out.now = tm.tm_hour * 100 + tm.tm_min;
  out.today = tm.tm_wday;
  return out;
}

unsigned day_bits(std::string_view days) {
  unsigned bits = 0;
  for (std::string_view tok : words(days, ",")) {
    size_t dash = tok.find('-');
    long long a, b;
    if (dash == std::string_view::npos) {
      if (parse_number(tok, 0, 6, &a)) bits |= 1u << a;
    } else if (parse_number(tok.substr(0, dash), 0, 99, &a) &&
               parse_number(tok.substr(dash + 1), 0, 99, &b)) {
      for (long long d = a; d <= b; ++d)
        if (d <= 6) bits |= 1u << d;
    }
  }
  return bits;
}

// Blanks between the fields, as the settings pages and scanf take them: one or more, and any
// after the days. A window read as none would leave its rule off, so they must not count.
bool skip_blanks(std::string_view& text) {
  size_t n = text.find_first_not_of(" \t\r\n");
  if (n == 0) return false;
  text.remove_prefix(n == std::string_view::npos ? text.size() : n);
  return true;
}

bool parse_time_window(std::string_view text, time_window* out) {
  time_window w;
  size_t first = text.find_first_not_of(" \t");
  text.remove_prefix(first == std::string_view::npos ? text.size() : first);
  if (!take_time(text, &w.start) || !skip_blanks(text)) return false;
  if (!take_time(text, &w.end) || !skip_blanks(text)) return false;
  size_t last = text.find_last_not_of(" \t\r\n");
  text = text.substr(0, last == std::string_view::npos ? 0 : last + 1);
  if (text.empty() || text.find_first_not_of("0123456789,-") != std::string_view::npos)
    return false;
  w.days = day_bits(text);
  *out = w;
  return true;
}

bool window_open(const time_window& w, const local_time& t) {
  auto listed = [&](int day) { return (w.days >> ((day + 7) % 7)) & 1u; };
  if (w.start < w.end) return listed(t.today) && t.now >= w.start && t.now <= w.end;
  if (t.now >= w.start) return listed(t.today);
  if (t.now <= w.end) return listed(t.today - 1);
  return false;
}

std::string cron_days(unsigned days) {
  std::string out;
  for (int d = 0; d <= 6;) {
    if (!((days >> d) & 1u)) {
      ++d;
      continue;
    }
    int e = d;
    while (e < 6 && ((days >> (e + 1)) & 1u)) ++e;
    if (!out.empty()) out += ',';
    out += std::to_string(d);
    if (e > d) out += "-" + std::to_string(e);
    d = e + 1;
  }
  return out;
}

int rule_time_state(int i, const local_time& t) {
  std::string tod = nvram_nget("filter_tod%d", i);
  if (tod.empty()) return TOD_OFF;
  if (always_on(tod)) return TOD_ALWAYS;
  time_window w;
  if (!parse_time_window(tod, &w)) return TOD_OFF;
  return window_open(w, t) ? TOD_WINDOW_ON : TOD_OFF;
}

bool rule_has_window(int i) {
  std::string tod = nvram_nget("filter_tod%d", i);
  time_window w;
  return *nvram_nget("filter_rule%d", i) != '\0' && !always_on(tod) && parse_time_window(tod, &w);
}

void schedule_rules(const local_time& t) {
  std::vector<int> record;
  conf_file cron(kTag);
  for (int i = 1; i <= kRestrictionRules; ++i) {
    int s = 0;
    bool window_on = false;
    std::string tod = nvram_nget("filter_tod%d", i);
    if (*nvram_nget("filter_rule%d", i) != '\0') {
      time_window w;
      if (tod.empty()) {
        rule_chain("lan2wan -j grp_%d", i);
      } else if (always_on(tod)) {
        rule_chain("lan2wan -j grp_%d", i);
        s = 1;
      } else if (parse_time_window(tod, &w)) {
        std::string days = cron_days(w.days);
        // A window past midnight closes on the day after each day it opens on. One that
        // starts when it ends runs round the clock: it closes only before a day it does not
        // open on, or an add and a del would meet in the same minute.
        unsigned del_days = ((w.days << 1) | (w.days >> 6)) & 0x7fu;
        if (w.start == w.end) del_days &= ~w.days;
        std::string del = w.start >= w.end ? cron_days(del_days) : days;
        char line[96];
        if (!days.empty()) {
          snprintf(line, sizeof line, "%02d %2d * * %s root /sbin/filter add %d", w.start % 100,
                   w.start / 100, days.c_str(), i);
          cron.line(line);
        }
        if (!del.empty()) {
          snprintf(line, sizeof line, "%02d %2d * * %s root /sbin/filter del %d", w.end % 100,
                   w.end / 100, del.c_str(), i);
          cron.line(line);
        }
        if (window_open(w, t)) {
          rule_chain("lan2wan -j grp_%d", i);
          s = 1;
          window_on = true;
        }
      } else {
        setting_refused(kTag, nkey("filter_tod%d", i), tod, "no time window");
      }
    }
    // What filtersync compares against: on exactly when the build jumped to a windowed rule.
    if (window_on)
      nvram_nset("1", "tod%d_enabled", i);
    else if (nvram_get(nkey("tod%d_enabled", i).c_str()) != nullptr)
      nvram_unset(nkey("tod%d_enabled", i).c_str());
    record.push_back(s);
  }
  // The jumps above are in the rule file whatever happens here: a schedule that cannot be
  // kept must not open every restricted client as well.
  world::World& wd = world::get();
  if (write_record(record) != 0)
    km_loginfo(kTag, "%s cannot be written: the schedule cannot switch restrictions", kRecord);
  if (cron.write(kCrontab, 0644) != 0)
    km_loginfo(kTag, "%s cannot be written: restriction windows will not switch", kCrontab);
  if (cron.str().empty()) {
    if (wd.exists(kCronJob)) wd.remove(kCronJob);
  } else {
    wd.mkdir(kCronJobs, 0700);
    if (cron.write(kCronJob, 0644) != 0)
      km_loginfo(kTag, "%s cannot be written: restriction windows will not switch", kCronJob);
  }
}

int switch_rule(bool on, int n) {
  int lock = firewall_lock();
  bool ok;
  std::vector<int> values = read_record(&ok);
  int rc = -1;
  if (!ok || n < 1 || static_cast<size_t>(n) > values.size()) {
    km_loginfo(kTag, "restriction %d not switched: %s holds no value for it", n, kRecord);
  } else {
    values[static_cast<size_t>(n - 1)] = on ? 1 : 0;
    if (write_record(values) != 0) {
      km_loginfo(kTag, "restriction %d not switched: %s cannot be written", n, kRecord);
    } else {
      std::string chain = "grp_" + std::to_string(n);
      eval_va_silence("iptables", "-D", "lan2wan", "-j", chain.c_str());
      rc = 0;
      // A jump that did not go in is no restriction in force: never report it as switched.
      if (on && eval_va("iptables", "-I", "lan2wan", "-j", chain.c_str()) != 0) {
        km_loginfo(kTag, "restriction %d not switched on: iptables refused the jump", n);
        rc = -1;
      }
    }
  }
  firewall_unlock(lock);
  return rc;
}

}  // namespace fw

int filter_main(int argc, char** argv) {
  if (argc < 3) {
    fprintf(stderr, "usage: filter [add|del] number\n");
    return -1;
  }
  long long n;
  if (!parse_number(argv[2], 1, fw::kRestrictionRules, &n)) return 0;
  std::string_view verb = argv[1];
  if (verb == "add") return fw::switch_rule(true, static_cast<int>(n)) == 0 ? 0 : 1;
  if (verb == "del") return fw::switch_rule(false, static_cast<int>(n)) == 0 ? 0 : 1;
  return 0;
}

int filtersync_main(int, char**) {
  if (!world::get().exists(fw::kRecord)) return 0;
  fw::local_time t = fw::local_now();
  struct change {
    int rule;
    bool on;
  };
  std::vector<change> changes;
  // Only windowed rules are the schedule's to switch: the others are what the build made them.
  for (int i = 1; i <= fw::kRestrictionRules; ++i) {
    if (!fw::rule_has_window(i)) continue;
    bool enabled = nvram_nmatch("1", "tod%d_enabled", i);
    int s = fw::rule_time_state(i, t);
    if (s == fw::TOD_OFF && enabled) changes.push_back({i, false});
    if (s == fw::TOD_WINDOW_ON && !enabled) changes.push_back({i, true});
  }
  if (changes.empty()) return 0;
  const bool offload = !nvram_match("sfe", "0");
  if (offload) stop_sfe();
  int rc = 0;
  for (const change& c : changes) {
    // Recorded only once switched, so that a switch that failed is tried again next time.
    if (fw::switch_rule(c.on, c.rule) != 0) {
      rc = 1;
      continue;
    }
    std::string key = nkey("tod%d_enabled", c.rule);
    if (c.on)
      nvram_set(key.c_str(), "1");
    else
      nvram_unset(key.c_str());
  }
  // Shaping and the fast path never run together: with the shaper on it stays stopped.
  if (offload && !nvram_matchi("wshaper_enable", 1)) start_sfe();
  return rc;
}
