// The seam itself: what its trace says about effects that fail, and work handed to a process of
// its own.
#include "platform/world/world.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "tests/unit/fixture.h"

namespace {

using Seam = WorldTest;

TEST_F(Seam, FailedEffectsSaySoAndSuccessfulOnesStayAsTheyWere) {
  put("/tmp/afile", "x");
  put("/tmp/full/inside", "x");
  w->add_iface("br7").bridge = true;
  int pid = w->add_process("dnsmasq");
  const unsigned char mac[6] = {2, 0, 0, 0, 0, 1};
  struct row {
    std::string line;  // the trace line of the effect when it succeeds
    bool fails;
    std::function<int(world::World&)> op;
  } rows[] = {
      // A write, append or mkdir under a path whose parent is a file.
      {"write /tmp/afile/conf 0600 5", true,
       [](world::World& x) { return x.write_file("/tmp/afile/conf", "hello", 0600); }},
      {"write /tmp/conf 0600 5", false,
       [](world::World& x) { return x.write_file("/tmp/conf", "hello", 0600); }},
      {"append /tmp/afile/log 3", true,
       [](world::World& x) { return x.append_file("/tmp/afile/log", "abc"); }},
      {"append /tmp/log 3", false,
       [](world::World& x) { return x.append_file("/tmp/log", "abc"); }},
      {"mkdir /tmp/afile/d 0755", true,
       [](world::World& x) { return x.mkdir("/tmp/afile/d", 0755); }},
      {"mkdir /tmp/a/b 0700", false, [](world::World& x) { return x.mkdir("/tmp/a/b", 0700); }},
      {"ln -s /x /tmp/nodir/link", true,
       [](world::World& x) { return x.symlink("/x", "/tmp/nodir/link"); }},
      {"ln -s /x /tmp/link", false, [](world::World& x) { return x.symlink("/x", "/tmp/link"); }},
      {"chmod 0600 /tmp/missing", true,
       [](world::World& x) { return x.chmod("/tmp/missing", 0600); }},
      {"chmod 0600 /tmp/afile", false, [](world::World& x) { return x.chmod("/tmp/afile", 0600); }},
      {"rm /tmp/full", true, [](world::World& x) { return x.remove("/tmp/full"); }},
      {"rm /tmp/full/inside", false, [](world::World& x) { return x.remove("/tmp/full/inside"); }},
      {"sys /proc/sys/afile/x 1", true,
       [&](world::World& x) {
         put("/proc/sys/afile", "");
         return x.write_sys("/proc/sys/afile/x", "1");
       }},
      {"sys /proc/sys/net/ipv4/ip_forward 1", false,
       [](world::World& x) { return x.write_sys("/proc/sys/net/ipv4/ip_forward", "1"); }},
      {"mount jffs2 /dev/mtdblock/5 /jffs 0 ''", true,
       [&](world::World& x) {
         w->mount_results = {EIO};
         return x.mount("/dev/mtdblock/5", "/jffs", "jffs2", 0, "");
       }},
      {"mount tmpfs tmpfs /tmp/m 0 size=1m", false,
       [](world::World& x) { return x.mount("tmpfs", "/tmp/m", "tmpfs", 0, "size=1m"); }},
      {"umount /jffs", true, [](world::World& x) { return x.umount("/jffs"); }},
      {"umount /tmp/m", false, [](world::World& x) { return x.umount("/tmp/m"); }},
      {"kill 99999 15", true, [](world::World& x) { return x.kill(99999, SIGTERM); }},
      {"kill " + std::to_string(pid) + " 0", false,
       [=](world::World& x) { return x.kill(pid, 0); }},
      {"ifflags eth9 0x1043", true,
       [](world::World& x) { return x.if_set_flags("eth9", world::IFF_UP_RUNNING); }},
      {"ifflags ixp0 0x1043", false,
       [](world::World& x) { return x.if_set_flags("ixp0", world::IFF_UP_RUNNING); }},
      {"ifaddr eth9 10.0.0.1", true,
       [](world::World& x) { return x.if_set_addr("eth9", "10.0.0.1"); }},
      {"ifmask ixp0 255.255.255.0", false,
       [](world::World& x) { return x.if_set_netmask("ixp0", "255.255.255.0"); }},
      {"ifmac eth9 02:00:00:00:00:01", true,
       [&](world::World& x) { return x.if_set_mac("eth9", mac); }},
      {"ifmac ixp0 02:00:00:00:00:01", false,
       [&](world::World& x) { return x.if_set_mac("ixp0", mac); }},
      {"brctl addbr br7", true, [](world::World& x) { return x.br_add_bridge("br7"); }},
      {"brctl addif br7 eth9", true, [](world::World& x) { return x.br_add_if("br7", "eth9"); }},
      {"brctl addif br7 ixp1", false, [](world::World& x) { return x.br_add_if("br7", "ixp1"); }},
      {"brctl delif br7 ixp0", true, [](world::World& x) { return x.br_del_if("br7", "ixp0"); }},
      {"brctl delbr br8", true, [](world::World& x) { return x.br_del_bridge("br8"); }},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.line);
    w->lines.clear();
    int rc = r.op(world::get());
    EXPECT_EQ(rc != 0, r.fails);
    EXPECT_EQ(w->lines, lines{r.fails ? r.line + " failed" : r.line});
  }
  EXPECT_EQ(file("/tmp/conf"), "hello");
}

