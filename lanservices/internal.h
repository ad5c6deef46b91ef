// Helpers the LAN services' own files share.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace lanservices {

// An extra DHCP network, one entry of mdhcpd: interface>state>first host>count>lease minutes.
// State "On" serves it, "Off" leaves it alone, "fwd" relays it. A number not given is -1 (the
// lease: 3660 minutes).
struct extra_net {
  std::string ifname, state;
  long long first = -1, count = -1, lease = 3660;
};
// The first mdhcpd_count entries of mdhcpd, in list order; an entry without a usable interface
// name is logged and left out.
std::vector<extra_net> extra_nets(const char* tag);
// Whether mdhcpd_count is set and above 0.
bool have_extra_nets(const char* tag);

// Writes /tmp/dnsmasq.conf from the settings (dnsmasq_conf.cpp). leases_changed: static_leases
// changed since the last start; jffs_leases: the lease file lives on the flash. 0 when written.
int write_dnsmasq_conf(bool leases_changed, bool jffs_leases);

// The two telemetry block lists as one table: the network-equipment vendor's 6 names first,
// then the operating-system vendor's 371.
constexpr size_t kUbntTelemetryCount = 6;
constexpr size_t kMsTelemetryCount = 371;
extern const char* const kTelemetryHosts[kUbntTelemetryCount + kMsTelemetryCount];

}  // namespace lanservices
