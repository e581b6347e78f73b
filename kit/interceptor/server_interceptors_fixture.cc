/*
 * Builds the shared inputs of the server interceptor tests and reads back what they log. Msg and
 * its two secret-bearing variants make messages, RequestContext makes a context with a
 * HandlerContexts attached, and Logging wraps the logging interceptor around whatever service
 * configuration is installed when it runs. The fixture resets process-wide settings around each
 * test, and Lines, LinesStartingWith and RawLog reopen the captured log file on each call, so they
 * see every line written up to that moment.
 */
#include "kit/interceptor/server_interceptors_fixture.h"

#include <fstream>
#include <iterator>
#include <utility>

#include "kit/common/mode.h"

namespace kit::interceptor::servertest {

MessagePtr Msg(const StringMap& topic, const StringMap& props, std::string body) {
  MessagePtr m = NewMessage();
  // ID 5 is the value the tests' expected log lines carry.
  m->ID = 5;
  // The message owns its own copy of the topic map.
  m->TopicAttribute = std::make_shared<StringMap>(topic);
  for (const auto& [k, v] : props) m->SetAppProperty(k, v);
  m->Body = std::move(body);
  return m;
}

MessagePtr SecretRequest() {
  return Msg({{"type", "TRN"}, {"id", "ev1"}}, {{"X-Api-Token", "tok-1"}, {"plain", "p"}},
             R"({"user":"bob","password":"pw-1","cfg":{"clientSecret":"cs-1","n":1}})");
}
MessagePtr SecretReply() {
  return Msg({}, {{"errorCode", "0"}}, R"({"greeting":"hi","accessKey":"ak-1"})");
}

std::pair<Context, contexts::HandlerContextsPtr> RequestContext(bool empty_span_id) {
  Context base = Context()
                     .WithValue("traceId", "T1")
                     .WithValue("parentId", "P1")
                     .WithValue("spanId", empty_span_id ? "" : "S1")
                     .WithValue("serviceID", "svc")
                     .WithValue("topicID", "ev1");
  return contexts::BuildContextFromParent(
      base, contexts::ORG("org1"), contexts::AZ("az1"), contexts::SU("su1"),
      contexts::NodeID("node1"), contexts::ServiceID("svc"), contexts::InstanceID("ins1"),
      contexts::WKS("wks1"), contexts::ENV("env1"),
      contexts::Span(contexts::BuildSpanContexts(contexts::TraceID("T1"), contexts::SpanID("S1"),
                                                 contexts::ParentSpanID("P1"))));
}

std::vector<std::string> Keys(const Json& j) {
  std::vector<std::string> out;
  for (const auto& [k, v] : j.items()) out.push_back(k);
  return out;
}

InterceptorPtr Logging() {
  return LoggingServerInterceptor([]() -> std::shared_ptr<const config::Log> {
    auto c = config::GetServiceConfigs();
    if (!c) return nullptr;
    // An aliasing pointer: it points at the Log member but shares ownership of the whole
    // configuration, so the rules stay alive while the interceptor reads them. It is null when no
    // configuration is installed.
    return std::shared_ptr<const config::Log>(c, &c->Log);
  });
}

void ServerInterceptorsTest::SetUp() { SetLegacyMode(false); }

// Undoes every process-wide setting a test may change, so the next test starts from the defaults.
void ServerInterceptorsTest::TearDown() {
  SetLegacyMode(false);
  config::SetServiceConfigs(nullptr);
  apm::SetEnabled(false);
  apm::SetApmLogger(nullptr);
}

std::vector<Json> ServerInterceptorsTest::Lines() const {
  std::vector<Json> out;
  std::ifstream in(log_.file());
  for (std::string line; std::getline(in, line);) {
    // Each line must be one JSON object; a line that is not makes parse throw, which fails the
    // test.
    Json j = Json::parse(line);
    if (!j["msg"].get<std::string>().starts_with("######time cost in")) out.push_back(j);
  }
  return out;
}

std::vector<Json> ServerInterceptorsTest::LinesStartingWith(std::string_view prefix) const {
  std::vector<Json> out;
  for (auto& j : Lines()) {
    if (j["msg"].get<std::string>().starts_with(prefix)) out.push_back(std::move(j));
  }
  return out;
}

std::string ServerInterceptorsTest::RawLog() const {
  std::ifstream in(log_.file());
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::shared_ptr<config::ServiceConfigs> ServerInterceptorsTest::Configs() {
  auto sc = std::make_shared<config::ServiceConfigs>();
  // The configuration is installed before the caller fills it in. Logging reads it at call time
  // through the same shared object, so edits made afterwards are still seen.
  config::SetServiceConfigs(sc);
  return sc;
}

}  // namespace kit::interceptor::servertest
