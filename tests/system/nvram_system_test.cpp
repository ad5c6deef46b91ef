// The settings store across real processes: what one sets the others see at their next read,
// concurrent writers lose nothing, and a writer killed at any moment leaves a sound store and a
// sound flash copy, each holding exactly the changes up to some point of the writer's sequence.
#include <fcntl.h>
#include <ftw.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <new>
#include <random>
#include <string>
#include <vector>

#include "core/nvram.h"
#include "platform/store/nvram_engine.h"
#include "platform/world/world_record.h"
#include "tests/system/support.h"

namespace {

namespace fs = std::filesystem;

void remove_tree(const std::string& dir) {
  nftw(
      dir.c_str(), [](const char* p, const struct stat*, int, struct FTW*) { return remove(p); },
      16, FTW_DEPTH | FTW_PHYS);
}

// A sandbox root with its own world; the store under it starts empty.
struct Root {
  Root() {
    char tmpl[] = "/tmp/nvram-sys-XXXXXX";
    if (mkdtemp(tmpl) != nullptr) dir = tmpl;
    w = std::make_unique<world::RecordingWorld>(dir);
  }
  ~Root() {
    world::set_world(nullptr);
    nvram_engine::close();
    remove_tree(dir);
  }
  void enter() {
    world::set_world(w.get());
    nvram_engine::close_and_unmap();
  }
  std::string dir;
  std::unique_ptr<world::RecordingWorld> w;
};

// Runs body in a child process that opens the store itself; the child's exit status is body's.
template <class F>
pid_t spawn(F body) {
  pid_t pid = fork();
  if (pid == 0) {
    nvram_engine::close();
    _exit(body());
  }
  return pid;
}

int wait_status(pid_t pid) {
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// A byte pipe to hand turns between two processes.
struct Baton {
  Baton() {
    if (pipe(fd) != 0) fd[0] = fd[1] = -1;
  }
  ~Baton() {
    ::close(fd[0]);
    ::close(fd[1]);
  }
  void pass() { (void)!write(fd[1], "x", 1); }
  // False when the other side gave up (it holds no end of its own to close).
  bool take() {
    struct pollfd p = {fd[0], POLLIN, 0};
    char c;
    return poll(&p, 1, 10000) == 1 && read(fd[0], &c, 1) == 1;
  }
  int fd[2];
};

TEST(NvramProcesses, NextReadSeesOtherProcessesChanges) {
  Root r;
  r.enter();
  ASSERT_EQ(nvram_set("lan_ipaddr", "192.168.1.1"), 0);
  Baton to_child, to_parent;
  // The child opened the store long before the parent's later changes, and reads again.
  pid_t child = spawn([&] {
    if (!nvram_match("lan_ipaddr", "192.168.1.1")) return 1;
    to_parent.pass();
    if (!to_child.take()) return 7;  // parent changed one value
    if (!nvram_match("lan_ipaddr", "10.0.0.1")) return 2;
    to_parent.pass();
    if (!to_child.take()) return 7;  // parent unset it and wrote enough to replace the file
    if (nvram_get("lan_ipaddr") != nullptr) return 3;
    if (nvram_geti("churn_99") != 2999) return 4;
    // And the other way round: the parent, open since before, reads what the child sets.
    if (nvram_set("from_child", "hello\nparent") != 0) return 5;
    to_parent.pass();
    return nvram_engine::damage_reports() == 0 ? 0 : 6;
  });
  ASSERT_TRUE(to_parent.take());
  ASSERT_EQ(nvram_set("lan_ipaddr", "10.0.0.1"), 0);
  to_child.pass();
  ASSERT_TRUE(to_parent.take());
  ASSERT_EQ(nvram_unset("lan_ipaddr"), 0);
  for (int i = 0; i < 3000; ++i) ASSERT_EQ(nvram_nseti(i, "churn_%d", i % 100), 0);
  to_child.pass();
  ASSERT_TRUE(to_parent.take());
  EXPECT_STREQ(nvram_get("from_child"), "hello\nparent");
  EXPECT_EQ(wait_status(child), 0);
}

TEST(NvramProcesses, ReaderNeverGoesBackWhileTheFileIsReplaced) {
  Root r;
  r.enter();
  ASSERT_EQ(nvram_seti("tick", 0), 0);
  const std::string filler(300, 'f');  // fills the log fast: many replacements of the file
  pid_t writer = spawn([&] {
    for (int i = 1; i <= 4000; ++i) {
      if (nvram_nset(filler.c_str(), "fill_%d", i % 64) != 0 || nvram_seti("tick", i) != 0)
        return 1;
      // On a machine with two busy processors the reader must get to run between writes.
      if (i % 100 == 0) sched_yield();
    }
    return 0;
  });
  int last = 0, reads = 0, changes = 0;
  for (bool done = false; !done;) {
    done = waitpid(writer, nullptr, WNOHANG) == writer;
    int now = nvram_geti("tick");
    ASSERT_GE(now, last);
    changes += now != last;
    last = now;
    ++reads;
  }
  EXPECT_EQ(nvram_geti("tick"), 4000);
  // The reader saw the value move on while the file was being replaced.
  EXPECT_GT(changes, 3) << reads << " reads";
  EXPECT_EQ(nvram_engine::damage_reports(), 0u);
}

// Shared between the test and its children: what each writer has been told is stored.
struct Acks {
  std::atomic<long> acked[64];
  std::atomic<int> stop;
  std::atomic<long> reads, commits, worst_maps;
};

Acks* shared_acks() {
  void* p = mmap(nullptr, sizeof(Acks), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  return p == MAP_FAILED ? nullptr : new (p) Acks{};
}

// Mappings of live store files the calling process holds, replaced ones included.
long store_mappings(const std::string& root) {
  std::ifstream maps("/proc/self/maps");
  long n = 0;
  for (std::string line; std::getline(maps, line);)
    n += line.find(root + "/tmp/nvram/store") != std::string::npos;
  return n;
}

int stress_seconds() {
  const char* s = getenv("NVRAM_STRESS_SECONDS");  // longer runs by hand
  return s != nullptr && atoi(s) > 0 ? atoi(s) : 15;
}

// Writer w's i-th value, under key "w<w>_<i % kSlots>": it names both, so a reader can tell
// whether what it reads is at least as new as what the writer was told is stored.
constexpr int kSlots = 64;
std::string stress_value(int w, long i) {
  return std::to_string(w) + ":" + std::to_string(i) + ";" + std::string(24, 'a' + w % 26);
}

TEST(NvramProcesses, WritersReadersAndCommitsLoseNothingAcknowledged) {
  Root r;
  r.enter();
  constexpr int kWriters = 32, kReaders = 4, kEvery = 25;
  Acks* acks = shared_acks();
  ASSERT_NE(acks, nullptr);
  const std::string counter_lock = r.dir + "/counter.lock";
  std::vector<pid_t> writers, others;
  for (int w = 0; w < kWriters; ++w)
    writers.push_back(spawn([&, w] {
      int lockfd = open(counter_lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
      for (long i = 0; acks->stop.load() == 0; ++i) {
        std::string key = "w" + std::to_string(w) + "_" + std::to_string(i % kSlots);
        if (nvram_set(key.c_str(), stress_value(w, i)) != 0) return 1;
        acks->acked[w].store(i + 1, std::memory_order_release);
        if (i % kEvery == 0) {
          // Read, add one, write back, under a lock of our own: the read must see the last
          // increment of whichever process made it.
          flock(lockfd, LOCK_EX);
          int n = nvram_geti("shared_counter");
          int rc = nvram_seti("shared_counter", n + 1);
          flock(lockfd, LOCK_UN);
          if (rc != 0) return 2;
        }
      }
      return nvram_engine::damage_reports() == 0 ? 0 : 3;
    }));
  // Readers loop as a monitor would: each read is a turn, so what they map stays bounded.
  for (int rd = 0; rd < kReaders; ++rd)
    others.push_back(spawn([&, rd] {
      std::mt19937 rng(rd);
      for (long n = 1; acks->stop.load() == 0; ++n) {
        nvram_engine::loop_turn();
        int w = static_cast<int>(rng() % kWriters);
        long a = acks->acked[w].load(std::memory_order_acquire);
        if (a == 0) continue;
        long want = a - 1;
        std::string key = "w" + std::to_string(w) + "_" + std::to_string(want % kSlots);
        const char* v = nvram_get(key.c_str());
        if (v == nullptr) return 4;
        long got = atol(strchr(v, ':') != nullptr ? strchr(v, ':') + 1 : "-1");
        if (got < want || got % kSlots != want % kSlots) return 5;  // an acknowledged set unseen
        acks->reads.fetch_add(1);
        if (n % 2000 == 0) {
          long m = store_mappings(r.dir);
          long worst = acks->worst_maps.load();
          while (m > worst && !acks->worst_maps.compare_exchange_weak(worst, m)) {
          }
        }
      }
      return nvram_engine::damage_reports() == 0 ? 0 : 3;
    }));
  others.push_back(spawn([&] {
    while (acks->stop.load() == 0) {
      if (nvram_commit() != 0) return 6;
      acks->commits.fetch_add(1);
    }
    return 0;
  }));
  sleep(static_cast<unsigned>(stress_seconds()));
  acks->stop.store(1);
  for (pid_t k : writers) EXPECT_EQ(wait_status(k), 0);
  for (pid_t k : others) EXPECT_EQ(wait_status(k), 0);

  // Every writer's last value of each of its keys, as it was told: in the live store, and in
  // the flash copy once committed.
  auto check = [&](const char* where) {
    long found = 0, expected = 0;
    for (int w = 0; w < kWriters; ++w) {
      long n = acks->acked[w].load();
      for (long k = 0; k < kSlots && k < n; ++k) {
        long last = k + (n - 1 - k) / kSlots * kSlots;
        ++expected;
        found += nvram_match(("w" + std::to_string(w) + "_" + std::to_string(k)).c_str(),
                             stress_value(w, last).c_str());
      }
    }
    EXPECT_EQ(found, expected) << where;
    return expected;
  };
  nvram_engine::close_and_unmap();
  check("live store");
  long total = 0;
  for (int w = 0; w < kWriters; ++w) total += acks->acked[w].load();
  long increments = 0;
  for (int w = 0; w < kWriters; ++w) increments += (acks->acked[w].load() + kEvery - 1) / kEvery;
  EXPECT_EQ(nvram_geti("shared_counter"), increments);
  ASSERT_EQ(nvram_commit(), 0);
  fs::remove_all(r.dir + "/tmp/nvram");
  nvram_engine::close_and_unmap();
  check("flash copy");
  EXPECT_EQ(nvram_engine::damage_reports(), 0u);
  EXPECT_GT(acks->commits.load(), 10);
  EXPECT_LE(acks->worst_maps.load(), 3) << "a looping reader kept replaced files mapped";
  printf(
      "%d writers, %d readers, %d s: %ld acknowledged sets, %ld checked reads, %ld commits, "
      "at most %ld store mappings in a reader\n",
      kWriters, kReaders, stress_seconds(), total, acks->reads.load(), acks->commits.load(),
      acks->worst_maps.load());
  munmap(acks, sizeof(Acks));
}

// --- kills at random moments ---------------------------------------------------------------

// The writer's sequence: operation s changes key "k<s % kKeys>": an unset when s % 11 == 0, else
// a value that names s and is long enough to fill the log (so files get replaced often).
constexpr int kKeys = 37;
constexpr int kCommitEvery = 200;

std::string value_of(long s) {
  std::string v = "seq=" + std::to_string(s) + ";";
  size_t len = static_cast<size_t>((s * 131) % 1500);
  for (size_t i = 0; i < len; ++i)
    v += static_cast<char>(1 + (s + i * 7) % 255);  // any byte but NUL
  return v + ";end";
}

// Operation s of the sequence; 0 when the store took it.
int apply(long s) {
  std::string key = "k" + std::to_string(s % kKeys);
  return s % 11 == 0 ? nvram_safe_unset(key.c_str()) : nvram_set(key.c_str(), value_of(s));
}

struct Step {
  bool set;
  std::string value;
};

// The state after the first n operations, key by key.
std::map<std::string, Step> state_after(long n) {
  std::map<std::string, Step> st;
  for (long s = n; s > 0 && s > n - kKeys; --s)
    st["k" + std::to_string(s % kKeys)] = {s % 11 != 0, s % 11 != 0 ? value_of(s) : ""};
  return st;
}

// Settings of a configured router around the sequence's keys: they make every replacement of
// the file take as long as it does on a real store, so that kills land inside it too.
constexpr int kFiller = 3000;

int filler_intact() {
  int n = 0;
  for (int i = 0; i < kFiller; ++i) n += nvram_nmatch("some configured value", "filler_%d", i);
  return n;
}

// Which prefix of the sequence the open store holds: -1 when it matches none.
long prefix_held(long at_least) {
  std::map<std::string, std::string> have;
  long top = 0;
  nvram_foreach([&](std::string_view k, std::string_view v) {
    if (k[0] != 'k') return;  // the filler around the sequence's keys
    have[std::string(k)] = std::string(v);
    if (v.substr(0, 4) == "seq=") top = std::max(top, atol(std::string(v.substr(4, 20)).c_str()));
  });
  // A run of unsets right after the last value set leaves no trace of its own: try those too.
  for (long n = std::max(top, at_least); n <= std::max(top, at_least) + kKeys; ++n) {
    bool ok = true;
    size_t present = 0;
    for (const auto& [k, step] : state_after(n)) {
      auto it = have.find(k);
      if (step.set) {
        ok = ok && it != have.end() && it->second == step.value;
        ++present;
      } else {
        ok = ok && it == have.end();
      }
    }
    if (ok && present == have.size()) return n;
  }
  return -1;
}

// Where a kill lands: anywhere in the writer's work, or while it replaces the live file.
enum class Moment { kAnywhere, kInCompaction };

struct KillFigures {
  long ops = 0;         // operations that survived
  int mid_replace = 0;  // kills that left the new live file unrenamed
  int mid_commit = 0;   // kills that left the new flash copy unrenamed
  int kills = 0;
};

bool exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

// Rounds of: a writer runs the sequence on from where the store is, told after each operation
// (and each commit) that it is stored, and is killed. The live store must then hold the
// sequence up to some point no earlier than the last acknowledged operation, and the flash
// copy, booted elsewhere, up to a commit no earlier than the last acknowledged one.
// rounds kills, and more (up to cap) until min_mid of them landed before the new file was
// renamed in: on a busy machine fewer of them do.
void kill_rounds(int rounds, Moment when, KillFigures& fig, int min_mid = 0, int cap = 0) {
  Root r, boot;  // boot: where the flash copy is started from, as after a power cut
  Acks* acks = shared_acks();
  ASSERT_NE(acks, nullptr);
  std::mt19937 rng(12345);
  long done = 0, flash_done = 0;
  r.enter();
  for (int i = 0; i < kFiller; ++i)
    ASSERT_EQ(nvram_nset("some configured value", "filler_%d", i), 0);
  ASSERT_EQ(nvram_commit(), 0);
  const std::string tmp = r.dir + "/tmp/nvram/store.tmp";
  for (int kill_no = 0; kill_no < rounds || (fig.mid_replace < min_mid && kill_no < cap);
       ++kill_no) {
    r.enter();
    const long from = done + 1;
    acks->acked[0] = acks->acked[1] = 0;
    pid_t writer = spawn([from, acks] {
      for (long s = from;; ++s) {
        if (apply(s) != 0) return 1;
        acks->acked[0].store(s);
        if (s % kCommitEvery == 0) {
          if (nvram_commit() != 0) return 2;
          acks->acked[1].store(s);
        }
      }
    });
    if (when == Moment::kAnywhere) {
      struct timespec pause = {0, static_cast<long>(rng() % 6000) * 1000};
      nanosleep(&pause, nullptr);
    } else {
      // After some work of this round, so that the compaction folds a log of it. The new file
      // lives for a fraction of a millisecond: polling for it misses it on a busy machine, so
      // the kernel tells when it is made.
      uint64_t until = systest::mono_ms() + 20000;
      const long after = from + static_cast<long>(rng() % 300);
      while (acks->acked[0].load() < after && systest::mono_ms() < until) {
      }
      int watch = inotify_init1(IN_CLOEXEC);
      ASSERT_GE(watch, 0);
      ASSERT_GE(inotify_add_watch(watch, (r.dir + "/tmp/nvram").c_str(), IN_CREATE), 0);
      bool began = false;
      alignas(inotify_event) char events[4096];
      while (!began && systest::mono_ms() < until) {
        struct pollfd pfd = {watch, POLLIN, 0};
        if (poll(&pfd, 1, 100) <= 0) continue;
        ssize_t len = read(watch, events, sizeof events);
        for (ssize_t at = 0; at < len;) {
          const inotify_event* e = reinterpret_cast<const inotify_event*>(events + at);
          if (e->len > 0 && strcmp(e->name, "store.tmp") == 0) began = true;
          at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
        }
      }
      close(watch);
      ASSERT_TRUE(began) << "round " << kill_no << ": no compaction began";
      for (uint32_t spin = rng() % 200; spin > 0; --spin) asm volatile("" ::: "memory");
    }
    ASSERT_EQ(kill(writer, SIGKILL), 0);
    ASSERT_EQ(wait_status(writer), 128 + SIGKILL) << "the writer stopped by itself";
    ++fig.kills;
    // Leftover temporaries show where the kill landed; the store ignores them.
    fig.mid_replace += unlink(tmp.c_str()) == 0;
    fig.mid_commit += unlink((r.dir + "/etc/nvram/store.tmp").c_str()) == 0;
    const long acked = std::max(acks->acked[0].load(), done);
    const long acked_commit = std::max(acks->acked[1].load(), flash_done);

    unsigned damaged = nvram_engine::damage_reports();
    nvram_engine::close_and_unmap();
    long n = prefix_held(acked);
    ASSERT_GE(n, acked) << "round " << kill_no << ": an acknowledged change is lost";
    EXPECT_EQ(nvram_engine::damage_reports(), damaged) << "round " << kill_no;
    ASSERT_EQ(filler_intact(), kFiller) << "round " << kill_no;
    fig.ops += n - done;
    done = n;

    fs::remove_all(boot.dir + "/tmp");
    fs::remove_all(boot.dir + "/etc/nvram");
    fs::create_directories(boot.dir + "/etc/nvram");
    std::error_code ec;
    fs::copy_file(r.dir + "/etc/nvram/store", boot.dir + "/etc/nvram/store", ec);
    boot.enter();
    long f = prefix_held(acked_commit);
    ASSERT_GE(f, acked_commit) << "round " << kill_no << ": an acknowledged commit is lost";
    ASSERT_LE(f, done);
    EXPECT_EQ(f % kCommitEvery, 0) << "the flash copy holds a point between two commits";
    EXPECT_EQ(nvram_engine::damage_reports(), damaged) << "round " << kill_no;
    ASSERT_EQ(filler_intact(), kFiller) << "round " << kill_no;
    flash_done = f;
  }
  // The store stays fully usable: a last writer runs to its end.
  r.enter();
  const long from = done + 1;
  pid_t last = spawn([from] {
    for (long s = from; s < from + 200; ++s)
      if (apply(s) != 0) return 1;
    return 0;
  });
  ASSERT_EQ(wait_status(last), 0);
  nvram_engine::close_and_unmap();
  EXPECT_EQ(prefix_held(from + 199), from + 199);
  munmap(acks, sizeof(Acks));
}

TEST(NvramKills, KilledWriterLeavesStoreAndFlashAtSomePrefix) {
  KillFigures fig;
  kill_rounds(220, Moment::kAnywhere, fig);
  printf(
      "220 kills, %ld operations survived, %d kills while the store was being replaced, %d "
      "while the flash copy was\n",
      fig.ops, fig.mid_replace, fig.mid_commit);
  EXPECT_GT(fig.ops, 2000);  // the kills did land in the middle of real work
}

TEST(NvramKills, KilledDuringCompactionKeepsEveryAcknowledgedChange) {
  KillFigures fig;
  kill_rounds(100, Moment::kInCompaction, fig, 25, 500);
  printf(
      "%d kills during compaction, %d before the new file was renamed in, %ld operations "
      "survived\n",
      fig.kills, fig.mid_replace, fig.ops);
  EXPECT_GE(fig.mid_replace, 25);
}

// --- the program itself on a full /tmp and short of memory ----------------------------------

const std::string kNvram =
    std::string(SERVICE_BIN).substr(0, std::string(SERVICE_BIN).rfind('/')) + "/nvram";

// A shell line on the store under root; "$1" is the nvram command.
systest::Result nvram_sh(const std::string& root, const std::string& line) {
  return systest::run({"/usr/bin/env", "-u", "SERVICE_DRYRUN", "-u", "SERVICE_TRACE",
                       "SERVICE_ROOT=" + root, "/bin/sh", "-c", line, "sh", kNvram});
}

std::string shown(const systest::Result& r) {
  return "status " + std::to_string(r.status) + ": " + r.out.substr(0, 300);
}

// Runs body in a child with a mount namespace of its own; what body returns (failures, one a
// line) comes back, and a death by signal is a failure too.
template <class F>
std::string in_mount_namespace(F body) {
  int p[2];
  if (pipe(p) != 0) return "pipe";
  fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    ::close(p[0]);
    std::string out;
    if (unshare(CLONE_NEWNS) != 0 ||
        mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
      out = std::string("mount namespace: ") + strerror(errno);
    else
      out = body();
    (void)!write(p[1], out.data(), out.size());
    _exit(0);
  }
  ::close(p[1]);
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = read(p[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  ::close(p[0]);
  int st = wait_status(pid);
  if (st != 0) out += "the child ended with status " + std::to_string(st) + "\n";
  return out;
}

// A flash copy too large for the address space the command may use cannot be read: the command
// says so and fails, makes no live store from nothing, and never writes over the flash copy.
TEST(NvramCommand, FlashCopyThatCannotBeReadIsNeverReplaced) {
  Root r;
  r.enter();
  const std::string value(1000, 'x');
  for (int i = 0; i < 5000; ++i) ASSERT_EQ(nvram_nset(value.c_str(), "setting_%d", i), 0);
  ASSERT_EQ(nvram_set("router_name", "home"), 0);
  ASSERT_EQ(nvram_commit(), 0);
  nvram_engine::close_and_unmap();
  fs::remove_all(r.dir + "/tmp/nvram");  // a reboot
  const std::string flash = systest::slurp(r.dir + "/etc/nvram/store");
  ASSERT_GT(flash.size(), 5000000u);

  for (const char* cmd : {"get router_name", "show", "set router_name=factory", "commit"}) {
    systest::Result res = nvram_sh(r.dir, std::string("ulimit -v 5000; \"$1\" ") + cmd);
    EXPECT_EQ(res.status, 1) << cmd << ": " << shown(res);
    EXPECT_TRUE(systest::contains(res.out, "cannot read the flash copy"))
        << cmd << ": " << shown(res);
    EXPECT_FALSE(exists(r.dir + "/tmp/nvram/store")) << cmd;
  }
  EXPECT_TRUE(systest::slurp(r.dir + "/etc/nvram/store") == flash);
  systest::Result res = nvram_sh(r.dir, "\"$1\" get router_name");
  EXPECT_EQ(res.status, 0) << shown(res);
  EXPECT_EQ(res.out, "home\n");
}

// A full /tmp: at first use, a set that needs a new file and a compaction that finds no room
// fail with a message, never with SIGBUS, and leave no temporary file; what was stored stays.
TEST(NvramCommand, FullTmpIsAnErrorNotACrash) {
  Root r;
  r.enter();
  for (int i = 0; i < 2000; ++i) ASSERT_EQ(nvram_nset("a configured value", "setting_%d", i), 0);
  ASSERT_EQ(nvram_set("router_name", "home"), 0);
  ASSERT_EQ(nvram_commit(), 0);
  nvram_engine::close_and_unmap();
  fs::remove_all(r.dir + "/tmp/nvram");
  const size_t flash_size = fs::file_size(r.dir + "/etc/nvram/store");
  const std::string tmp = r.dir + "/tmp", left = tmp + "/nvram/store.tmp";
  std::string fails = in_mount_namespace([&]() -> std::string {
    std::string f;
    auto expect = [&f](bool ok, const std::string& what) {
      if (!ok) f += what + "\n";
    };
    // No room for any store file.
    if (mount("tmpfs", tmp.c_str(), "tmpfs", 0, "size=32k") != 0) return "mount tmpfs";
    systest::Result get = nvram_sh(r.dir, "\"$1\" get router_name");
    expect(get.status == 0 && systest::contains(get.out, "home\n"),
           "get answers from the flash copy: " + shown(get));
    expect(systest::contains(get.out, "No space left on device"), "get says why: " + shown(get));
    systest::Result set = nvram_sh(r.dir, "\"$1\" set a=1");
    expect(set.status == 1, "set on a full /tmp: " + shown(set));
    expect(!exists(left), "a temporary file is left after the first use");
    umount(tmp.c_str());

    // Room for one store file, not for the next one a compaction makes.
    std::string size =
        "size=" + std::to_string((flash_size + (64 << 10) + flash_size / 2) >> 10) + "k";
    if (mount("tmpfs", tmp.c_str(), "tmpfs", 0, size.c_str()) != 0) return "mount tmpfs " + size;
    set = nvram_sh(r.dir, "\"$1\" set a=1");
    expect(set.status == 0, "set with room: " + shown(set));
    nvram_engine::close_and_unmap();
    const std::string v(400, 'v');
    int failed_at = -1;
    for (int i = 0; i < 1000 && failed_at < 0; ++i)
      if (nvram_nset(v.c_str(), "fill_%d", i) != 0) failed_at = i;
    expect(failed_at > 0, "the store never ran out of room");
    expect(!exists(left), "a temporary file is left after a compaction");
    nvram_engine::close_and_unmap();
    bool kept = nvram_match("router_name", "home") && nvram_match("a", "1");
    for (int i = 0; i < failed_at; ++i) kept = kept && nvram_nmatch(v.c_str(), "fill_%d", i);
    expect(kept, "a set acknowledged before the file system filled is lost");
    get = nvram_sh(r.dir, "\"$1\" get a");
    expect(get.status == 0 && get.out == "1\n", "get after the failed compaction: " + shown(get));
    umount(tmp.c_str());
    return f;
  });
  EXPECT_EQ(fails, "");
}

}  // namespace
