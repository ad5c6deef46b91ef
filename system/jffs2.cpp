// Flash storage: the spare flash partition as a writable JFFS2 file system on /jffs.
#include <sys/mount.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "core/nvram.h"
#include "core/services.h"
#include "core/utils.h"
#include "platform/world/world.h"

namespace {

int jffs_partition() {
  int idx = getMTD("kelmor");
  return idx >= 0 ? idx : getMTD("jffs2");
}

// Whether the kernel lists a file system on /jffs.
bool jffs_mounted_now() {
  world::World& w = world::get();
  std::string mounts;
  if (!w.read_file("/proc/mounts", mounts)) return false;
  const std::string target = w.host_path("/jffs");
  for (std::string_view line : words(mounts, "\n")) {
    size_t a = line.find(' ');
    if (a == std::string_view::npos) continue;
    size_t b = line.find(' ', a + 1);
    if (line.substr(a + 1, b == std::string_view::npos ? b : b - a - 1) == target) return true;
  }
  return false;
}

// Whether a failed mount says the partition holds no usable jffs2: only then is a format the
// cure. jffs2 answers EINVAL for what it cannot take as its file system and EIO when its scan
// finds no valid node on a partition that is not blank (it holds something else); EUCLEAN is
// what file systems call a corrupted structure. Anything else (no device node, no jffs2 in
// the kernel, busy, no memory, no permission) says nothing about the data on the flash, and
// erasing it would destroy the owner's files for nothing.
bool damaged(int err) { return err == EINVAL || err == EIO || err == EUCLEAN; }

int mount_jffs(int idx) {
  char dev[32];
  snprintf(dev, sizeof dev, "/dev/mtdblock/%d", idx);
  return world::get().mount(dev, "/jffs", "jffs2", MS_NOATIME, "");
}

}  // namespace

void start_jffs2() {
  int idx = jffs_partition();
  nvram_seti("jffs_mounted", 0);
  bool enabled = nvram_matchi("enable_jffs2", 1);
  bool clean = nvram_matchi("clean_jffs2", 1);
  // The file system lives on /jffs: that is what must be gone before a format, never a
  // partition that is still mounted.
  if (!enabled || clean) world::get().umount("/jffs");
  if (!enabled) return;
  if (idx < 0) {
    km_loginfo("jffs2", "no flash partition named kelmor or jffs2");
    return;
  }

  insmod("crc32 lzma_compress lzma_decompress lzo_compress lzo_decompress jffs2");

  if (clean) {
    nvram_seti("clean_jffs2", 0);
    nvram_commit();
    eval_va("mtd", "erase", "kelmor");
    char mtd[32];
    snprintf(mtd, sizeof mtd, "/dev/mtd%d", idx);
    eval_va("flash_erase", mtd, "0", "0");
    nvram_seti("jffs_mounted", mount_jffs(idx) == 0 ? 1 : 0);
    return;
  }

  eval_va("mtd", "unlock", "kelmor");
  // Mounted already (a second start): that is the state we want, not a broken partition.
  if (jffs_mounted_now()) {
    nvram_seti("jffs_mounted", 1);
    return;
  }
  if (mount_jffs(idx) == 0) {
    nvram_seti("jffs_mounted", 1);
    return;
  }
  int err = errno;
  if (!damaged(err)) {
    km_loginfo("jffs2", "cannot mount the flash partition (%s): left as it is, not formatted",
               strerror(err));
    nvram_seti("jffs_mounted", jffs_mounted_now() ? 1 : 0);
    return;
  }
  // A partition that holds no file system, or a broken one, is formatted, once.
  km_loginfo("jffs2", "cannot mount the flash partition (%s): formatting it", strerror(err));
  nvram_seti("jffs_mounted", 0);
  nvram_seti("clean_jffs2", 1);
  start_jffs2();
}

void stop_jffs2() {
  if (jffs_partition() < 0) return;
  world::get().umount("/jffs");
  rmmod("jffs2");
  nvram_seti("jffs_mounted", 0);
}
