// The validation cache under request languages chosen by the caller: it
// keeps one entry per service and supported language, and the fallback
// warning is logged a bounded number of times.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "kit/handler/base/handler.h"
#include "kit/handler/base/method.h"
#include "kit/validation/validator.h"
#include "testing/log_capture.h"

namespace kit::handler::cachetest {

struct Named {
  std::string Name;
};
KIT_VALIDATE(Named, KIT_V(Name, "name", "required"));

Result<void> Validate(const config::Service& service, const std::string& lang) {
  const Named empty;
  Handler h;
  h.SetServiceConfig(&service);
  h.SetLang(lang);
  return h.Validation(RequestValue{&empty, &typeid(Named), &detail::ValidateErased<Named>});
}

TEST(ValidationCacheBound, ManyUnknownLanguagesShareTheFallbackEntry) {
  kit::testing::LogCapture logs;
  config::Service service;
  service.ServiceID = "lang-bound";
  auto& cache = validation::ProcessValidationCache();
  const std::size_t before = cache.Size();

  auto english = Validate(service, "en-US");
  ASSERT_FALSE(english);
  for (int i = 0; i < 3000; ++i) {
    auto r = Validate(service, "xx-" + std::to_string(i));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code(), english.error().code());
    EXPECT_EQ(r.error().Text(), english.error().Text());  // English messages
  }
  for (const char* lang : {"zh-CN", "zh-TW", "th-TH", "zh-cn"})
    ASSERT_FALSE(Validate(service, lang));
  // One entry per supported language at most, whatever the callers sent.
  EXPECT_LE(cache.Size() - before, 4u);

  const std::vector<std::string> lines = logs.Messages();
  const auto warnings = std::count_if(lines.begin(), lines.end(), [](const std::string& m) {
    return m.starts_with("cannot found validator with language = ");
  });
  EXPECT_EQ(warnings, static_cast<long>(validation::kMaxWarnedLanguages));
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "cannot found validator with language = xx-0 using default language[en-US] "
                      "validator"),
            lines.end());
}

}  // namespace kit::handler::cachetest