TEST_F(Seam, TheTraceLeavesTheEffectsErrnoAlone) {
  // A trace file that takes nothing: its write fails after the effect's did.
  w->open_trace("/dev/full");
  put("/tmp/afile", "x");
  errno = 0;
  EXPECT_EQ(world::get().write_file("/tmp/afile/conf", "hello"), -1);
  EXPECT_EQ(errno, ENOTDIR);
  w->mount_results = {EBUSY};
  errno = 0;
  EXPECT_EQ(world::get().mount("/dev/mtdblock/5", "/jffs", "jffs2", 0, ""), -1);
  EXPECT_EQ(errno, EBUSY);
}

TEST_F(Seam, AValueThatReadsFailedIsQuoted) {
  ASSERT_EQ(world::get().write_sys("/proc/sys/x", "failed"), 0);
  const char* argv[] = {"logger", "failed", nullptr};
  world::get().run(argv);
  EXPECT_EQ(w->lines, (lines{"sys /proc/sys/x 'failed'", "exec logger 'failed'"}));
}

// Counts the forks this process makes; posix_spawn, which the world's commands use, is no fork.
int g_forks = 0;
void count_fork() { ++g_forks; }
void watch_forks() {
  static bool once = pthread_atfork(count_fork, nullptr, nullptr) == 0;
  ASSERT_TRUE(once);
}

TEST_F(Seam, DryRunCommitsInlineAndForksNothing) {
  watch_forks();
  ASSERT_EQ(nvram_set("wl0_ssid", "inline"), 0);
  int forks = g_forks;
  nvram_async_commit();
  EXPECT_EQ(g_forks, forks);
  // Done when the call returns: the flash copy holds the value, and the store reads it back.
  EXPECT_NE(file("/etc/nvram/store").find("inline"), std::string::npos);
  EXPECT_EQ(w->trace_of("nvram commit").size(), 1u);
  // A reboot: the live store is gone, the flash copy makes it anew.
  nvram_engine::close();
  std::filesystem::remove_all(root + "/tmp/nvram");
  EXPECT_EQ(get("wl0_ssid"), "inline");
}

TEST_F(Seam, RealDetachRunsApartAndLeavesNothingToReap) {
  watch_forks();
  std::unique_ptr<world::World> real(world::make_real());
  ASSERT_NE(real, nullptr);
  struct job {
    std::string path;
    static void run(void* ctx) {
      const job* j = static_cast<const job*>(ctx);
      std::string pid = std::to_string(getpid());
      FILE* f = fopen((j->path + ".tmp").c_str(), "w");
      if (f == nullptr) return;
      fputs(pid.c_str(), f);
      fclose(f);
      rename((j->path + ".tmp").c_str(), j->path.c_str());
    }
  } j{root + "/tmp/detached"};
  int forks = g_forks;
  EXPECT_EQ(real->detach(job::run, &j), 0);
  EXPECT_EQ(g_forks, forks + 1) << "the middle process is forked here";
  std::string pid;
  for (int i = 0; i < 500; ++i) {
    std::ifstream in(j.path);
    if (in >> pid) break;
    usleep(10000);
  }
  ASSERT_FALSE(pid.empty()) << "the detached work never ran";
  EXPECT_NE(pid, std::to_string(getpid()));
  // The middle process is reaped, the worker is not ours.
  errno = 0;
  EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

TEST_F(Seam, RealProcessFilesAreTheMachinesUnderAnyRoot) {
  // A real run in a sandbox root still sees the processes pids_of finds, and their command lines.
  setenv("SERVICE_ROOT", root.c_str(), 1);
  unsetenv("SERVICE_DRYRUN");
  std::unique_ptr<world::World> real(world::make_from_environment());
  unsetenv("SERVICE_ROOT");
  ASSERT_NE(real, nullptr);
  std::string cmdline;
  ASSERT_TRUE(real->read_proc(getpid(), "cmdline", cmdline));
  EXPECT_NE(cmdline.find("unit_tests"), std::string::npos) << cmdline;
}

TEST_F(Seam, RealPipeWriteNeverBlocksNorCreates) {
  std::unique_ptr<world::World> real(world::make_real());
  ASSERT_NE(real, nullptr);
  std::string fifo = root + "/tmp/ctl";
  // No pipe: nothing is made in its place.
  EXPECT_EQ(real->write_fifo(fifo.c_str(), "c x\n"), -1);
  EXPECT_FALSE(std::filesystem::exists(fifo));
  // A pipe nobody reads: an error at once, not a wait.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(real->write_fifo(fifo.c_str(), "c x\n"), -1);
  EXPECT_EQ(errno, ENXIO);
  // With its reader the line goes in whole.
  int rd = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(rd, 0);
  EXPECT_EQ(real->write_fifo(fifo.c_str(), "c lns.example\n"), 0);
  char buf[64] = {};
  EXPECT_EQ(read(rd, buf, sizeof buf - 1), 14);
  EXPECT_STREQ(buf, "c lns.example\n");
  close(rd);
  // A plain file is no control pipe.
  std::string plain = root + "/tmp/plain";
  put("/tmp/plain", "");
  EXPECT_EQ(real->write_fifo(plain.c_str(), "c x\n"), -1);
  EXPECT_EQ(std::filesystem::file_size(plain), 0u);
}

}  // namespace
