// What the logger tests share: reading log files back and a fixture giving
// each test a temporary folder. The tests are split into files by group so
// that none is slow to compile.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "kit/common/mode.h"
#include "kit/log/log.h"
#include "kit/log/rotate.h"

namespace kit::log {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;

inline std::vector<std::string> ReadLines(const fs::path& p) {
  std::ifstream in(p);
  std::vector<std::string> lines;
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  return lines;
}

inline std::string ReadAll(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class LogFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/kit_log_test.XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    ::unsetenv("INSTANCE_ID");
  }
  void TearDown() override {
    detail::ResetForTest();
    SetLegacyMode(false);
    ::unsetenv("INSTANCE_ID");
    fs::remove_all(dir_);
  }

  Config FileConfig(std::string level = "debug") const {
    Config c;
    c.Rotate.FilePath = dir_.string();
    c.Rotate.Filename = "t.log";
    c.Level = std::move(level);
    c.Console = false;
    return c;
  }
  fs::path LogFile() const { return dir_ / "t.log"; }

  fs::path dir_;
};

}  // namespace
}  // namespace kit::log
