// The main function of every test program. It runs the tests as GoogleTest's
// own main does, with two differences that let CTest tell a skipped test from
// a failed one by the exit status alone:
//  - the status is 77 when every test that ran was skipped on purpose
//    (GTEST_SKIP, e.g. a server the test needs was not started), and not 0
//    on any failure, as before;
//  - the report marks a skipped test "[   SKIP   ]". GoogleTest's own report
//    marks it "[  SKIPPED ]", also for every test of a suite whose
//    SetUpTestSuite failed, and CTest's skip pattern for discovered tests
//    matches that text whatever the status: such a failed run would count as
//    skipped.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>

namespace {

constexpr int kAllSkipped = 77;  // SKIP_RETURN_CODE (cmake/KitTest.cmake)

using ::testing::TestInfo;
using ::testing::TestPartResult;
using ::testing::UnitTest;

const char* Plural(int n, const char* one, const char* many) { return n == 1 ? one : many; }

// The lines of GoogleTest's usual report, but for the skip marker.
class Report : public ::testing::EmptyTestEventListener {
 public:
  void OnTestIterationStart(const UnitTest& run, int) override {
    std::printf("[==========] Running %d %s from %d test %s.\n", run.test_to_run_count(),
                Plural(run.test_to_run_count(), "test", "tests"), run.test_suite_to_run_count(),
                Plural(run.test_suite_to_run_count(), "suite", "suites"));
    std::fflush(stdout);
  }

  void OnTestStart(const TestInfo& test) override {
    std::printf("[ RUN      ] %s.%s\n", test.test_suite_name(), test.name());
    std::fflush(stdout);
  }

  void OnTestPartResult(const TestPartResult& part) override {
    if (part.type() == TestPartResult::kSuccess) return;
    const char* file = part.file_name() != nullptr ? part.file_name() : "unknown file";
    std::printf("%s:%d: %s\n%s\n", file, part.line_number(), part.skipped() ? "Skipped" : "Failure",
                part.message());
    std::fflush(stdout);
  }

  void OnTestEnd(const TestInfo& test) override {
    const ::testing::TestResult& r = *test.result();
    const char* mark = r.Skipped() ? "[   SKIP   ]" : r.Failed() ? "[  FAILED  ]" : "[       OK ]";
    std::printf("%s %s.%s (%lld ms)\n", mark, test.test_suite_name(), test.name(),
                static_cast<long long>(r.elapsed_time()));
    std::fflush(stdout);
  }

  void OnTestIterationEnd(const UnitTest& run, int) override {
    std::printf("[==========] %d %s from %d test %s ran. (%lld ms total)\n", run.test_to_run_count(),
                Plural(run.test_to_run_count(), "test", "tests"), run.test_suite_to_run_count(),
                Plural(run.test_suite_to_run_count(), "suite", "suites"),
                static_cast<long long>(run.elapsed_time()));
    std::printf("[  PASSED  ] %d %s.\n", run.successful_test_count(),
                Plural(run.successful_test_count(), "test", "tests"));
    if (run.skipped_test_count() > 0) {
      std::printf("[   SKIP   ] %d %s.\n", run.skipped_test_count(),
                  Plural(run.skipped_test_count(), "test", "tests"));
    }
    for (int i = 0; i < run.total_test_suite_count(); ++i) {
      const ::testing::TestSuite& suite = *run.GetTestSuite(i);
      if (suite.ad_hoc_test_result().Failed()) {
        std::printf("[  FAILED  ] %s: SetUpTestSuite or TearDownTestSuite\n", suite.name());
      }
      for (int j = 0; j < suite.total_test_count(); ++j) {
        const TestInfo& test = *suite.GetTestInfo(j);
        if (test.should_run() && test.result()->Failed()) {
          std::printf("[  FAILED  ] %s.%s\n", suite.name(), test.name());
        }
      }
    }
    if (run.ad_hoc_test_result().Failed()) {
      std::printf("[  FAILED  ] the global set-up or tear-down\n");
    }
    std::fflush(stdout);
  }
};

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleMock(&argc, argv);
  ::testing::TestEventListeners& listeners = UnitTest::GetInstance()->listeners();
  if (::testing::TestEventListener* usual = listeners.default_result_printer()) {
    delete listeners.Release(usual);
    listeners.Append(new Report);
  }
  const int status = RUN_ALL_TESTS();
  if (status != 0) return status;
  const UnitTest& run = *UnitTest::GetInstance();
  if (run.test_to_run_count() > 0 && run.skipped_test_count() == run.test_to_run_count()) {
    return kAllSkipped;
  }
  return 0;
}
