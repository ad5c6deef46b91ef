// The store engine below the nvram_* calls: raw access to both namespaces (settings and the
// dependency snapshots), and a few probes for the tests and the benchmarks.
//
// Files, under the world's root:
//   /tmp/nvram/store          the live store, mapped shared by every process
//   /tmp/nvram/lock           flock()ed by writers
//   /tmp/nvram/commit.lock    serialises commits, so that an older snapshot never lands last
//   /etc/nvram/store          the flash copy (same format, settings only, no log)
//   /etc/nvram/store.prev     the flash copy before the last commit, read when the copy is damaged
//   /etc/nvram/store.damaged  a damaged flash copy, set aside by the commit that replaced it
//                             (.2, .3, ... when there are several)
#pragma once

#include <cstddef>
#include <string_view>

namespace nvram_engine {

// Keys of the snapshot namespace start with this byte; a user key may not hold it.
constexpr char kStateMark = '\x01';

// nullptr when unset. The text stays valid as nvram.h says for the get forms.
const char* lookup(std::string_view key);
// 0, or -1 when the store cannot be written. No key check and no trace: the callers do that.
int store(std::string_view key, std::string_view value);
// 0 when removed, 1 when the key was not set, -1 when the store cannot be written.
int erase(std::string_view key);
int commit();  // 0 when the flash copy is written and synced
void clear();  // both namespaces
// Every entry in key order; the snapshot namespace only when with_states.
void visit(bool with_states, void (*f)(void* ctx, std::string_view key, std::string_view value),
           void* ctx);

// Damaged files (live store or flash copy) this process has met and reported.
unsigned damage_reports();
// close() and then unmap every generation: for benchmarks and tests that reopen the store many
// thousand times. Every pointer handed out before is invalid.
void close_and_unmap();
// Recomputes the checks of a store file image in place (each entry's and the base's), so that
// a test can build a file that is wrong in its layout yet passes every checksum.
void seal(char* file, size_t len);

}  // namespace nvram_engine
