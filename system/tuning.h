#pragma once

// Kernel network tuning shared by boot (post_sysinit, init_start) and the
// sysctl_config operation: conntrack limits and timeouts, TCP congestion
// control, and the owner's own kernel parameters from the store.
void apply_network_tuning();
