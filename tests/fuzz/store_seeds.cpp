// Writes the seed inputs of the store fuzz target: real store files made by the engine (sound,
// damaged, and wrong in their layout yet sealed), each with a script that reaches every
// operation. Run it again when the file format changes:
//
//   store_seeds DIR
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "core/nvram.h"
#include "platform/store/nvram_engine.h"
#include "platform/world/world_record.h"
#include "tests/fuzz/store_input.h"

namespace {

std::string slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

uint32_t field(const std::string& f, size_t at) {
  uint32_t v = 0;
  if (f.size() >= at + 4) memcpy(&v, f.data() + at, 4);
  return v;
}

// A live store without the zeros after its committed end: the fuzz target pads it again.
std::string trimmed(const std::string& live) { return live.substr(0, field(live, 24)); }

// Script words: an operation, then a key of the pool (by its index) and a value.
std::string op(int code) { return std::string(1, static_cast<char>(code)); }
std::string key(int pool) { return std::string(1, static_cast<char>(pool)); }
std::string value(const std::string& v) { return std::string(1, static_cast<char>(v.size())) + v; }

// Reaches every operation: gets, sets (one refused), unsets, a listing, a commit, a fill past
// compaction, a reopen and a reboot.
std::string every_operation() {
  return op(0) + key(0) + op(1) + key(0) + value("one") + op(1) + key(13) + value("refused") +
         op(1) + key(9) + value("multi\nline=value") + op(2) + key(1) + op(3) + op(4) + op(7) +
         op(1) + key(7) + value("dhcp") + op(6) + op(0) + key(9) + op(5) + op(3) + op(2) + key(0) +
         op(0) + key(0);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: store_seeds DIR\n");
    return 2;
  }
  const std::string out = argv[1];
  char tmpl[] = "/tmp/store-seeds-XXXXXX";
  const std::string root = mkdtemp(tmpl);
  world::RecordingWorld w(root);
  world::set_world(&w);
  const std::string live = root + "/tmp/nvram/store", flash = root + "/etc/nvram/store",
                    prev = root + "/etc/nvram/store.prev";

  // A small configured store: committed twice (so there is a previous copy), then changed.
  const char* keys[] = {"a", "b", "c", "k0", "k1", "lan_ipaddr", "router_name", "wan_proto", "zz"};
  for (const char* k : keys) nvram_set(k, "first");
  nvram_commit();
  for (const char* k : keys) nvram_set(k, std::string(k) + " second");
  nvram_unset("c");
  nvram_commit();
  nvram_engine::close_and_unmap();
  unlink(live.c_str());  // a boot: the live store is made from the flash copy, all in its base
  nvram_set("wan_proto", "pppoe");
  nvram_set("first", "live only");
  nvram_unset("b");
  nvram_engine::close_and_unmap();
  const std::string L = slurp(live), F = slurp(flash), P = slurp(prev);

  std::vector<std::pair<std::string, fuzz_store::Input>> seeds;
  auto add = [&](const char* name, auto setup) {
    fuzz_store::Input in;
    in.script = every_operation();
    setup(in);
    seeds.emplace_back(name, in);
  };
  using fuzz_store::kFlash, fuzz_store::kLive, fuzz_store::kPrev;
  add("empty", [](fuzz_store::Input&) {});
  add("flash_only", [&](fuzz_store::Input& in) {
    in.has[kFlash] = true;
    in.file[kFlash] = F;
  });
  add("all_three", [&](fuzz_store::Input& in) {
    in.has[kLive] = in.has[kFlash] = in.has[kPrev] = true;
    in.file[kLive] = trimmed(L);
    in.extend_live = true;
    in.file[kFlash] = F;
    in.file[kPrev] = P;
  });
  add("live_sealed", [&](fuzz_store::Input& in) {
    in.has[kLive] = in.seal[kLive] = in.extend_live = true;
    in.file[kLive] = trimmed(L);
  });
  add("flash_bit_with_prev", [&](fuzz_store::Input& in) {
    in.has[kFlash] = in.has[kPrev] = true;
    in.file[kFlash] = F;
    in.file[kFlash][F.find("router_name") + 14] ^= 0x10;
    in.file[kPrev] = P;
  });
  add("live_base_bit", [&](fuzz_store::Input& in) {
    in.has[kLive] = in.has[kFlash] = in.extend_live = true;
    in.file[kLive] = trimmed(L);
    in.file[kLive][L.find("lan_ipaddr") + 12] ^= 0x01;
    in.file[kFlash] = F;
  });
  // The last key ends on the base's last byte: its value would be the log area's bytes.
  add("key_at_base_end", [&](fuzz_store::Input& in) {
    in.has[kLive] = in.seal[kLive] = in.has[kFlash] = in.extend_live = true;
    uint32_t count = field(L, 12), end = field(L, 16);
    std::string f = L.substr(0, end) + std::string(64, 'x');
    memcpy(f.data() + end - 3, "zz", 2);
    f[end - 1] = '\0';
    uint32_t off = end - 3;
    memcpy(f.data() + 64 + 4 * (count - 1), &off, 4);
    memcpy(f.data() + 24, &end, 4);  // no published records
    in.file[kLive] = f;
    in.file[kFlash] = F;
  });
  // The index out of key order, sealed.
  add("flash_unsorted", [&](fuzz_store::Input& in) {
    in.has[kFlash] = in.seal[kFlash] = true;
    std::string f = F;
    uint32_t a = field(f, 64), b = field(f, 68);
    memcpy(f.data() + 64, &b, 4);
    memcpy(f.data() + 68, &a, 4);
    in.file[kFlash] = f;
  });

  mkdir(out.c_str(), 0755);
  for (const auto& [name, in] : seeds) {
    std::ofstream(out + "/seed-" + name, std::ios::binary) << fuzz_store::encode(in);
  }
  std::filesystem::remove_all(root);
  printf("%zu seeds in %s\n", seeds.size(), out.c_str());
  return 0;
}
