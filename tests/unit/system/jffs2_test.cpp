// Flash storage: when the partition is mounted, when it is formatted, and when it is not.
#include <cerrno>
#include <string>
#include <vector>

#include "core/services.h"
#include "tests/unit/fixture.h"

namespace {

// Drives start_jffs2 and stop_jffs2 in a recording world and judges them by the trace lines, the
// log and the nvram values they leave. A test sets the nvram keys and, where it matters, scripted
// mount results or a partition list, then calls the service and compares. Trace lines pile up in
// w->lines, so a test that needs the effect of one call alone clears them just before it.
class Jffs2 : public WorldTest {
 protected:
  // The prefix has to match at the start of a line: a format also records a umount, which contains
  // "mount " but must not count as one.
  int count(const std::string& prefix) { return static_cast<int>(w->trace_of(prefix).size()); }
  void list_jffs_mounted() {
    std::string line = "/dev/mtdblock/5 " + w->host_path("/jffs") + " jffs2 rw,noatime 0 0\n";
    // The unrelated proc entry comes first, so finding /jffs means looking past the first line.
    w->write_file("/proc/mounts", "proc /proc proc rw 0 0\n" + line);
  }
};

// Mounts beyond the scripted results succeed. With {EINVAL} the first mount fails, the flash is
// erased and the second mount works: 2 mounts, 1 erase, jffs_mounted "1".
TEST_F(Jffs2, PathsByMountOutcome) {
  struct row {
    const char* name;
    const char* enable;
    const char* clean;
    std::vector<int> mount_results;  // scripted outcomes, in order
    bool listed_mounted;             // /proc/mounts shows /jffs already
    int mounts, erases;
    const char* jffs_mounted;
    // A format uses up the request, so "1" becomes "0"; with the storage disabled nothing is
    // formatted and the request stays "1".
    const char* clean_after;
  } rows[] = {
      {"disabled", "0", "0", {}, false, 0, 0, "0", "0"},
      {"disabled, clean asked", "0", "1", {}, false, 0, 0, "0", "1"},
      {"normal mount", "1", "0", {}, false, 1, 0, "1", "0"},
      {"format asked", "1", "1", {}, false, 1, 1, "1", "0"},
      {"no file system: formatted once", "1", "0", {EINVAL}, false, 2, 1, "1", "0"},
      {"format does not help: no retry", "1", "0", {EINVAL, EINVAL}, false, 2, 1, "0", "0"},
      {"already mounted", "1", "0", {}, true, 0, 0, "1", "0"},
      {"busy: never formatted", "1", "0", {EBUSY}, false, 1, 0, "0", "0"},
      {"damaged file system: formatted", "1", "0", {EIO}, false, 2, 1, "1", "0"},
      {"corrupted structure: formatted", "1", "0", {EUCLEAN}, false, 2, 1, "1", "0"},
      // Failures that say nothing about what the flash holds leave it alone.
      {"no device node: never formatted", "1", "0", {ENOENT}, false, 1, 0, "0", "0"},
      {"no jffs2 in the kernel: never formatted", "1", "0", {ENODEV}, false, 1, 0, "0", "0"},
      {"out of memory: never formatted", "1", "0", {ENOMEM}, false, 1, 0, "0", "0"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    nvram_set("enable_jffs2", r.enable);
    nvram_set("clean_jffs2", r.clean);
    // Starting from "1" means an expected "0" must have been written by start_jffs2.
    nvram_set("jffs_mounted", "1");
    w->mount_results.assign(r.mount_results.begin(), r.mount_results.end());
    // Otherwise the listing from the "already mounted" row would still be there for the rows after
    // it.
    w->remove("/proc/mounts");
    if (r.listed_mounted) list_jffs_mounted();
    w->lines.clear();
    w->log.clear();
    start_jffs2();
    EXPECT_EQ(count("mount jffs2 /dev/mtdblock/5 /jffs 1024"), r.mounts);
    // The same number under the wider prefix rules out a mount of another device or type.
    EXPECT_EQ(count("mount "), r.mounts);
    EXPECT_EQ(count("exec flash_erase /dev/mtd5 0 0"), r.erases);
    EXPECT_EQ(count("exec mtd erase kelmor"), r.erases);
    EXPECT_STREQ(nvram_safe_get("jffs_mounted"), r.jffs_mounted);
    EXPECT_STREQ(nvram_safe_get("clean_jffs2"), r.clean_after);
    bool enabled = r.enable[0] == '1';
    // A failed mount is always logged, with what was done about it.
    if (!r.mount_results.empty()) {
      // With two failures the first one still leads to a format, so that row expects the
      // "formatting it" text as well.
      EXPECT_TRUE(logged(r.erases > 0 ? ": formatting it" : ": left as it is, not formatted"));
    }
    // A format after a failed mount loads the module a second time: 1 + 1 * 1 = 2. A format that
    // was asked for adds no second load: 1 + 1 * 0 = 1.
    EXPECT_EQ(count("exec insmod jffs2"), enabled ? 1 + r.erases * (r.clean[0] == '0') : 0);
    // Whatever is on /jffs is gone before a format starts.
    if (r.erases > 0) {
      std::vector<std::string> order;
      for (const std::string& l : w->lines)
        if (l.rfind("umount ", 0) == 0 || l.rfind("exec flash_erase", 0) == 0) order.push_back(l);
      // Stops here on a wrong count, because order[0] is read next.
      ASSERT_EQ(order.size(), 2u);
      // Whether anything was mounted there or not.
      EXPECT_EQ(order[0].rfind("umount /jffs", 0), 0u) << order[0];
    }
  }
}

// If power fails during the erase, the committed "0" keeps the next start from formatting again on
// the old request.
TEST_F(Jffs2, FormatCommitsTheClearedRequestBeforeErasing) {
  nvram_set("enable_jffs2", "1");
  nvram_set("clean_jffs2", "1");
  start_jffs2();
  std::vector<std::string> order;
  for (const std::string& l : w->lines)
    if (l == "nvram set clean_jffs2=0" || l == "nvram commit" || l.rfind("exec mtd", 0) == 0 ||
        l.rfind("exec flash_erase", 0) == 0 || l.rfind("mount ", 0) == 0)
      order.push_back(l);
  EXPECT_EQ(order,
            (std::vector<std::string>{"nvram set clean_jffs2=0", "nvram commit",
                                      "exec mtd erase kelmor", "exec flash_erase /dev/mtd5 0 0",
                                      "mount jffs2 /dev/mtdblock/5 /jffs 1024 ''"}));
}

TEST_F(Jffs2, PartitionChoice) {
  nvram_set("enable_jffs2", "1");
  // A partition named after the firmware wins over the generic one.
  w->board_.mtd = {"RedBoot", "linux", "kelmor", "jffs2"};
  start_jffs2();
  // "kelmor" has index 2 in the list, hence mtdblock/2, although "jffs2" at index 3 would also do.
  EXPECT_EQ(w->trace_of("mount jffs2 /dev/mtdblock/2 /jffs").size(), 1u);

  // Neither: nothing to mount, and stop has nothing to undo.
  w->board_.mtd = {"RedBoot", "linux", "rootfs"};
  w->lines.clear();
  start_jffs2();
  EXPECT_TRUE(w->trace_of("mount ").empty());
  EXPECT_TRUE(w->trace_of("exec insmod").empty());
  // The first start left "1" here, so the second one has to reset it even when it finds no
  // partition.
  EXPECT_STREQ(nvram_safe_get("jffs_mounted"), "0");
  stop_jffs2();
  EXPECT_TRUE(w->trace_of("exec rmmod").empty());
}

TEST_F(Jffs2, StopUnmountsAndUnloads) {
  nvram_set("enable_jffs2", "1");
  start_jffs2();
  // Without a successful start the checks on stop would prove nothing.
  ASSERT_STREQ(nvram_safe_get("jffs_mounted"), "1");
  w->lines.clear();
  stop_jffs2();
  EXPECT_EQ(w->trace_of("umount /jffs").size(), 1u);
  EXPECT_EQ(w->trace_of("exec rmmod jffs2").size(), 1u);
  // Looks at the world's own mount table, so the effect is checked as well as the recorded call.
  EXPECT_TRUE(w->mounts.empty());
  EXPECT_STREQ(nvram_safe_get("jffs_mounted"), "0");
}

}  // namespace
