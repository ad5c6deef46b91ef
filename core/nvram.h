// The configuration store: a flat map of text keys to text values that survives reboots.
// Any byte but NUL may appear in a value. A value set by one process is seen by the next read
// of any other; concurrent writers lose nothing; a kill at any moment leaves the old or the new
// value. nvram_commit makes the store durable (the flash copy) before it returns.
//
// An empty value is a value: the default forms store and return their default only when the key
// is unset, and keep a stored empty value.
//
// Pointers returned by the get forms stay valid until the process exits; in a process that
// loops and calls nvram_engine::loop_turn, until its next turn (a loop copies what it keeps).
//
// A store that cannot be read (the flash copy unreadable when the live store is to be made from
// it, or unreadable besides a damaged live store) reads as empty, refuses every write and every
// commit, and is reported on standard error and in the log; nvram_engine::read_errors tells.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>
#include <type_traits>

const char* nvram_get(const char* key);       // nullptr when unset
const char* nvram_safe_get(const char* key);  // "" when unset
int nvram_geti(const char* key);              // decimal value; 0 when unset or not a number
bool nvram_match(const char* key, const char* text);
bool nvram_invmatch(const char* key, const char* text);
bool nvram_matchi(const char* key, int n);
bool nvram_invmatchi(const char* key, int n);
bool nvram_exists(const char* key);
bool nvram_empty(const char* key);
// Store a value. 0 on success; -1 (with a message on standard error) for an empty key, a key
// holding "=" or a control character, or a store that cannot be written.
int nvram_set(const char* key, const char* text);
int nvram_set(const char* key, std::string_view text);
int nvram_seti(const char* key, int n);
int nvram_unset(const char* key);  // -1 when the key was not set
int nvram_safe_unset(const char* key);

// Formatted-key forms: the key is built printf-style ("%s_ipaddr", ifname).
const char* nvram_nget(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
int nvram_ngeti(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
bool nvram_nmatch(const char* text, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
int nvram_nset(const char* text, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
int nvram_nseti(int n, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

// Default forms: a missing key is given the default, which is stored too.
const char* nvram_default_get(const char* key, const char* def);
int nvram_default_geti(const char* key, int def);
bool nvram_default_match(const char* key, const char* value, const char* def);
bool nvram_default_matchi(const char* key, int value, int def);
const char* nvram_default_nget(const char* def, const char* fmt, ...)
    __attribute__((format(printf, 2, 3)));
int nvram_default_ngeti(int def, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
bool nvram_default_nmatchi(int n, int def, const char* fmt, ...)
    __attribute__((format(printf, 3, 4)));

const char* nvram_prefix_get(const char* name, const char* prefix);  // key prefix_name
bool nvhas(const char* key, const char* word);  // the value, a word list, holds the word

// Dependency snapshots, kept in the store's own area (never in the flash copy, never listed).
// nvram_states: non-zero when a value of the listed keys differs from the snapshot of this list
// or there is none; then records the current values as the snapshot.
int nvram_states(const char* list);
void nvram_delstates(const char* list);
int nvram_state_change(const char* key);  // non-zero when changed since the last call for key

int nvram_commit();         // 0 when the flash copy is written and synced
void nvram_async_commit();  // starts the commit in the background and returns
void nvram_clear();
// All entries as key=value\0 ... followed by an empty entry.
int nvram_size();                       // bytes nvram_getall needs
int nvram_getall(char* buf, int size);  // 0, or -1 when buf is too small
template <class F>
void nvram_foreach(F&& f);  // f(std::string_view key, std::string_view value), sorted by key

int nvram2file(const char* key, const char* path);   // 0 when written
int writenvram(const char* key, const char* path);   // same as nvram2file
int write_nvram(const char* path, const char* key);  // same, arguments swapped
int fwritenvram(const char* key, FILE* stream);

// --- Engine control (platform). The store opens itself on first use under the world's root.
namespace nvram_engine {
// Forgets the open store so that the next call opens it again (tests switch roots with it).
void close();
// Visits every entry in key order.
void for_each(void (*f)(void* ctx, std::string_view key, std::string_view value), void* ctx);
// A process that loops (a monitor, a daemon's main) calls this once a turn: the files replaced
// since stop being mapped, so that what it keeps mapped stays bounded. Pointers from the get
// forms of earlier turns may be invalid afterwards.
void loop_turn();
// Reads this process answered while the store could not be read (as if it were empty).
unsigned read_errors();
}  // namespace nvram_engine

template <class F>
void nvram_foreach(F&& f) {
  using T = std::remove_reference_t<F>;
  nvram_engine::for_each(
      [](void* ctx, std::string_view k, std::string_view v) { (*static_cast<T*>(ctx))(k, v); }, &f);
}
