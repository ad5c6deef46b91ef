// The system utility library: command execution, logging, list walking, module loading, process
// lookup, interface and bridge control, addresses, the board. Everything here acts through the
// world (platform/world/world.h), so it is traced and can run as a dry run. Each topic header
// names the one file that implements it; this header includes them all.
#pragma once

#include "core/utils/addr.h"
#include "core/utils/airbag.h"
#include "core/utils/board.h"
#include "core/utils/bridge.h"
#include "core/utils/config.h"
#include "core/utils/crypt.h"
#include "core/utils/exec.h"
#include "core/utils/ifaddr.h"
#include "core/utils/lists.h"
#include "core/utils/log.h"
#include "core/utils/marks.h"
#include "core/utils/net.h"
#include "core/utils/procs.h"
#include "core/utils/system.h"
#include "core/utils/tables.h"
