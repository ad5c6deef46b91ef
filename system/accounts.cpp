// Accounts and host name: the account files in the RAM file system, the run-time directories
// daemons expect, the administrator's credentials, the kernel's host and domain name.
#include <cstdio>
#include <string>

#include "core/conf.h"
#include "core/nvram.h"
#include "core/services.h"
#include "core/settings.h"
#include "core/utils.h"
#include "platform/board/build_settings.h"
#include "platform/world/world.h"
#include "wan/wan.h"

namespace {

void make_dir(const char* path, unsigned mode) {
  world::World& w = world::get();
  if (!w.is_dir(path)) w.mkdir(path, mode);
}

// Host and domain names go to the kernel; they are at most 64 bytes there and end up in files
// of other daemons, so the same rules as for account fields apply.
bool name_ok(std::string_view v) {
  std::string field;
  return !v.empty() && v.size() <= 64 && account_field(v, field);
}

}  // namespace

void start_mkfiles() {
  world::World& w = world::get();
  for (const char* d : {"/tmp/root", "/tmp/root/.ssh", "/tmp/etc"}) make_dir(d, 0700);

  // An empty hash would be a root login without a password, and a ":" or a line break would
  // rewrite the account file: such a value locks the accounts instead.
  std::string hash = nvram_safe_get("http_passwd");
  std::string field;
  if (hash.empty() || !account_field(hash, field)) {
    km_loginfo("mkfiles", "http_passwd is %s: root and reboot are locked",
               hash.empty() ? "empty" : "no valid password hash");
    hash = "*";
  }
  conf_file passwd("mkfiles");
  passwd.value("http_passwd", "root:", hash, ":0:0:Root User,,,:/tmp/root:/bin/sh", account_field);
  passwd.value("http_passwd", "reboot:", hash, ":0:0:Root User,,,:/tmp/root:/sbin/reboot",
               account_field);
  passwd.line("nobody:x:99:99:Nobody:/:/bin/false");
  if (passwd.write("/tmp/etc/passwd") != 0) return;
  conf_file group("mkfiles");
  group.line("root:x:0:").line("nobody:x:99:");
  if (group.write("/tmp/etc/group") != 0) return;

  for (const char* d : {"/var/spool", "/var/spool/cron", "/var/lock", "/var/lock/subsys",
                        "/var/spool/cron/crontabs"})
    make_dir(d, 0700);
  eval_va("touch", "/var/spool/cron/crontabs/root");
  for (const char* d : {"/var/lib", "/var/lib/misc", "/var/tmp", "/var/log"}) make_dir(d, 0755);
  eval_va("touch", "/var/log/messages");
  // World-writable for the daemons that drop to nobody, with the sticky bit so that none of
  // them can remove or replace the files we write there.
  w.chmod("/tmp", 01777);

  dns_to_resolv();

  if (nvram_matchi("unblock", 1)) {
    nvram_unset("unblock");
    start_telnetd();
    start_sshd();
  }
}

int setpasswd_main(int, char**) {
  start_mkfiles();
  return 0;
}

int setuserpasswd_main(int argc, char** argv) {
  // An empty name or password is no credential: it would let anyone in.
  if (argc < 3 || *argv[1] == '\0' || *argv[2] == '\0') {
    fputs("usage: setuserpasswd [username] [password]\n", stderr);
    return 22;
  }
  std::string user = zencrypt(argv[1]);
  std::string pass = zencrypt(argv[2]);
  // Without a salt from the kernel there is no hash to store; the old credentials stay.
  if (user.empty() || pass.empty()) {
    fputs("setuserpasswd: no random salt available, credentials unchanged\n", stderr);
    km_loginfo("setuserpasswd", "no random salt available, credentials unchanged");
    return 1;
  }
  // The remote shells stay off while the factory password is in force; its change lets the
  // mkfiles start below start them.
  if (nvram_match("http_passwd", KM_FACTORY_PASSWD_HASH)) nvram_seti("unblock", 1);
  nvram_set("http_username", user.c_str());
  nvram_set("http_passwd", pass.c_str());
  nvram_async_commit();
  start_mkfiles();
  return 0;
}

void start_hostname() {
  world::World& w = world::get();
  std::string name = nvram_safe_get("router_name");
  if (name.empty()) name = "kelmor";
  // /proc/sys/kernel/hostname is sethostname's own interface; it keeps the step traced.
  if (name_ok(name))
    w.write_sys("/proc/sys/kernel/hostname", name);
  else
    setting_refused("hostname", "router_name", name, "no valid host name");
  std::string domain = nvram_safe_get("wan_domain");
  if (domain.empty()) return;
  if (name_ok(domain))
    w.write_sys("/proc/sys/kernel/domainname", domain);
  else
    setting_refused("hostname", "wan_domain", domain, "no valid domain name");
}
