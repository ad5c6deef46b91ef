// The multi-call entry: "service ...", the store's "nvram ...", or an event name such as
// "dhcpc" (a link to the program) that stands for "service dhcpc main ...", and pppd's
// "ip-up" and "ip-down" for "service ipup main ..." and "service ipdown main ...", and the DHCPv6
// client's "dhcp6c-state" for "service dhcp6c_state main".
#include "core/entry.h"

#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/dispatcher.h"
#include "core/nvram_cli.h"

namespace {

// pppd runs its link scripts by these names; they stand for the rows of the link events.
const char* event_row(const char* base) {
  if (strcmp(base, "ip-up") == 0) return "ipup";
  if (strcmp(base, "ip-down") == 0) return "ipdown";
  // The DHCPv6 client's script, /sbin/dhcp6c-state.
  if (strcmp(base, "dhcp6c-state") == 0) return "dhcp6c_state";
  return base;
}

}  // namespace

int program_main(int argc, char** argv) {
  // Daemons run their event scripts (dhcp6c, some DHCP clients) with no PATH at all, and the
  // C library's fallback has no sbin: every daemon we start would be "not found".
  if (getenv("PATH") == nullptr) setenv("PATH", "/sbin:/usr/sbin:/bin:/usr/bin", 0);
  const char* slash = strrchr(argv[0], '/');
  const char* base = event_row(slash ? slash + 1 : argv[0]);
  if (strcmp(base, "nvram") == 0) return nvram_cli(argc, argv);
  const service_entry* s = find_service(registry(), base);
  if (s != nullptr && s->main != nullptr) {
    std::vector<char*> args{argv[0], const_cast<char*>(s->name), const_cast<char*>("main")};
    for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
    args.push_back(nullptr);
    return dispatch(registry(), static_cast<int>(args.size()) - 1, args.data());
  }
  return dispatch(registry(), argc, argv);
}
