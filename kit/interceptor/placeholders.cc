/*
 * Returns three interceptors, named "LOGGING", "APM" and "TRANSACTION", that do nothing but report
 * their name: PreHandle and PostHandle return success without reading or changing the request or
 * reply. Each factory builds its instance once, in a function-local static, and hands back that
 * same shared pointer on every call.
 */
#include "kit/interceptor/placeholders.h"

#include <string>
#include <utility>

namespace kit::interceptor {
namespace {

// An interceptor that only has a name.
class NamedPassThrough final : public Interceptor {
 public:
  explicit NamedPassThrough(std::string name) : name_(std::move(name)) {}

  Result<void> PostHandle(const Context&, const Message&, MessagePtr) const override { return {}; }
  Result<void> PreHandle(const Context&, const Message&) const override { return {}; }
  std::string String() const override { return name_; }

 private:
  std::string name_;
};

}  // namespace

InterceptorPtr LoggingServerInterceptor() {
  static const InterceptorPtr kInstance = std::make_shared<NamedPassThrough>("LOGGING");
  return kInstance;
}

InterceptorPtr ApmServerInterceptor() {
  static const InterceptorPtr kInstance = std::make_shared<NamedPassThrough>("APM");
  return kInstance;
}

InterceptorPtr TransactionInterceptor() {
  static const InterceptorPtr kInstance = std::make_shared<NamedPassThrough>("TRANSACTION");
  return kInstance;
}

}  // namespace kit::interceptor
