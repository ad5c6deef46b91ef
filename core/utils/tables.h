// The board's fixed tables: the factory settings (platform/board/defaults_table.cpp) and the
// tunable kernel parameters (platform/board/sysctl_table.cpp).
#pragma once

// The factory settings, in table order, ended by an entry whose name is nullptr.
struct nvram_tuple {
  const char* name;
  const char* value;
};
nvram_tuple* load_defaults();
void free_defaults(nvram_tuple* table);

// The router's tunable kernel parameters. For each, fn gets its directory under /proc/sys, its
// store key (the sysctl name: "net.ipv4.tcp_syncookies") and its file name. SYSCTL_APPLY
// presents the parameters this kernel has; SYSCTL_CLEAN presents all of them.
enum sysctl_mode { SYSCTL_APPLY, SYSCTL_CLEAN };
void sysctl_apply(int mode,
                  void (*fn)(void* ctx, const char* dir, const char* key, const char* name),
                  void* ctx);
