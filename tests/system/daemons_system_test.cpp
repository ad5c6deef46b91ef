// The loggers, the scheduler and the watchdog feeder for real: busybox syslogd started by the
// program writes the log file, Debian's cron reads the job files the program wrote, Debian's
// watchdog starts once and stops, all inside private mount and pid namespaces so that the
// host's own daemons, accounts and logs are never touched.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "tests/system/support.h"

namespace {

using namespace systest;
namespace fs = std::filesystem;

// Inside the namespaces the test's directory is /mnt; /tmp, /run, /var/log, /var/spool and
// /dev are fresh, and /etc/passwd, /etc/crontab and /etc/cron.d are the test's own.
const char kPrelude[] = R"sh(set -eu
M=/mnt
mount --make-rprivate /
mount --rbind "$1" $M
mkdir -p $M/olddev && mount --rbind /dev $M/olddev
mount -t tmpfs tmpfs /dev
for n in null zero urandom random full tty; do touch /dev/$n; mount --bind $M/olddev/$n /dev/$n; done
for d in /tmp /run /var/log /var/spool; do mount -t tmpfs tmpfs $d; done
export PATH=$M/bin:$PATH
)sh";

const char kLogAndCron[] = R"sh(
mkdir -p /var/spool/cron/crontabs /tmp/cron.d /tmp/mycron.d
cp /etc/passwd $M/passwd && mount --bind $M/passwd /etc/passwd
: > $M/crontab && mount --bind $M/crontab /etc/crontab
# Debian's cron reads /etc/cron.d; the router's jobs are in /tmp/cron.d.
mount --bind /tmp/cron.d /etc/cron.d
nvram() { $M/bin/nvram "$@"; }
for kv in reconnect_enable=1 reconnect_minutes=15 reconnect_hours=4 schedule_enable=1 \
    schedule_hour_time=2 schedule_minutes=30 schedule_hours=3 schedule_weekdays=1-5 \
    jffs_mounted=1 pppoeserver_enabled=1 pptpd_enable=1 hotss_enable=1 \
    wl0_hwaddr=00:11:22:33:44:55 hotss_operatorid=op hotss_locationid=loc; do
  nvram set "$kv"
done
nvram set 'cron_jobs=0 * * * * root echo 100% done >/dev/null
*/5 * * * * root /bin/true'
# The owner's job with a fault of its own: it shows that cron did read what was copied.
printf '61 * * * * root /bin/true\n' > /tmp/mycron.d/broken

$M/bin/service syslog start
for i in $(seq 100); do [ -S /dev/log ] && break; sleep 0.02; done
$M/bin/service cron start
for i in $(seq 250); do grep -q 'Running @reboot jobs' /var/log/messages 2>/dev/null && break; sleep 0.02; done
cp /var/log/messages $M/messages
ls /tmp/cron.d > $M/jobs
)sh";

// The board's busybox knows -Z (time stamps in the local zone) and -b N (rotated copies to
// keep); Debian's build has neither, so this stand-in drops exactly those and runs the real
// syslogd under its own name.
const char kSyslogd[] = R"sh(#!/bin/sh
skip=0
for a do
  shift
  if [ $skip = 1 ]; then skip=0; continue; fi
  case $a in -Z) continue ;; -b) skip=1; continue ;; esac
  set -- "$@" "$a"
done
exec /mnt/bb/syslogd "$@"
)sh";

// The feeder without a device (the namespace's /dev has none, and its configuration names
// none): started once, left alone while it runs, stopped within the grace period.
const char kWatchdog[] = R"sh(
: > $M/watchdog.conf && mount --bind $M/watchdog.conf /etc/watchdog.conf
feeders() { ps -e -o comm= | grep -cx watchdog || true; }
$M/bin/service watchdog start
$M/bin/service watchdog start
echo "running: $(feeders)" > $M/out
$M/bin/service watchdog stop
echo "after stop: $(feeders)" >> $M/out
)sh";

// A sandbox with the program, its store's command line and the loggers under their own names,
// run as root of fresh mount and pid namespaces; the pid namespace ends every daemon with it.
struct sandbox {
  std::string path;
  sandbox() {
    char tmpl[] = "/tmp/service-daemons-XXXXXX";
    path = mkdtemp(tmpl);
    const std::string bin = path + "/bin", bb = path + "/bb";
    fs::create_directories(bin);
    fs::create_directories(bb);
    // The program may live under /tmp, which the namespace replaces: it goes along.
    fs::copy_file(SERVICE_BIN, bin + "/service");
    fs::create_symlink("service", bin + "/nvram");
    fs::create_symlink("/bin/busybox", bb + "/syslogd");
    fs::create_symlink("/bin/busybox", bin + "/klogd");
    std::ofstream(bin + "/syslogd") << kSyslogd;
    chmod((bin + "/syslogd").c_str(), 0755);
  }
  ~sandbox() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  Result run_script(const char* body) {
    std::ofstream(path + "/run.sh") << kPrelude << body;
    return run({"/usr/bin/unshare", "--mount", "--pid", "--fork", "--mount-proc", "/bin/bash",
                path + "/run.sh", path});
  }
};

TEST(DaemonsSystem, SyslogWritesTheLogAndCronReadsTheJobFiles) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for mount and pid namespaces";
  sandbox sb;
  Result r = sb.run_script(kLogAndCron);
  ASSERT_EQ(r.status, 0) << r.out;

  const std::string log = slurp(sb.path + "/messages");
  EXPECT_TRUE(contains(log, "syslogd started: BusyBox")) << log;
  // The program's own lines reach the log through the socket the daemon made.
  EXPECT_TRUE(contains(log, "service: starting cron")) << log;
  EXPECT_TRUE(contains(log, "(*system*broken) ERROR")) << log;
  for (const char* job : {"check_ps", "pppoe_reconnect", "check_schedules", "ppp_peer_backup",
                          "cron_jobs", "hotss_checkalive"}) {
    EXPECT_TRUE(contains(slurp(sb.path + "/jobs"), std::string(job) + "\n")) << job;
    EXPECT_FALSE(contains(log, std::string("(*system*") + job + ") ERROR")) << log;
    EXPECT_FALSE(contains(log, std::string("/etc/cron.d/") + job)) << log;
  }
  EXPECT_TRUE(
      contains(slurp(sb.path + "/passwd"), "\ncrontabs:*:0:0:Contab User,,,:/var:/bin/false\n"));
}

TEST(DaemonsSystem, WatchdogStartsOnceAndStops) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for mount and pid namespaces";
  sandbox sb;
  Result r = sb.run_script(kWatchdog);
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(slurp(sb.path + "/out"), "running: 1\nafter stop: 0\n") << r.out;
}

}  // namespace
