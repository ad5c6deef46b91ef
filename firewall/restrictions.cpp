// Access restrictions, schedules and port triggers: the chains lan2wan, grp_<i> and advgrp_<i>,
// the schedule for cron, and the filter and filtersync commands.
#include "core/not_built.h"
#include "firewall/internal.h"

namespace fw {

void restriction_rules(const char*) { not_built("firewall", "restriction_rules"); }

}  // namespace fw
