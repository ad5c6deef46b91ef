// Fuzz target: the settings store against a model. Arbitrary bytes become the live store, the
// flash copy and the copy before it (store_input.h), and every read on them must stay inside
// what the files publish. A first write then makes the store sound, and a script of get, set,
// unset, show, commit, reboot, reopen and a fill past compaction runs against a plain map, which
// the store must match exactly, in this process and in the next one.
#include <fcntl.h>
#include <sanitizer/common_interface_defs.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/nvram.h"
#include "platform/store/nvram_engine.h"
#include "platform/world/world_record.h"
#include "tests/fuzz/fuzz_support.h"
#include "tests/fuzz/store_input.h"

namespace {

using Model = std::map<std::string, std::string>;

std::string* g_root = nullptr;
world::RecordingWorld* g_world = nullptr;

// Through the sanitizer's report, which stays visible when the target's own output is closed.
[[noreturn]] void fail(const std::string& what) {
  std::string text = "fuzz_store: " + what.substr(0, 400);
  __sanitizer_report_error_summary(text.c_str());
  abort();
}

void put_file(const std::string& path, const std::string& data) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) fail("cannot create " + path);
  for (size_t done = 0; done < data.size();) {
    ssize_t n = write(fd, data.data() + done, data.size() - done);
    if (n <= 0) fail("cannot write " + path);
    done += static_cast<size_t>(n);
  }
  close(fd);
}

void empty_dir(const std::string& dir) {
  for (const char* name : {"store", "store.tmp", "store.prev", "store.prev.tmp", "store.damaged",
                           "store.damaged.2", "store.damaged.3", "lock", "commit.lock"})
    unlink((dir + "/" + name).c_str());
  mkdir(dir.c_str(), 0700);
}

using fuzz::printed;

// Every text a read handed out, with its NUL, lies in the file it came from between the header
// and the committed end: the base and the published records. Private images are the engine's
// own and are not looked at.
void check_inside(const std::vector<std::string_view>& texts) {
  struct Span {
    uintptr_t start, end, published;
  };
  std::vector<Span> files;
  FILE* maps = fopen("/proc/self/maps", "r");
  if (maps == nullptr) return;
  char line[1024];
  while (fgets(line, sizeof line, maps) != nullptr) {
    unsigned long a, b;
    if (sscanf(line, "%lx-%lx", &a, &b) != 2 || strstr(line, "/nvram/store") == nullptr) continue;
    uint32_t committed;
    memcpy(&committed, reinterpret_cast<const char*>(a) + 24, sizeof committed);
    files.push_back({a, b, a + committed});
  }
  fclose(maps);
  for (std::string_view t : texts) {
    uintptr_t p = reinterpret_cast<uintptr_t>(t.data());
    for (const Span& f : files)
      if (p >= f.start && p < f.end && (p < f.start + 64 || p + t.size() + 1 > f.published))
        fail("a read handed out bytes outside what its file publishes: " + printed(t));
  }
}

// Keys the script uses most, among them some the store must refuse.
const char* const kPool[] = {
    "a",           "b",     "c",      "k0",     "k1",   "k2",  "lan_ipaddr", "wan_proto",
    "router_name", "zz",    "fill_0", "fill_1", "\x7f", "a=b", "ab",         "x y",
    "\x01Sstate",  "first", "second", "u_123",  "Z",    "",    "k3",         "wl0_ssid"};
constexpr size_t kPoolSize = sizeof kPool / sizeof kPool[0];

bool storable(const std::string& k) {
  if (k.empty()) return false;
  for (unsigned char c : k)
    if (c == '=' || c < 0x20 || c == 0x7f) return false;
  return true;
}
bool readable(const std::string& k) {
  return !k.empty() && static_cast<unsigned char>(k[0]) >= 0x20;
}

class Script {
 public:
  explicit Script(const std::string& s) : s_(s) {}
  bool done() const { return at_ >= s_.size(); }
  uint8_t byte() { return at_ < s_.size() ? static_cast<uint8_t>(s_[at_++]) : 0; }
  std::string bytes(size_t n) {
    std::string out = s_.substr(std::min(at_, s_.size()), n);
    at_ += n;
    return out;
  }
  // A key of the pool, or one spelt out; the C interface ends it at a NUL.
  std::string key() {
    uint8_t b = byte();
    std::string k = b < 224 ? kPool[b % kPoolSize] : bytes(b % 32);
    if (b == 255) k = std::string(300, 'L');
    return k.substr(0, k.find('\0'));
  }
  std::string value() {
    uint8_t len = byte();
    if (len < 200) return bytes(len);
    // Larger than a record or the whole log area: the store is rewritten around it.
    return std::string(len == 255 ? 70000 : (len - 199) * 100u, static_cast<char>('a' + len % 26));
  }

 private:
  const std::string& s_;
  size_t at_ = 0;
};

// The listing, which must be sorted and unique, as a map.
Model listing() {
  std::vector<std::pair<std::string, std::string>> all;
  nvram_foreach([&](std::string_view k, std::string_view v) { all.emplace_back(k, v); });
  for (size_t i = 1; i < all.size(); ++i)
    if (!(all[i - 1].first < all[i].first))
      fail("listing out of order at " + printed(all[i].first));
  return Model(all.begin(), all.end());
}

