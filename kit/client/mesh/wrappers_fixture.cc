/*
 * Gives each wrapper test its own temporary folder, with a JSON-line log file and an APM file
 * inside it, and reads both files back for the checks. SetUp also turns legacy mode off and APM
 * on. TearDown undoes that global state and removes the folder.
 */
#include "kit/client/mesh/wrappers_fixture.h"

#include <stdlib.h>

#include <fstream>

#include "kit/common/mode.h"
#include "kit/contexts/handler_contexts.h"
#include "kit/log/log.h"

namespace kit::client::mesh {

using namespace kit::contexts;

void WrappersTest::SetUp() {
  SetLegacyMode(false);
  // mkdtemp rewrites the trailing XXXXXX in place, so the template must be a writable array and
  // not a string literal.
  char tmpl[] = "/tmp/kit_wrappers_test.XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  dir_ = tmpl;
  ::unsetenv("INSTANCE_ID");
  InitLog("debug");
  // The APM logger writes into the test folder, so ApmLines reads only what this test wrote.
  auto apm = apm::NewLogger((dir_ / "apm" / "apm.log").string(), 1000);
  ASSERT_TRUE(apm);
  apm::SetApmLogger(*apm);
  EnableApm(true);
}

// Releases the APM logger and resets the log before removing the folder, so no writer still points
// into it.
void WrappersTest::TearDown() {
  SetLegacyMode(false);
  apm::SetEnabled(false);
  apm::SetApmLogger(nullptr);
  log::detail::ResetForTest();
  std::filesystem::remove_all(dir_);
}

void WrappersTest::InitLog(const std::string& level) {
  log::Config c;
  c.Rotate.FilePath = dir_.string();
  c.Rotate.Filename = "t.log";
  c.Level = level;
  c.Console = false;
  log::Init(c);
}

std::vector<nlohmann::json> WrappersTest::Logs() const {
  std::vector<nlohmann::json> out;
  std::ifstream in(dir_ / "t.log");
  for (std::string line; std::getline(in, line);) {
    // With exceptions turned off, a line that is not JSON parses to a discarded value rather than
    // throwing; the object check drops it.
    auto j = nlohmann::json::parse(line, nullptr, false);
    if (j.is_object() && j.contains("msg")) out.push_back(j);
  }
  return out;
}

std::vector<nlohmann::json> WrappersTest::LogsStartingWith(std::string_view prefix) const {
  std::vector<nlohmann::json> out;
  for (auto& j : Logs()) {
    // Logs keeps only objects with a "msg" key, but get<std::string> still throws if that value is
    // not a string.
    if (j["msg"].get<std::string>().starts_with(prefix)) out.push_back(j);
  }
  return out;
}

std::vector<std::string> WrappersTest::ApmLines() const {
  std::vector<std::string> out;
  std::ifstream in(dir_ / "apm" / "apm.log");
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

Context WrappersTest::RequestContext() {
  return BuildContextFromParent(
             Context(), ORG("o1"), AZ("az1"), SU("hsu"), NodeID("n1"), ServiceID("svc1"),
             InstanceID("ins1"), WKS("w1"), ENV("e1"),
             Span(BuildSpanContexts(TraceID("T1"), SpanID("S1"), ParentSpanID("P1"))))
      .first;
}

}  // namespace kit::client::mesh
