// A fresh sandbox root with a recording world and an empty store for every test, and the helpers
// the test files share: the trace in order, log lines, files under the root, running the
// program, golden files.
//
// Golden files live in tests/unit/data/<subsystem>/<name>.golden, one per generated file. A
// change to what the program writes shows as a failing comparison; to take the new text on
// purpose, run the tests with UPDATE_GOLDEN=1 (the files are rewritten and the comparison
// passes), then read the diff before committing it.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "core/dispatcher.h"
#include "core/entry.h"
#include "core/not_built.h"
#include "core/nvram.h"
#include "platform/world/world_record.h"

class WorldTest : public ::testing::Test {
 protected:
  using lines = std::vector<std::string>;

  void SetUp() override {
    char tmpl[] = "/tmp/service-unit-XXXXXX";
    root = mkdtemp(tmpl);
    for (const char* d : {"/tmp", "/etc", "/var/run", "/proc", "/sys"})
      std::filesystem::create_directories(root + d);
    w = std::make_unique<world::RecordingWorld>(root);
    world::set_world(w.get());
    nvram_engine::close();
    force_flag = false;
    not_built_reset();
  }
  void TearDown() override {
    nvram_engine::close();
    world::set_world(nullptr);
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  }

  // --- Files under the sandbox root (router paths).
  std::string file(const std::string& path) {
    std::string out;
    w->read_file(path.c_str(), out);
    return out;
  }
  // A file that is there before the operation runs (a kernel file, a board file), parents made.
  void put(const std::string& path, const std::string& data = "") {
    std::filesystem::create_directories(std::filesystem::path(root + path).parent_path());
    std::ofstream(root + path, std::ios::binary) << data;
  }

  // The permission bits of a file or directory under the root; 0 when there is none.
  unsigned mode_of(const std::string& path) const {
    struct stat st;
    return stat((root + path).c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
  }

  // --- The store.
  // A setting's value, "<unset>" when it has none.
  static std::string get(const char* key) {
    const char* v = nvram_get(key);
    return v ? v : "<unset>";
  }
  // Drops the live store and the flash copy: the next access finds an empty store.
  void fresh_store() {
    nvram_engine::close();
    std::error_code ec;
    std::filesystem::remove_all(root + "/tmp/nvram", ec);
    std::filesystem::remove_all(root + "/etc/nvram", ec);
  }

  // --- The trace and the log.
  // Index of the first trace line that starts with prefix, from index from on; -1 when none.
  int trace_index(const std::string& prefix, size_t from = 0) const {
    for (size_t i = from; i < w->lines.size(); ++i)
      if (w->lines[i].rfind(prefix, 0) == 0) return static_cast<int>(i);
    return -1;
  }
  // The trace holds every one of these lines, in this order (other lines may come between).
  void expect_in_order(const lines& want) const {
    size_t at = 0;
    for (const std::string& line : want) {
      while (at < w->lines.size() && w->lines[at] != line) ++at;
      ASSERT_LT(at, w->lines.size()) << "missing, or out of order: " << line;
      ++at;
    }
  }
  // Whether a system log line holds the text.
  bool logged(const std::string& text) const {
    for (const std::string& l : w->log)
      if (l.find(text) != std::string::npos) return true;
    return false;
  }

  // --- The program, in this process, as the command line reaches it.
  struct result {
    int status;
    std::string out, err;
  };
  result run_program(std::vector<std::string> args) {
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    not_built_reset();
    force_flag = false;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    result r;
    r.status = program_main(static_cast<int>(args.size()), argv.data());
    r.out = testing::internal::GetCapturedStdout();
    r.err = testing::internal::GetCapturedStderr();
    return r;
  }

  // --- Outside programs that check what the program generates.
  struct checked {
    int status = -1;
    std::string out;
  };
  // A shell line's output (standard error too) and exit status.
  static checked run_line(const std::string& line) {
    checked c;
    FILE* p = popen((line + " 2>&1").c_str(), "r");
    if (p == nullptr) return c;
    char buf[512];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) c.out.append(buf, n);
    int st = pclose(p);
    c.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return c;
  }
  // Hands text to a checker as a file of the sandbox: the checker's command, with FILE where
  // the path goes.
  checked check_file(const std::string& text, const std::string& name, std::string command) {
    std::string path = root + "/check-" + name;
    std::ofstream(path, std::ios::binary) << text;
    command.replace(command.find("FILE"), 4, path);
    return run_line(command);
  }
  static bool have(const char* program) { return access(program, X_OK) == 0; }

  // --- Golden files: name is "<subsystem>/<file>", compared with data/<name>.golden.
  static void expect_golden(const std::string& name, const std::string& text) {
    std::string path = std::string(TEST_DATA_DIR) + "/" + name + ".golden";
    const char* update = getenv("UPDATE_GOLDEN");
    if (update != nullptr && std::string(update) == "1") {
      std::filesystem::create_directories(std::filesystem::path(path).parent_path());
      std::ofstream(path, std::ios::binary) << text;
      return;
    }
    std::ifstream in(path, std::ios::binary);
    ASSERT_TRUE(in) << "no golden file " << path << " (UPDATE_GOLDEN=1 makes it)";
    std::stringstream golden;
    golden << in.rdbuf();
    EXPECT_EQ(text, golden.str()) << "differs from " << path;
  }

  std::string root;
  std::unique_ptr<world::RecordingWorld> w;
};
