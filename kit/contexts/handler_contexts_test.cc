/*
 * Tests the request record. The tests cover what Inject writes for span and transaction parts,
 * what Copy carries over and keeps separate, how partial options create missing parts, and the
 * attach map both alone and under concurrent threads. They also cover lookup through call contexts
 * and the time-budget helpers, including the clamping of huge budgets. Records are built through
 * the same option functions other code uses, and results are checked as message properties or
 * fields.
 */
#include "kit/handler/config/service_configs.h"
#include "kit/contexts/handler_contexts.h"

#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "kit/common/text.h"

namespace kit::contexts {
namespace {

// A message without app properties yields an empty map, so an expected empty result compares equal
// either way.
StringMap PropsOf(const Message& m) { return m.GetAppProps() ? *m.GetAppProps() : StringMap{}; }

// A record with only identity fields has neither a span nor a transaction part, so Inject writes
// nothing.
TEST(HandlerContextsInject, NothingWithoutSpanOrTransaction) {
  auto hc = BuildHandlerContexts(ORG("org1"), Lang("th-TH"));
  Message m;
  hc->Inject(false, m);
  EXPECT_TRUE(PropsOf(m).empty());
}

// These cases check the span keys Inject writes, including empty values and the reply address.
TEST(HandlerContextsInject, SpanPropertiesEmptyValuesAndReplyTo) {
  struct Case {
    std::string name;
    SpanContexts span;
    StringMap want;
  };
  // In the first case SpanID is unset, yet spanId and SrcBizSeqNo still appear as empty text, and
  // _REPLY_TO is absent. In the second case the timeout and key list are set but never injected;
  // only _REPLY_TO is added.
  const std::vector<Case> cases = {
      {"empty span id still written",
       BuildSpanContexts(TraceID("t1"), ParentSpanID("p1")),
       {{"traceId", "t1"},
        {"spanId", ""},
        {"parentSpanId", "p1"},
        {"GlobalBizSeqNo", "t1"},
        {"SrcBizSeqNo", ""},
        {"ParentBizSeqNo", "p1"}}},
      {"reply-to written when set",
       BuildSpanContexts(TraceID("t"), SpanID("s"), ParentSpanID("p"), ReplyToAddress("r"),
                         TimeoutMilliseconds(500), PassThroughHeaderKeyList("a,b")),
       {{"traceId", "t"},
        {"spanId", "s"},
        {"parentSpanId", "p"},
        {"GlobalBizSeqNo", "t"},
        {"SrcBizSeqNo", "s"},
        {"ParentBizSeqNo", "p"},
        {"_REPLY_TO", "r"}}},
  };
  for (const auto& c : cases) {
    auto hc = BuildHandlerContexts(Span(c.span));
    Message m;
    hc->Inject(false, m);
    EXPECT_EQ(PropsOf(m), c.want) << c.name;
  }
}

// With the flag set and no transaction part, only trace keys change. traceId is overwritten and
// spanId becomes empty, while _REPLY_TO stays because the record's reply address is empty, and
// "other" is untouched.
TEST(HandlerContextsInject, ReplacesExistingValues) {
  auto hc = BuildHandlerContexts(Span(BuildSpanContexts(TraceID("new"))));
  Message m;
  m.SetAppProperty("traceId", "old");
  m.SetAppProperty("spanId", "old-span");
  m.SetAppProperty("_REPLY_TO", "kept");
  m.SetAppProperty("other", "x");
  hc->Inject(true, m);
  StringMap p = PropsOf(m);
  EXPECT_EQ(p["traceId"], "new");
  EXPECT_EQ(p["spanId"], "");
  EXPECT_EQ(p["_REPLY_TO"], "kept");
  EXPECT_EQ(p["other"], "x");
}

TEST(HandlerContextsInject, TransactionProperties) {
  struct Case {
    std::string name;
    TransactionContexts txn;
    bool delete_flag;
    StringMap want;
  };
  // with_branch sets all five text fields, so both the branch-over-parent rule and the old address
  // show. without_branch leaves BranchXID and TransactionAgentAddressOld empty.
  const TransactionContexts with_branch = BuildTransactionContexts(
      RootXID("root"), ParentXID("parent"), BranchXID("branch"), TransactionAgentAddress("addr"),
      TransactionAgentAddressOld("old-addr"));
  const TransactionContexts without_branch = BuildTransactionContexts(
      RootXID("root"), ParentXID("parent"), TransactionAgentAddress("addr"));
  // The third case passes true, so the transaction part is skipped; with no span part, the message
  // stays empty.
  const std::vector<Case> cases = {
      {"branch becomes the parent",
       with_branch,
       false,
       {{"TxnRootXId", "root"},
        {"TxnParentXId", "branch"},
        {"TxnAddress", "addr"},
        {"ROOT_XID", "root"},
        {"PARENT_XID", "branch"},
        {"DTS_AGENT_ADDRESS", "old-addr"}}},
      {"parent when no branch",
       without_branch,
       false,
       {{"TxnRootXId", "root"},
        {"TxnParentXId", "parent"},
        {"TxnAddress", "addr"},
        {"ROOT_XID", "root"},
        {"PARENT_XID", "parent"},
        {"DTS_AGENT_ADDRESS", ""}}},
      {"flag leaves the transaction out", with_branch, true, {}},
  };
  for (const auto& c : cases) {
    auto hc = BuildHandlerContexts(Transaction(c.txn));
    Message m;
    hc->Inject(c.delete_flag, m);
    EXPECT_EQ(PropsOf(m), c.want) << c.name;
  }
}

// Every option field, StartHandleTime and one attached value are set, then the test checks which
// of them the copy carries and that edits stay on their own side.
TEST(HandlerContexts, CopyIsIndependent) {
  auto downstream = std::make_shared<const kit::handler::config::DownstreamMap>(
      kit::handler::config::DownstreamMap{{"svc", {}}});
  auto hc = BuildHandlerContexts(
      ORG("o"), AZ("a"), SU("s"), CommonSu("cs"), NodeID("n"), ServiceID("sid"), InstanceID("i"),
      WKS("w"), ENV("e"), Lang("en-US"), ResponseTemplate("tmpl"),
      ResponseAutoParseKeyMapping({{"code", "errorCode"}}), DownstreamConfigs(downstream),
      MappingRuleOfSuAndEventID({{"ev", "su1"}}),
      Span(BuildSpanContexts(TraceID("t"), SpanID("s1"))),
      Transaction(BuildTransactionContexts(RootXID("r"))));
  hc->StartHandleTime = std::chrono::system_clock::now();
  // The attached value is a shared_ptr, so an equal pointer after Copy shows that the copied
  // std::any still points to the same int.
  auto shared_value = std::make_shared<int>(1);
  hc->AppendAttach("k", shared_value);

  auto cp = hc->Copy();
  EXPECT_EQ(cp->Org, "o");
  EXPECT_EQ(cp->Az, "a");
  EXPECT_EQ(cp->Su, "s");
  EXPECT_EQ(cp->CommonSu, "cs");
  EXPECT_EQ(cp->NodeID, "n");
  EXPECT_EQ(cp->ServiceID, "sid");
  EXPECT_EQ(cp->InstanceID, "i");
  EXPECT_EQ(cp->Wks, "w");
  EXPECT_EQ(cp->Env, "e");
  EXPECT_EQ(cp->Lang, "en-US");
  EXPECT_EQ(cp->ResponseTemplate, "tmpl");
  EXPECT_EQ(cp->ResponseAutoParseKeyMapping, (StringMap{{"code", "errorCode"}}));
  EXPECT_EQ(cp->SpanContexts, hc->SpanContexts);
  EXPECT_EQ(cp->TransactionContexts, hc->TransactionContexts);
  // Not carried over.
  EXPECT_EQ(cp->StartHandleTime, std::chrono::system_clock::time_point{});
  EXPECT_EQ(cp->DownstreamConfigs, nullptr);
  EXPECT_TRUE(cp->MappingRuleOfSuAndEventID.empty());

  // Attached values are held by the copy; the values themselves are shared.
  auto [v, ok] = cp->GetAttach("k");
  ASSERT_TRUE(ok);
  EXPECT_EQ(std::any_cast<std::shared_ptr<int>>(v), shared_value);

  // Changes on the copy stay on the copy.
  cp->AppendAttach("only-copy", 2);
  // Each edit touches a different part of the copy: the attach map, the span, the transaction and
  // the key mapping. The checks that follow show the source is unchanged in each.
  cp->SpanContexts->SpanID = "s2";
  cp->TransactionContexts->RootXID = "r2";
  cp->ResponseAutoParseKeyMapping["msg"] = "errorMsg";
  EXPECT_FALSE(hc->GetAttach("only-copy").second);
  EXPECT_EQ(hc->SpanContexts->SpanID, "s1");
  EXPECT_EQ(hc->TransactionContexts->RootXID, "r");
  EXPECT_EQ(hc->ResponseAutoParseKeyMapping.size(), 1u);
}

// JudgeParentSpanID falls back to TraceID only when SpanID is empty. A transaction part made by
// WithBranchXID alone still counts as root.
TEST(HandlerContexts, JudgeParentSpanIDAndIsRootTransaction) {
  EXPECT_EQ(BuildSpanContexts(TraceID("t")).JudgeParentSpanID(), "t");
  EXPECT_EQ(BuildSpanContexts(TraceID("t"), SpanID("s")).JudgeParentSpanID(), "s");

  EXPECT_TRUE(BuildHandlerContexts()->IsRootTransaction());
  EXPECT_TRUE(BuildHandlerContexts(WithBranchXID("b"))->IsRootTransaction());
  EXPECT_FALSE(BuildHandlerContexts(Transaction(BuildTransactionContexts(RootXID("r"))))
                   ->IsRootTransaction());
}

TEST(HandlerContexts, PartialOptionsCreateMissingParts) {
  // Each With* option creates its part when it is missing, so fields no option names, such as
  // TraceID, stay empty.
  auto hc = BuildHandlerContexts(WithSpanID("s"), WithParentSpanID("p"), WithBranchXID("b"));
  ASSERT_TRUE(hc->SpanContexts);
  EXPECT_EQ(hc->SpanContexts->SpanID, "s");
  EXPECT_EQ(hc->SpanContexts->ParentSpanID, "p");
  EXPECT_EQ(hc->SpanContexts->TraceID, "");
  ASSERT_TRUE(hc->TransactionContexts);
  EXPECT_EQ(hc->TransactionContexts->BranchXID, "b");

  // Options apply in order; a later Span replaces the whole part.
  hc->With(Span(BuildSpanContexts(TraceID("t"))), WithSpanID("s2"));
  EXPECT_EQ(hc->SpanContexts->TraceID, "t");
  EXPECT_EQ(hc->SpanContexts->SpanID, "s2");
  // Span("t") replaced the whole part, dropping ParentSpanID "p", and WithSpanID then edited the
  // new part.
  EXPECT_EQ(hc->SpanContexts->ParentSpanID, "");
}

// The either-lookup returns "b" until "a" exists, then prefers "a". Re-appending replaces a value,
// a clone survives later deletes, and deleting an absent key is harmless.
TEST(HandlerContexts, AttachOperations) {
  auto hc = BuildHandlerContexts();
  EXPECT_FALSE(hc->GetAttachSilence("missing").has_value());
  EXPECT_FALSE(hc->GetAttachEitherSilence("a", "b").has_value());

  hc->AppendAttach("b", std::string("vb"));
  EXPECT_EQ(std::any_cast<std::string>(hc->GetAttachEitherSilence("a", "b")), "vb");
  hc->AppendAttach("a", 1);
  EXPECT_EQ(std::any_cast<int>(hc->GetAttachEitherSilence("a", "b")), 1);
  hc->AppendAttach("a", 2);  // replaces
  EXPECT_EQ(std::any_cast<int>(hc->GetAttachSilence("a")), 2);

  AttachMap clone = hc->CloneAttach();
  hc->DeleteAttach("a");
  hc->DeleteAttach("not-there");
  EXPECT_FALSE(hc->GetAttach("a").second);
  // The clone was taken before the deletes, so it still holds both "a" and "b".
  EXPECT_EQ(clone.size(), 2u);

  std::vector<std::string> keys;
  hc->RangeAttach([&](const std::string& k, const std::any&) { keys.push_back(k); });
  EXPECT_EQ(keys, std::vector<std::string>{"b"});
}

// Four threads each write their own key 200 times while copying, reading and walking the map.
// Because repeated appends replace, exactly four keys remain.
TEST(HandlerContexts, ConcurrentAttachAndCopy) {
  auto hc = BuildHandlerContexts();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([hc, t] {
      for (int i = 0; i < 200; ++i) {
        hc->AppendAttach("k" + std::to_string(t), i);
        (void)hc->Copy();
        (void)hc->GetAttachSilence("k0");
        hc->RangeAttach([](const std::string&, const std::any&) {});
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(hc->CloneAttach().size(), 4u);
}

TEST(HandlerContextsContext, BuildAndLookup) {
  // An empty Context holds no record. BuildContextFromParent then returns the very pointer that
  // the child context holds.
  EXPECT_EQ(HandlerContextsFromContext(Context()), nullptr);

  auto [ctx, hc] = BuildContextFromParent(Context(), ServiceID("svc"));
  ASSERT_NE(hc, nullptr);
  EXPECT_EQ(HandlerContextsFromContext(ctx), hc);
  EXPECT_EQ(hc->ServiceID, "svc");

  // A child holding a copy shadows the request's record without changing it.
  auto cp = hc->Copy();
  cp->With(WithSpanID("child-span"));
  // The child shadows ctx: the child finds cp, ctx still finds hc, and hc has no span because
  // WithSpanID ran only on the copy.
  Context child = BuildContextFromParentWithHandlerContexts(ctx, cp);
  EXPECT_EQ(HandlerContextsFromContext(child), cp);
  EXPECT_EQ(HandlerContextsFromContext(ctx), hc);
  EXPECT_FALSE(hc->SpanContexts);
}

// The first loop checks how "_TO3" text parses, falling back to 30000 for absent, unparsable or
// zero values. The rest checks deadlines from stored values, from WithTimeout and from the span,
// then clamping.
TEST(TimeBudgetTest, BudgetOfAMessageAndDeadlineOfARequest) {
  struct Case {
    const char* to3;  // null: absent
    std::int64_t want;
  };
  for (const Case& c : {Case{nullptr, 30000}, Case{"abc", 30000}, Case{"0", 30000},
                        Case{"1500", 1500}, Case{"-5", -5}}) {
    Message m;
    if (c.to3 != nullptr) m.SetAppProperty("_TO3", c.to3);
    EXPECT_EQ(TimeBudgetMilliseconds(m), c.want) << (c.to3 ? c.to3 : "absent");
  }

  using namespace std::chrono_literals;
  const auto now = Context::Clock::now();
  // The check allows 200 ms either way for the time spent between taking now and the calls under
  // test.
  auto near = [&](std::optional<Context::TimePoint> got, Context::Clock::duration want) {
    return got && *got - (now + want) < 200ms && (now + want) - *got < 200ms;
  };
  EXPECT_FALSE(RequestDeadline(Context()).has_value());
  // The executor's values: the start of the handling plus the budget.
  SystemTime st = std::chrono::time_point_cast<std::chrono::nanoseconds>(
      std::chrono::system_clock::now() - std::chrono::seconds(1));
  // st lies one second in the past, so a 5000 ms budget leaves about 4 s.
  Context ctx = Context().WithValue("st", st).WithValue("_TO3", std::int64_t{5000});
  EXPECT_TRUE(near(RequestDeadline(ctx), 4s));
  // The context's own deadline, when earlier, wins.
  EXPECT_TRUE(near(RequestDeadline(ctx.WithTimeout(1s)), 1s));
  // The legacy form: the span's budget from now.
  auto hc = std::make_shared<HandlerContexts>();
  // StartHandleTime stays at its zero value, so the 2000 ms span budget counts from now and ends
  // about 2 s ahead.
  hc->SpanContexts = SpanContexts{};
  hc->SpanContexts->TimeoutMilliseconds = 2000;
  Context legacy = Context().WithValues({HandlerContextsValue(hc)});
  EXPECT_TRUE(near(RequestDeadline(legacy), 2s));

  // A budget too large for the clocks counts as a hundred years; it never
  // wraps into the past. Either form, either sign.
  const auto century =
      std::chrono::duration_cast<Context::Clock::duration>(std::chrono::years(100));
  // 8e12 and 1e13 ms exceed the roughly 7.4e12 ms that would wrap; together with max and -max, all
  // of them clamp to a century either way.
  for (std::int64_t huge :
       {std::int64_t{8'000'000'000'000}, std::int64_t{10'000'000'000'000},
        std::numeric_limits<std::int64_t>::max(), -std::numeric_limits<std::int64_t>::max()}) {
    SCOPED_TRACE(huge);
    const auto want = huge > 0 ? century : -century;
    // st plus one second is about now, so the end is near now plus or minus a century.
    Context stored = Context().WithValue("st", st + 1s).WithValue("_TO3", huge);
    EXPECT_TRUE(near(StoredBudgetEnd(stored), want));
    EXPECT_TRUE(near(RequestDeadline(stored), want));
    // The legacy record's span is reused; with StartHandleTime still zero, the clamped budget
    // counts from now.
    hc->SpanContexts->TimeoutMilliseconds = huge;
    EXPECT_TRUE(near(RequestDeadline(legacy), want));
  }
}

}  // namespace
}  // namespace kit::contexts
