// Hook scripts and the stop helper on the real backend: real scripts in a sandbox root, run by
// the built executable, and real daemons stopped in-process.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "core/hooks.h"
#include "core/nvram.h"
#include "core/process.h"
#include "platform/world/world.h"
#include "tests/system/support.h"

namespace {

using namespace systest;

namespace fs = std::filesystem;

struct sandbox {
  std::string path;
  sandbox() {
    char tmpl[] = "/tmp/service-hooks-XXXXXX";
    path = mkdtemp(tmpl);
    fs::create_directories(path + "/tmp");
  }
  ~sandbox() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  void file(const std::string& p, const std::string& text, unsigned mode) {
    std::string host = path + p;
    fs::create_directories(fs::path(host).parent_path());
    std::ofstream(host) << text;
    chmod(host.c_str(), mode);
  }
  // A script that notes its name in /order, says something on both outputs unless quiet, and
  // exits with rc.
  void hook(const std::string& p, unsigned mode = 0755, int rc = 0, bool quiet = false) {
    file(p,
         "#!/bin/sh\necho " + fs::path(p).filename().string() + " >>" + path + "/order\n" +
             (quiet ? "" : "echo noise-out\necho noise-err >&2\n") + "exit " + std::to_string(rc) +
             "\n",
         mode);
  }
};

TEST(HookSystem, ScriptsRunInOrderQuietlyAndPastFailures) {
  sandbox sb;
  // The boot scripts keep their output (the console's); the hooks lose theirs.
  sb.hook("/jffs/etc/init.d/rcS", 0755, 0, true);
  sb.hook("/etc/init.d/rcS", 0755, 0, true);
  sb.hook("/etc/config/a.startup");
  sb.hook("/etc/config/b.startup", 0755, 3);
  sb.hook("/etc/config/c.startup", 0644);  // attempted, cannot run
  sb.hook("/jffs/etc/config/d.startup");
  sb.hook("/opt/etc/init.d/S10x");
  sb.hook("/opt/etc/init.d/S20y", 0644);  // not executable: skipped
  const std::string bin = SERVICE_BIN;
  const std::string env = "SERVICE_ROOT=" + sb.path + " ";
  int st = -1;
  sh(env + fs::path(bin).parent_path().string() + "/nvram set 'rc_startup=echo rc_startup >>" +
         sb.path + "/order'",
     &st);
  ASSERT_EQ(st, 0);

  std::string out = sh(env + bin + " modules_wait start 2>" + sb.path + "/err", &st);
  EXPECT_EQ(st, 0);
  EXPECT_EQ(slurp(sb.path + "/order"),
            "rcS\nrcS\na.startup\nb.startup\nd.startup\nrc_startup\nS10x\n");
  EXPECT_EQ(out.find("noise-out"), std::string::npos) << out;
  std::string err = slurp(sb.path + "/err");
  EXPECT_EQ(err.find("noise"), std::string::npos) << err;
  EXPECT_EQ(slurp(sb.path + "/tmp/.rc_startup"),
            "#!/bin/sh\necho rc_startup >>" + sb.path + "/order");
}

// The real backend on a sandbox root, installed for this process, with its trace in a file.
struct real_world {
  std::unique_ptr<world::World> w;
  std::string trace;
  explicit real_world(const sandbox& sb) : trace(sb.path + "/trace") {
    setenv("SERVICE_ROOT", sb.path.c_str(), 1);
    setenv("SERVICE_TRACE", trace.c_str(), 1);
    unsetenv("SERVICE_DRYRUN");
    w.reset(world::make_from_environment());
    unsetenv("SERVICE_ROOT");
    unsetenv("SERVICE_TRACE");
    nvram_engine::close();
    world::set_world(w.get());
  }
  ~real_world() {
    nvram_engine::close();
    world::set_world(nullptr);
  }
};

TEST(ProcessSystem, StopsADaemonAndKillsOneThatTrapsTerm) {
  sandbox sb;
  // Named links and scripts, so that nothing else on the machine has these names.
  fs::create_symlink("/bin/sleep", sb.path + "/hk-termd");
  sb.file("/hk-trapd", "#!/bin/sh\ntrap '' TERM\nwhile :; do sleep 0.1; done\n", 0755);
  real_world rw(sb);
  ASSERT_TRUE(rw.w != nullptr);
  ASSERT_FALSE(rw.w->dry_run());

  int term = -1, trap = -1;
  const char* a[] = {"/hk-termd", "60", nullptr};
  const char* b[] = {"/hk-trapd", nullptr};
  world::exec_opts bg;
  bg.background = true;
  ASSERT_EQ(rw.w->run(a, bg, &term), 0);
  ASSERT_EQ(rw.w->run(b, bg, &trap), 0);
  auto running = [&](const char* name) { return !rw.w->pids_of(name).empty(); };
  for (int i = 0; i < 100 && !(running("hk-termd") && running("hk-trapd")); ++i) usleep(10000);
  ASSERT_TRUE(running("hk-termd") && running("hk-trapd"));
  // Give the shell time to set its trap before the signal comes.
  usleep(200000);

  uint64_t t0 = mono_ms();
  EXPECT_EQ(stop_process("hk-termd", "daemon"), 1);
  uint64_t t1 = mono_ms();
  EXPECT_EQ(stop_process("hk-trapd", "daemon"), 1);
  uint64_t t2 = mono_ms();
  EXPECT_FALSE(running("hk-termd"));
  EXPECT_FALSE(running("hk-trapd")) << "gone when stop_process returns";
  EXPECT_EQ(stop_process("hk-trapd", "daemon"), 0);
  EXPECT_LT(t1 - t0, 500u);
  EXPECT_GE(t2 - t1, 1900u);
  EXPECT_LE(t2 - t1, 3000u);
  printf("stop of a daemon that exits on SIGTERM: %llu ms; of one that traps it: %llu ms\n",
         static_cast<unsigned long long>(t1 - t0), static_cast<unsigned long long>(t2 - t1));

  // Exactly 20 polls of the grace period come before the SIGKILL.
  std::istringstream trace(slurp(rw.trace));
  std::string line, kill9 = "kill " + std::to_string(trap) + " 9";
  int sleeps = 0;
  bool killed = false;
  while (std::getline(trace, line)) {
    if (line.rfind("kill " + std::to_string(trap) + " 15", 0) == 0) sleeps = 0;
    if (line == "sleep 100" && !killed) ++sleeps;
    if (line == kill9) killed = true;
  }
  EXPECT_TRUE(killed);
  EXPECT_EQ(sleeps, 20);

  for (int pid : {term, trap}) {
    int status = 0;
    EXPECT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), pid == term ? SIGTERM : SIGKILL);
  }
}

}  // namespace
