// The settings store across real processes: what one sets the others see at their next read,
// concurrent writers lose nothing, and a writer killed at any moment leaves a sound store and a
// sound flash copy, each holding exactly the changes up to some point of the writer's sequence.
#include <fcntl.h>
#include <ftw.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "core/nvram.h"
#include "platform/store/nvram_engine.h"
#include "platform/world/world_record.h"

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
    for (int i = 1; i <= 4000; ++i)
      if (nvram_nset(filler.c_str(), "fill_%d", i % 64) != 0 || nvram_seti("tick", i) != 0)
        return 1;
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
  EXPECT_GT(changes, 10) << reads << " reads";
  EXPECT_EQ(nvram_engine::damage_reports(), 0u);
}

TEST(NvramProcesses, ConcurrentWritersLoseNothing) {
  Root r;
  r.enter();
  constexpr int kWriters = 32, kSets = 500, kEvery = 25;
  const std::string counter_lock = r.dir + "/counter.lock";
  std::vector<pid_t> kids;
  for (int w = 0; w < kWriters; ++w)
    kids.push_back(spawn([&, w] {
      int lockfd = open(counter_lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
      for (int i = 0; i < kSets; ++i) {
        char v[32];
        snprintf(v, sizeof v, "%d:%d", w, i);
        if (nvram_nset(v, "w%d_k%d", w, i) != 0) return 1;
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
  for (pid_t k : kids) EXPECT_EQ(wait_status(k), 0);
  nvram_engine::close_and_unmap();
  int found = 0;
  for (int w = 0; w < kWriters; ++w)
    for (int i = 0; i < kSets; ++i) {
      char v[32];
      snprintf(v, sizeof v, "%d:%d", w, i);
      found += nvram_nmatch(v, "w%d_k%d", w, i);
    }
  EXPECT_EQ(found, kWriters * kSets);
  EXPECT_EQ(nvram_geti("shared_counter"), kWriters * (kSets / kEvery));
  int listed = 0;
  nvram_foreach([&](std::string_view, std::string_view) { ++listed; });
  EXPECT_EQ(listed, kWriters * kSets + 1);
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

TEST(NvramKills, KilledWriterLeavesStoreAndFlashAtSomePrefix) {
  Root r, boot;  // boot: where the flash copy is started from, as after a power cut
  constexpr int kKills = 220;
  std::mt19937 rng(12345);
  long done = 0, flash_done = 0, total_ops = 0;
  int killed_mid_replace = 0, killed_mid_commit = 0;
  r.enter();
  for (int i = 0; i < kFiller; ++i)
    ASSERT_EQ(nvram_nset("some configured value", "filler_%d", i), 0);
  ASSERT_EQ(nvram_commit(), 0);
  for (int kill_no = 0; kill_no < kKills; ++kill_no) {
    r.enter();
    const long from = done + 1;
    pid_t writer = spawn([from] {
      for (long s = from;; ++s) {
        if (apply(s) != 0) return 1;
        if (s % kCommitEvery == 0 && nvram_commit() != 0) return 2;
      }
    });
    struct timespec pause = {0, static_cast<long>(rng() % 6000) * 1000};
    nanosleep(&pause, nullptr);
    ASSERT_EQ(kill(writer, SIGKILL), 0);
    ASSERT_EQ(wait_status(writer), 128 + SIGKILL) << "the writer stopped by itself";
    // Leftover temporaries show where the kill landed; the store ignores them.
    killed_mid_replace += unlink((r.dir + "/tmp/nvram/store.tmp").c_str()) == 0;
    killed_mid_commit += unlink((r.dir + "/etc/nvram/store.tmp").c_str()) == 0;

    // The live store opens and holds the writer's changes up to some point, no further back
    // than what the previous check saw.
    unsigned damaged = nvram_engine::damage_reports();
    nvram_engine::close_and_unmap();
    long n = prefix_held(done);
    ASSERT_GE(n, done) << "kill " << kill_no;
    EXPECT_EQ(nvram_engine::damage_reports(), damaged) << "kill " << kill_no;
    ASSERT_EQ(filler_intact(), kFiller) << "kill " << kill_no;
    total_ops += n - done;
    done = n;

    // The flash copy, booted elsewhere, holds the sequence up to its last commit.
    fs::remove_all(boot.dir + "/tmp");
    fs::create_directories(boot.dir + "/etc/nvram");
    std::error_code ec;
    fs::copy_file(r.dir + "/etc/nvram/store", boot.dir + "/etc/nvram/store",
                  fs::copy_options::overwrite_existing, ec);
    boot.enter();
    long f = prefix_held(flash_done);
    ASSERT_GE(f, flash_done) << "kill " << kill_no;
    ASSERT_LE(f, done);
    EXPECT_EQ(f % kCommitEvery, 0) << "the flash copy holds a point between two commits";
    EXPECT_EQ(nvram_engine::damage_reports(), damaged) << "kill " << kill_no;
    ASSERT_EQ(filler_intact(), kFiller) << "kill " << kill_no;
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
  printf(
      "%d kills, %ld operations survived, %d kills while the store was being replaced, %d "
      "while the flash copy was\n",
      kKills, total_ops, killed_mid_replace, killed_mid_commit);
  EXPECT_GT(total_ops, 2000);  // the kills did land in the middle of real work
}

}  // namespace
