// The fixture of the call wrapper tests: a log and an APM file in a folder of
// the test's own (its code is in wrappers_fixture.cc, compiled once). The
// tests are split into files by group so that none is slow to compile.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "kit/apm/apm.h"
#include "kit/contexts/context.h"

namespace kit::client::mesh {

class WrappersTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  void InitLog(const std::string& level);
  static void EnableApm(bool on) { apm::SetEnabled(on); }

  // The log lines as JSON objects.
  std::vector<nlohmann::json> Logs() const;
  std::vector<nlohmann::json> LogsStartingWith(std::string_view prefix) const;
  std::vector<std::string> ApmLines() const;

  // The context of a request being handled, with its span.
  static Context RequestContext();

  std::filesystem::path dir_;
};

}  // namespace kit::client::mesh
