// Checks a time-out that a call works out when it is sent ("_TO3", "_TO1"):
// what is left of its budget then, in whole milliseconds rounded up. It is
// above 0, at most the budget, and at least the budget less `spent`, a time
// measured from before the budget started until after the call went out.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <string>

namespace kit::testing {

inline ::testing::AssertionResult SentWithinBudget(std::int64_t sent_ms, std::int64_t budget_ms,
                                                   std::chrono::nanoseconds spent) {
  const std::int64_t spent_ms = std::chrono::ceil<std::chrono::milliseconds>(spent).count();
  if (sent_ms > 0 && sent_ms <= budget_ms && sent_ms >= budget_ms - spent_ms) {
    return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure() << "sent " << sent_ms << " ms, budget " << budget_ms
                                       << " ms, " << spent_ms << " ms spent before sending";
}

// The same for a time-out sent as text.
inline ::testing::AssertionResult SentWithinBudget(const std::string& sent, std::int64_t budget_ms,
                                                   std::chrono::nanoseconds spent) {
  std::size_t used = 0;
  std::int64_t ms = 0;
  try {
    ms = std::stoll(sent, &used);
  } catch (const std::exception&) {
    used = 0;
  }
  if (sent.empty() || used != sent.size()) {
    return ::testing::AssertionFailure() << "sent \"" << sent << "\", not a number";
  }
  return SentWithinBudget(ms, budget_ms, spent);
}

}  // namespace kit::testing
