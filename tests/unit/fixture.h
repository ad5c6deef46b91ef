// A fresh sandbox root with a recording world and an empty store for every test.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>

#include "core/dispatcher.h"
#include "core/not_built.h"
#include "core/nvram.h"
#include "platform/world/world_record.h"

class WorldTest : public ::testing::Test {
 protected:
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
  std::string file(const std::string& path) {
    std::string out;
    w->read_file(path.c_str(), out);
    return out;
  }
  std::string root;
  std::unique_ptr<world::RecordingWorld> w;
};
