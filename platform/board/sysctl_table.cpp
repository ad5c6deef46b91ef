// The kernel parameters a router owner may tune from the store, each under its sysctl name.
// The table is fixed, so no path is ever built from a setting. Parameters that other settings
// own (ip_forward, the conntrack limit and the two timeouts of conntrack start, the congestion
// control, per-interface IPv6 switches) are left out: two keys for one file would fight.
#include <string>

#include "core/utils/tables.h"
#include "platform/world/world.h"

namespace {

// Walks a fixed list of kernel parameters and hands each one to a callback, which does the actual
// work with the setting and the file. A row ties a key of the store to one file below /proc/sys;
// sysctl_apply goes through the rows in table order and, in the mode SYSCTL_APPLY, leaves out
// those whose file the running kernel does not have. Nothing here reads a setting or writes a
// parameter, and no state is kept between calls: what the callback needs or collects travels
// through ctx.
struct kernel_param {
  // Absolute and without a slash at the end, because sysctl_apply puts the slash between dir and
  // name itself.
  const char* dir;
  // Follows from the other two fields: dir without "/proc/sys/", its slashes turned into dots,
  // then a dot and name. So "/proc/sys/net/ipv4/neigh/default" and "gc_thresh1" give
  // "net.ipv4.neigh.default.gc_thresh1". It is spelled out in each row, so a changed dir or name
  // needs the key changed with it.
  const char* key;
  // The last part of the path, spelled as the kernel spells it, such as "page-cluster" with its
  // hyphen. It does not identify a row by itself: "gc_thresh1" stands under both the IPv4 and the
  // IPv6 neighbour directory, and "rp_filter" under both conf/all and conf/default. A callback
  // that has to tell rows apart needs the key, or dir and name together.
  const char* name;
};

// A new parameter needs only a row here: the loop takes its length from the array, so there is no
// count to keep and no closing null row. Each key stands once; a second row with the same key
// would hand the same file to the callback twice. The values behind the rows are not all single
// numbers: ip_local_port_range holds two, and tcp_mem, tcp_rmem, tcp_wmem and udp_mem hold three,
// so a callback has to treat a value as text. In conf, "all" concerns the whole system, while
// "default" gives the starting values for interfaces created later.
const kernel_param kParams[] = {
    {"/proc/sys/net/core", "net.core.netdev_max_backlog", "netdev_max_backlog"},
    {"/proc/sys/net/core", "net.core.netdev_budget", "netdev_budget"},
    {"/proc/sys/net/core", "net.core.dev_weight", "dev_weight"},
    {"/proc/sys/net/core", "net.core.somaxconn", "somaxconn"},
    {"/proc/sys/net/core", "net.core.optmem_max", "optmem_max"},
    {"/proc/sys/net/core", "net.core.rmem_default", "rmem_default"},
    {"/proc/sys/net/core", "net.core.rmem_max", "rmem_max"},
    {"/proc/sys/net/core", "net.core.wmem_default", "wmem_default"},
    {"/proc/sys/net/core", "net.core.wmem_max", "wmem_max"},
    {"/proc/sys/net/ipv4", "net.ipv4.icmp_echo_ignore_all", "icmp_echo_ignore_all"},
    {"/proc/sys/net/ipv4", "net.ipv4.icmp_echo_ignore_broadcasts", "icmp_echo_ignore_broadcasts"},
    {"/proc/sys/net/ipv4", "net.ipv4.icmp_ignore_bogus_error_responses",
     "icmp_ignore_bogus_error_responses"},
    {"/proc/sys/net/ipv4", "net.ipv4.icmp_ratelimit", "icmp_ratelimit"},
    {"/proc/sys/net/ipv4", "net.ipv4.igmp_max_memberships", "igmp_max_memberships"},
    {"/proc/sys/net/ipv4", "net.ipv4.ip_default_ttl", "ip_default_ttl"},
    {"/proc/sys/net/ipv4", "net.ipv4.ip_dynaddr", "ip_dynaddr"},
    {"/proc/sys/net/ipv4", "net.ipv4.ip_local_port_range", "ip_local_port_range"},
    {"/proc/sys/net/ipv4", "net.ipv4.ip_no_pmtu_disc", "ip_no_pmtu_disc"},
    {"/proc/sys/net/ipv4", "net.ipv4.ipfrag_high_thresh", "ipfrag_high_thresh"},
    {"/proc/sys/net/ipv4", "net.ipv4.ipfrag_low_thresh", "ipfrag_low_thresh"},
    {"/proc/sys/net/ipv4", "net.ipv4.ipfrag_time", "ipfrag_time"},
    {"/proc/sys/net/ipv4", "net.ipv4.tcp_dsack", "tcp_dsack"},
    {"/proc/sys/net/ipv4", "net.ipv4.tcp_ecn", "tcp_ecn"},
    {"/proc/sys/net/ipv4", "net.ipv4.tcp_fack", "tcp_fack"},
    {"/proc/sys/net/ipv4", "net.ipv4.tcp_fastopen", "tcp_fastopen"},
    {"/proc/sys/net/ipv4", "net.ipv4.tcp_fin_timeout", "tcp_fin_timeout"},
    {"/proc/sys/net/ipv4", "net.ipv4.tcp_keepalive_intvl", "tcp_keepalive_intvl"},
    {"/proc/sys/net/ipv4", "net.ipv4.tcp_keepalive_probes", "tcp_keepalive_probes"},
    {"/proc/sys/net/ipv4", "net.ipv4.tcp_keepalive_time", "tcp_keepalive_time"},
    {"/proc/sys/net/ipv4", "net.ipv4.tcp_low_latency", "tcp_low_latency"},
    {"/proc/sys/net/ipv4", "net.ipv4.tcp_max_orphans", "tcp_max_orphans"},
    {"/proc/sys/net/ipv4", "net.ipv4.tcp_max_syn_backlog", "tcp_max_syn_backlog"},
    {"/proc/sys/net/ipv4", "net.ipv4.tcp_max_tw_buckets", "tcp_max_tw_buckets"},
    {"/proc/sys/net/ipv4", "net.ipv4.tcp_mem", "tcp_mem"},
    {"/proc/sys/net/ipv4", "net.ipv4.tcp_moderate_rcvbuf", "tcp_moderate_rcvbuf"},
    {"/proc/sys/net/ipv4", "net.ipv4.tcp_mtu_probing", "tcp_mtu_probing"},
    {"/proc/sys/net/ipv4", "net.ipv4.tcp_no_metrics_save", "tcp_no_metrics_save"},
    {"/proc/sys/net/ipv4", "net.ipv4.tcp_orphan_retries", "tcp_orphan_retries"},
    {"/proc/sys/net/ipv4", "net.ipv4.tcp_retries1", "tcp_retries1"},
    {"/proc/sys/net/ipv4", "net.ipv4.tcp_retries2", "tcp_retries2"},
    {"/proc/sys/net/ipv4", "net.ipv4.tcp_rfc1337", "tcp_rfc1337"},
    {"/proc/sys/net/ipv4", "net.ipv4.tcp_rmem", "tcp_rmem"},
    {"/proc/sys/net/ipv4", "net.ipv4.tcp_sack", "tcp_sack"},
    {"/proc/sys/net/ipv4", "net.ipv4.tcp_slow_start_after_idle", "tcp_slow_start_after_idle"},
    {"/proc/sys/net/ipv4", "net.ipv4.tcp_syn_retries", "tcp_syn_retries"},
    {"/proc/sys/net/ipv4", "net.ipv4.tcp_synack_retries", "tcp_synack_retries"},
    {"/proc/sys/net/ipv4", "net.ipv4.tcp_syncookies", "tcp_syncookies"},
    {"/proc/sys/net/ipv4", "net.ipv4.tcp_timestamps", "tcp_timestamps"},
    {"/proc/sys/net/ipv4", "net.ipv4.tcp_tw_reuse", "tcp_tw_reuse"},
    {"/proc/sys/net/ipv4", "net.ipv4.tcp_window_scaling", "tcp_window_scaling"},
    {"/proc/sys/net/ipv4", "net.ipv4.tcp_wmem", "tcp_wmem"},
    {"/proc/sys/net/ipv4", "net.ipv4.udp_mem", "udp_mem"},
    {"/proc/sys/net/ipv4/conf/all", "net.ipv4.conf.all.accept_redirects", "accept_redirects"},
    {"/proc/sys/net/ipv4/conf/all", "net.ipv4.conf.all.accept_source_route", "accept_source_route"},
    {"/proc/sys/net/ipv4/conf/all", "net.ipv4.conf.all.arp_announce", "arp_announce"},
    {"/proc/sys/net/ipv4/conf/all", "net.ipv4.conf.all.arp_ignore", "arp_ignore"},
    {"/proc/sys/net/ipv4/conf/all", "net.ipv4.conf.all.log_martians", "log_martians"},
    {"/proc/sys/net/ipv4/conf/all", "net.ipv4.conf.all.rp_filter", "rp_filter"},
    {"/proc/sys/net/ipv4/conf/all", "net.ipv4.conf.all.secure_redirects", "secure_redirects"},
    {"/proc/sys/net/ipv4/conf/all", "net.ipv4.conf.all.send_redirects", "send_redirects"},
    {"/proc/sys/net/ipv4/conf/default", "net.ipv4.conf.default.accept_redirects",
     "accept_redirects"},
    {"/proc/sys/net/ipv4/conf/default", "net.ipv4.conf.default.accept_source_route",
     "accept_source_route"},
    {"/proc/sys/net/ipv4/conf/default", "net.ipv4.conf.default.rp_filter", "rp_filter"},
    {"/proc/sys/net/ipv4/conf/default", "net.ipv4.conf.default.send_redirects", "send_redirects"},
    {"/proc/sys/net/ipv4/neigh/default", "net.ipv4.neigh.default.gc_stale_time", "gc_stale_time"},
    {"/proc/sys/net/ipv4/neigh/default", "net.ipv4.neigh.default.gc_thresh1", "gc_thresh1"},
    {"/proc/sys/net/ipv4/neigh/default", "net.ipv4.neigh.default.gc_thresh2", "gc_thresh2"},
    {"/proc/sys/net/ipv4/neigh/default", "net.ipv4.neigh.default.gc_thresh3", "gc_thresh3"},
    {"/proc/sys/net/ipv4/route", "net.ipv4.route.gc_timeout", "gc_timeout"},
    {"/proc/sys/net/ipv4/route", "net.ipv4.route.max_size", "max_size"},
    {"/proc/sys/net/ipv4/route", "net.ipv4.route.min_pmtu", "min_pmtu"},
    {"/proc/sys/net/netfilter", "net.netfilter.nf_conntrack_acct", "nf_conntrack_acct"},
    {"/proc/sys/net/netfilter", "net.netfilter.nf_conntrack_checksum", "nf_conntrack_checksum"},
    {"/proc/sys/net/netfilter", "net.netfilter.nf_conntrack_expect_max", "nf_conntrack_expect_max"},
    {"/proc/sys/net/netfilter", "net.netfilter.nf_conntrack_generic_timeout",
     "nf_conntrack_generic_timeout"},
    {"/proc/sys/net/netfilter", "net.netfilter.nf_conntrack_icmp_timeout",
     "nf_conntrack_icmp_timeout"},
    {"/proc/sys/net/netfilter", "net.netfilter.nf_conntrack_tcp_be_liberal",
     "nf_conntrack_tcp_be_liberal"},
    {"/proc/sys/net/netfilter", "net.netfilter.nf_conntrack_tcp_loose", "nf_conntrack_tcp_loose"},
    {"/proc/sys/net/netfilter", "net.netfilter.nf_conntrack_tcp_max_retrans",
     "nf_conntrack_tcp_max_retrans"},
    {"/proc/sys/net/netfilter", "net.netfilter.nf_conntrack_tcp_timeout_close",
     "nf_conntrack_tcp_timeout_close"},
    {"/proc/sys/net/netfilter", "net.netfilter.nf_conntrack_tcp_timeout_close_wait",
     "nf_conntrack_tcp_timeout_close_wait"},
    {"/proc/sys/net/netfilter", "net.netfilter.nf_conntrack_tcp_timeout_fin_wait",
     "nf_conntrack_tcp_timeout_fin_wait"},
    {"/proc/sys/net/netfilter", "net.netfilter.nf_conntrack_tcp_timeout_last_ack",
     "nf_conntrack_tcp_timeout_last_ack"},
    {"/proc/sys/net/netfilter", "net.netfilter.nf_conntrack_tcp_timeout_max_retrans",
     "nf_conntrack_tcp_timeout_max_retrans"},
    {"/proc/sys/net/netfilter", "net.netfilter.nf_conntrack_tcp_timeout_syn_recv",
     "nf_conntrack_tcp_timeout_syn_recv"},
    {"/proc/sys/net/netfilter", "net.netfilter.nf_conntrack_tcp_timeout_syn_sent",
     "nf_conntrack_tcp_timeout_syn_sent"},
    {"/proc/sys/net/netfilter", "net.netfilter.nf_conntrack_tcp_timeout_time_wait",
     "nf_conntrack_tcp_timeout_time_wait"},
    {"/proc/sys/net/netfilter", "net.netfilter.nf_conntrack_tcp_timeout_unacknowledged",
     "nf_conntrack_tcp_timeout_unacknowledged"},
    {"/proc/sys/net/netfilter", "net.netfilter.nf_conntrack_udp_timeout_stream",
     "nf_conntrack_udp_timeout_stream"},
    {"/proc/sys/net/ipv6/neigh/default", "net.ipv6.neigh.default.gc_thresh1", "gc_thresh1"},
    {"/proc/sys/net/ipv6/neigh/default", "net.ipv6.neigh.default.gc_thresh2", "gc_thresh2"},
    {"/proc/sys/net/ipv6/neigh/default", "net.ipv6.neigh.default.gc_thresh3", "gc_thresh3"},
    {"/proc/sys/vm", "vm.dirty_background_ratio", "dirty_background_ratio"},
    {"/proc/sys/vm", "vm.dirty_expire_centisecs", "dirty_expire_centisecs"},
    {"/proc/sys/vm", "vm.dirty_ratio", "dirty_ratio"},
    {"/proc/sys/vm", "vm.dirty_writeback_centisecs", "dirty_writeback_centisecs"},
    {"/proc/sys/vm", "vm.min_free_kbytes", "min_free_kbytes"},
    {"/proc/sys/vm", "vm.overcommit_memory", "overcommit_memory"},
    {"/proc/sys/vm", "vm.overcommit_ratio", "overcommit_ratio"},
    {"/proc/sys/vm", "vm.page-cluster", "page-cluster"},
    {"/proc/sys/vm", "vm.panic_on_oom", "panic_on_oom"},
    {"/proc/sys/vm", "vm.swappiness", "swappiness"},
    {"/proc/sys/vm", "vm.vfs_cache_pressure", "vfs_cache_pressure"},
};

}  // namespace

