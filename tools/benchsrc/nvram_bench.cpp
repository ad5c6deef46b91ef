// What the store costs a short request: opening a 4000-key store and reading 300 keys, a run of
// 2000 sets, and one set while another process keeps reading. The store lives in a scratch root
// with the real (untraced) world, as when the program runs on the router.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/nvram.h"
#include "platform/store/nvram_engine.h"

namespace {

constexpr int kKeys = 4000;
std::vector<std::string>* g_names = nullptr;
std::string* g_root = nullptr;

// A configured router's store: 4000 keys of typical length, folded into the base (as after a
// boot), then extra records in the log.
void fill_store(int log_records) {
  if (g_root == nullptr) {
    char tmpl[] = "/tmp/nvram-bench-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) abort();
    g_root = new std::string(tmpl);
    setenv("SERVICE_ROOT", tmpl, 1);
    unsetenv("SERVICE_DRYRUN");
    unsetenv("SERVICE_TRACE");
    g_names = new std::vector<std::string>;
    const char* pre[] = {"wl0_", "wan_",     "lan_",     "filter_",
                         "qos_", "openvpn_", "dnsmasq_", "ddns_"};
    for (int i = 0; i < kKeys; ++i)
      g_names->push_back(std::string(pre[i % 8]) + "setting_" + std::to_string(i));
  }
  nvram_engine::close_and_unmap();
  nvram_clear();
  for (int i = 0; i < kKeys; ++i)
    nvram_set((*g_names)[i].c_str(), ("value " + std::to_string(i * 7919)).c_str());
  nvram_commit();
  nvram_engine::close_and_unmap();
  unlink((*g_root + "/tmp/nvram/store").c_str());  // boot: the store starts from the flash copy
  for (int i = 0; i < log_records; ++i) nvram_set((*g_names)[i * 3 % kKeys].c_str(), "changed");
  nvram_engine::close_and_unmap();
}

void BM_OpenAnd300Gets(benchmark::State& state) {
  fill_store(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    nvram_engine::close_and_unmap();  // a fresh process opens the store
    for (int i = 0; i < 300; ++i) benchmark::DoNotOptimize(nvram_get((*g_names)[i * 13].c_str()));
  }
  if (nvram_engine::damage_reports() != 0) state.SkipWithError("damaged store");
}
BENCHMARK(BM_OpenAnd300Gets)
    ->Arg(0)
    ->Arg(1000)
    ->ArgName("log_records")
    ->Unit(benchmark::kMicrosecond);

void BM_2000Sets(benchmark::State& state) {
  fill_store(0);
  int round = 0;
  for (auto _ : state) {
    std::string v = "round " + std::to_string(++round);
    for (int i = 0; i < 2000; ++i)
      if (nvram_set((*g_names)[i * 2].c_str(), v.c_str()) != 0) state.SkipWithError("set failed");
  }
}
BENCHMARK(BM_2000Sets)->Unit(benchmark::kMillisecond);

void BM_SetWhileAnotherProcessReads(benchmark::State& state) {
  fill_store(0);
  pid_t reader = fork();
  if (reader == 0) {
    nvram_engine::close();
    for (;;)
      for (int i = 0; i < 300; ++i) benchmark::DoNotOptimize(nvram_get((*g_names)[i * 13].c_str()));
  }
  int n = 0;
  for (auto _ : state) nvram_seti("wan_setting_1", ++n);
  kill(reader, SIGKILL);
  waitpid(reader, nullptr, 0);
}
BENCHMARK(BM_SetWhileAnotherProcessReads)->Unit(benchmark::kMicrosecond);

void BM_WarmGet(benchmark::State& state) {
  fill_store(0);
  int i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(nvram_get((*g_names)[(i += 13) % kKeys].c_str()));
}
BENCHMARK(BM_WarmGet);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (g_root != nullptr) {
    nvram_engine::close_and_unmap();
    std::string cmd = "rm -rf '" + *g_root + "'";
    if (system(cmd.c_str()) != 0) return 1;
  }
  return 0;
}
