/*
 * Checks that every remote-call method of the handler prepares its request and then reaches the
 * matching method of the implementation. A recording implementation replaces the real one and
 * notes each call's name and arguments, plus the last request it saw. The test builds a context
 * whose span carries pass-through keys A,B,A and whose downstream entry "svc" adds B,C. It gives
 * the handler a service record and a request header, then inspects the request options after a
 * SyncCall and an AsyncCalls. Finally it drives the remaining methods and checks the order of the
 * recorded calls.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "kit/contexts/handler_contexts.h"
#include "kit/handler/base/handler.h"

namespace kit::handler {
namespace {

namespace mesh = client::mesh;

// Records what reaches the remote-call implementation.
class RecordingCallInc : public remote::CallInc {
 public:
  // Holds one line per call in arrival order, such as "SyncCallw T E1 svc"; the last check
  // compares the whole list.
  std::vector<std::string> calls;
  // The request seen by the latest Record, so the test can confirm that the same object was
  // forwarded.
  mesh::RequestPtr last;

  // Shared by every override except ReplyTo, which has no request and only pushes its name.
  remote::SyncResult Record(const std::string& what, const mesh::RequestPtr& req) {
    calls.push_back(what);
    last = req;
    return {};
  }
  remote::SyncResult SyncCall(const Context&, const std::string& su, const std::string& key,
                              const mesh::RequestPtr& req, codec::CodecValue,
                              const std::vector<mesh::CallOption>&) override {
    return Record("SyncCall " + su + " " + key, req);
  }
  Result<void> AsyncCall(const Context&, const std::string& su, const std::string& key,
                         const mesh::RequestPtr& req,
                         const std::vector<mesh::CallOption>&) override {
    Record("AsyncCall " + su + " " + key, req);
    return {};
  }
  remote::SyncResult SemiSyncCall(const Context&, const std::string& su, const std::string& key,
                                  const mesh::RequestPtr& req, codec::CodecValue,
                                  const std::vector<mesh::CallOption>&) override {
    return Record("SemiSyncCall " + su + " " + key, req);
  }
  remote::SyncResult SyncCallw(const Context&, const std::string& type, const std::string& id,
                               const std::string& key, const mesh::RequestPtr& req,
                               codec::CodecValue, const std::vector<mesh::CallOption>&) override {
    return Record("SyncCallw " + type + " " + id + " " + key, req);
  }
  Result<void> AsyncCallw(const Context&, const std::string& type, const std::string& id,
                          const std::string& key, const mesh::RequestPtr& req,
                          const std::vector<mesh::CallOption>&) override {
    Record("AsyncCallw " + type + " " + id + " " + key, req);
    return {};
  }
  remote::SyncResult SemiSyncCallw(const Context&, const std::string& type, const std::string& id,
                                   const std::string& key, const mesh::RequestPtr& req,
                                   codec::CodecValue,
                                   const std::vector<mesh::CallOption>&) override {
    return Record("SemiSyncCallw " + type + " " + id + " " + key, req);
  }
  remote::SyncResult SyncCalls(const Context&, const mesh::RequestPtr& req, codec::CodecValue,
                               const std::vector<mesh::CallOption>&) override {
    return Record("SyncCalls", req);
  }
  Result<void> AsyncCalls(const Context&, const mesh::RequestPtr& req,
                          const std::vector<mesh::CallOption>&) override {
    Record("AsyncCalls", req);
    return {};
  }
  remote::SyncResult SemiSyncCalls(const Context&, const mesh::RequestPtr& req, codec::CodecValue,
                                   const std::vector<mesh::CallOption>&) override {
    return Record("SemiSyncCalls", req);
  }
  Result<void> ReplyTo(const Context&, const mesh::ResponsePtr&) override {
    calls.push_back("ReplyTo");
    return {};
  }
};

TEST(HandlerRemoteCalls, PrepareTheRequestAndForward) {
  auto downstream = std::make_shared<config::DownstreamMap>();
  (*downstream)["svc"].PassThroughHeaderKey.List = std::vector<std::string>{"B", "C"};
  // The span's list "A,B,A" and the downstream map reach PrepareRemoteCall through the handler's
  // context.
  auto [ctx, hc] = contexts::BuildContextFromParent(
      Context(),
      contexts::Span(contexts::BuildSpanContexts(contexts::PassThroughHeaderKeyList("A,B,A"))),
      contexts::DownstreamConfigs(downstream));
  config::Service service;
  service.Su = "su-1";
  auto inc = std::make_shared<RecordingCallInc>();

  Handler h;
  h.SetContext(ctx);
  h.SetServiceConfig(&service);
  // The handler's header keeps "_currentSu", and it is expected whole in OriginalHeader, unlike
  // the request's own header.
  h.SetRequestHeader(std::make_shared<StringMap>(StringMap{{"A", "1"}, {"_currentSu", "x"}}));
  h.SetRemoteCall(inc);

  int body = 1;
  // The request's header holds "_currentSu", which preparation must remove, leaving only k.
  auto req = mesh::NewMeshRequest(codec::ValueOf(body),
                                  mesh::WithHeader(StringMap{{"_currentSu", "x"}, {"k", "v"}}));
  int out = 0;
  h.SyncCall(ctx, "dst", "svc", req, codec::Ref(out));
  // The same pointer shows that preparation changes the request in place rather than forwarding a
  // copy.
  ASSERT_EQ(inc->last, req);
  const auto& o = req->RequestOptions();
  EXPECT_EQ(o.Header, (StringMap{{"k", "v"}}));
  ASSERT_NE(o.ServiceConfig, nullptr);
  EXPECT_EQ(o.ServiceConfig->Su, "su-1");
  // The span keys come first with duplicates dropped, then the downstream entry's C; B appears
  // only once.
  EXPECT_EQ(o.PassThroughHeaderKeyList, (std::vector<std::string>{"A", "B", "C"}));
  EXPECT_EQ(o.OriginalHeader, (StringMap{{"A", "1"}, {"_currentSu", "x"}}));

  // Calls without a service key take only the span's list.
  auto plain = mesh::NewMeshRequest(codec::ValueOf(body));
  // AsyncCalls passes a null service key, so only the span's deduplicated list applies.
  ASSERT_TRUE(h.AsyncCalls(ctx, plain).has_value());
  EXPECT_EQ(plain->RequestOptions().PassThroughHeaderKeyList,
            (std::vector<std::string>{"A", "B"}));

  // Each remaining method runs once, so the recorded order below maps one call to one forwarded
  // method.
  h.AsyncCall(ctx, "dst", "svc", mesh::NewMeshRequest(codec::ValueOf(body)));
  h.SemiSyncCall(ctx, "dst", "svc", mesh::NewMeshRequest(codec::ValueOf(body)), codec::Ref(out));
  h.SyncCallw(ctx, "T", "E1", "svc", mesh::NewMeshRequest(codec::ValueOf(body)), codec::Ref(out));
  h.AsyncCallw(ctx, "T", "E1", "svc", mesh::NewMeshRequest(codec::ValueOf(body)));
  h.SemiSyncCallw(ctx, "T", "E1", "svc", mesh::NewMeshRequest(codec::ValueOf(body)),
                  codec::Ref(out));
  h.SyncCalls(ctx, mesh::NewMeshRequest(codec::ValueOf(body)), codec::Ref(out));
  h.SemiSyncCalls(ctx, mesh::NewMeshRequest(codec::ValueOf(body)), codec::Ref(out));
  ASSERT_TRUE(h.ReplyTo(ctx, mesh::NewMeshResponse(codec::ValueOf(body))).has_value());
  // AsyncCalls is second because it ran before these. Each entry carries the arguments the wrapper
  // passed on unchanged.
  EXPECT_EQ(inc->calls, (std::vector<std::string>{
                            "SyncCall dst svc", "AsyncCalls", "AsyncCall dst svc",
                            "SemiSyncCall dst svc", "SyncCallw T E1 svc", "AsyncCallw T E1 svc",
                            "SemiSyncCallw T E1 svc", "SyncCalls", "SemiSyncCalls", "ReplyTo"}));
}

}  // namespace
}  // namespace kit::handler
