// What the LAN services' files share: the extra DHCP networks of mdhcpd and the checks of the
// names and addresses they write.
#include <arpa/inet.h>

#include <string>
#include <vector>

#include "core/settings.h"
#include "lanservices/internal.h"

namespace lanservices {

namespace {
// More extra networks than a board has interfaces for is a damaged setting, not a plan.
constexpr long long kExtraNetsMax = 64;
}  // namespace

bool have_extra_nets(const char* tag) {
  return setting_number(tag, "mdhcpd_count", 0, kExtraNetsMax, 0) > 0;
}

std::vector<extra_net> extra_nets(const char* tag) {
  std::vector<extra_net> out;
  long long count = setting_number(tag, "mdhcpd_count", 0, kExtraNetsMax, 0);
  long long index = 0;
  for (const setting_entry& e : setting_list(tag, "mdhcpd")) {
    if (index++ >= count) break;
    const char* ifname = e.ifname(0);
    if (ifname == nullptr) continue;
    if (!is_domain_name(ifname)) {
      e.refuse("names an interface no configuration line can carry");
      continue;
    }
    extra_net n;
    n.ifname = ifname;
    n.state = e.field(1);
    n.first = e.number(2, 0, 0xffffffffLL, -1);
    n.count = e.number(3, 1, 0xffffffffLL, -1);
    n.lease = e.number(4, 1, 0xffffffffLL, 3660);
    out.push_back(n);
  }
  return out;
}

}  // namespace lanservices
