// What generating the firewall's rule file costs: the settings under the root given read into
// the build's values and the whole file made in memory, in this process, as `service firewall
// start` does it, without the commands around the build. Prints the milliseconds per build and
// the number of lines.
//
//   firewall_bench ROOT RUNS
#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "firewall/internal.h"
#include "platform/world/world_record.h"

namespace {

double now_ms() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

// One build; the recording world's memory of it is dropped so that runs do not pile up.
size_t build(world::RecordingWorld& w) {
  fw::context c = fw::make_context();
  fw::build_rule_file(c);
  const std::string& text = fw::rule_file_text();
  size_t lines = 0;
  for (char ch : text) lines += ch == '\n';
  fw::rule_file_end();
  w.lines.clear();
  w.log.clear();
  w.commands.clear();
  return lines;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: firewall_bench ROOT RUNS\n");
    return 2;
  }
  int runs = atoi(argv[2]);
  world::RecordingWorld w(argv[1]);
  world::set_world(&w);
  size_t lines = build(w);  // the store opened and mapped, as in any request
  double t0 = now_ms();
  for (int i = 0; i < runs; ++i) build(w);
  double t1 = now_ms();
  printf("%.3f %zu\n", (t1 - t0) / runs, lines);
  return 0;
}