// Calls fn once per selected row, before returning, and passes ctx through untouched. fn must not
// be null. It returns nothing, so it can neither stop the walk nor report a failure here; a
// callback that wants to count or remember something does so in ctx. The three strings are
// literals from the table and live as long as the program, so a callback may keep the pointers
// without copying them. Any mode other than SYSCTL_APPLY visits the full table.
void sysctl_apply(int mode,
                  void (*fn)(void* ctx, const char* dir, const char* key, const char* name),
                  void* ctx) {
  world::World& w = world::get();
  // Table order is also the order of the calls, so moving a row changes when its parameter is
  // handled relative to the others.
  for (const kernel_param& p : kParams) {
    // A kernel without the parameter (another version, a module not loaded) is not asked to
    // take it; clean-up forgets every key all the same.
    if (mode == SYSCTL_APPLY) {
      // For the first row this gives "/proc/sys/net/core/netdev_max_backlog". The path serves the
      // existence check only; the callback gets dir and name separately.
      std::string path = std::string(p.dir) + "/" + p.name;
      // Skips just this row. If nf_conntrack_acct is absent, for example, the walk still goes on
      // to nf_conntrack_checksum and later to the vm rows. The check is made afresh on each call,
      // so a parameter whose module has been loaded in the meantime is picked up by the next
      // apply.
      if (!w.exists(path.c_str())) continue;
    }
    // Reached for a present file in the apply mode, and without a look at the file in the others,
    // so there the callback cannot take it for granted that dir and name lead to something that
    // exists.
    fn(ctx, p.dir, p.key, p.name);
  }
}