void expect_model(const Model& m, const char* when) {
  Model got = listing();
  if (got == m) return;
  for (const auto& [k, v] : m) {
    auto it = got.find(k);
    if (it == got.end()) fail(std::string(when) + ": lost " + printed(k));
    if (it->second != v) fail(std::string(when) + ": " + printed(k) + " is " + printed(it->second));
  }
  for (const auto& [k, v] : got)
    if (m.find(k) == m.end()) fail(std::string(when) + ": " + printed(k) + " appeared");
}

void expect_get(const Model& m, const std::string& k) {
  const char* v = nvram_get(k.c_str());
  auto it = readable(k) ? m.find(k) : m.end();
  if (it == m.end()) {
    if (v != nullptr) fail("get " + printed(k) + " found " + printed(v));
  } else if (v == nullptr || it->second != v) {
    fail("get " + printed(k) + ": " + (v == nullptr ? "unset" : printed(v)) + ", not " +
         printed(it->second));
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Commits sync: in memory they cost nothing.
  char tmpl[] = "/dev/shm/fuzz-store-XXXXXX";
  char tmpl2[] = "/tmp/fuzz-store-XXXXXX";
  const char* dir = mkdtemp(tmpl);
  if (dir == nullptr) dir = mkdtemp(tmpl2);
  if (dir == nullptr) fail("no scratch directory");
  g_root = new std::string(dir);
  mkdir((*g_root + "/tmp").c_str(), 0755);
  mkdir((*g_root + "/etc").c_str(), 0755);
  g_world = new world::RecordingWorld(*g_root);
  world::set_world(g_world);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz_store::Input in = fuzz_store::decode(data, size);
  nvram_engine::close_and_unmap();
  g_world->lines.clear();
  g_world->log.clear();
  const std::string live_dir = *g_root + "/tmp/nvram", flash_dir = *g_root + "/etc/nvram";
  empty_dir(live_dir);
  empty_dir(flash_dir);
  const std::string paths[] = {live_dir + "/store", flash_dir + "/store",
                               flash_dir + "/store.prev"};
  for (int f = 0; f < fuzz_store::kFiles; ++f) {
    if (!in.has[f]) continue;
    std::string& file = in.file[f];
    if (f == fuzz_store::kLive && in.extend_live && file.size() >= 24) {
      uint32_t capacity;
      memcpy(&capacity, file.data() + 20, sizeof capacity);
      if (capacity > file.size() && capacity <= (1u << 20)) file.resize(capacity, '\0');
    }
    if (in.seal[f]) nvram_engine::seal(file.data(), file.size());
    put_file(paths[f], file);
  }

  // Reads on the files as they are.
  std::vector<std::string_view> texts;
  for (const char* k : kPool)
    if (const char* v = nvram_get(k)) texts.emplace_back(v);
  nvram_foreach([&](std::string_view k, std::string_view v) {
    texts.push_back(k);
    texts.push_back(v);
  });
  check_inside(texts);

  // A first write checks the whole live file and replaces what does not read soundly.
  if (nvram_set("fuzz_probe", "1") != 0) fail("the first write failed");
  Model model = listing();
  for (const auto& [k, v] : model) expect_get(model, k);
  Model flash;
  bool flash_known = false, filled = false;

  Script s(in.script);
  while (!s.done()) {
    switch (s.byte() % 8) {
      case 0:
        expect_get(model, s.key());
        break;
      case 1: {
        std::string k = s.key(), v = s.value();
        bool ok = storable(k) && v.find('\0') == std::string::npos;
        int rc = nvram_set(k.c_str(), std::string_view(v));
        if (rc != (ok ? 0 : -1)) fail("set " + printed(k) + " returned " + std::to_string(rc));
        if (ok) model[k] = v;
        break;
      }
      case 2: {
        std::string k = s.key();
        bool there = storable(k) && model.erase(k) == 1;
        int rc = nvram_unset(k.c_str());
        if (rc != (there ? 0 : -1)) fail("unset " + printed(k) + " returned " + std::to_string(rc));
        break;
      }
      case 3:
        expect_model(model, "show");
        break;
      case 4:
        if (nvram_commit() != 0) fail("commit failed");
        flash = model;
        flash_known = true;
        break;
      case 5:
        // A reboot: the live store starts again from the flash copy.
        nvram_engine::close_and_unmap();
        unlink(paths[fuzz_store::kLive].c_str());
        if (flash_known) {
          expect_model(flash, "after a reboot");
          model = flash;
        } else {
          model = listing();
        }
        break;
      case 6:
        nvram_engine::close_and_unmap();
        expect_model(model, "in the next process");
        break;
      case 7:
        if (filled) break;
        filled = true;
        for (int i = 0; i < 600; ++i) {
          std::string k = "fill_" + std::to_string(i % 40), v = std::to_string(i);
          if (nvram_set(k.c_str(), v.c_str()) != 0) fail("fill: set failed");
          model[k] = v;
        }
        expect_model(model, "after the fill");
        break;
    }
  }
  nvram_engine::close_and_unmap();
  expect_model(model, "at the end, in the next process");
  return 0;
}
