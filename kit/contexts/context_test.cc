#include "kit/contexts/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace kit {
namespace {

using namespace std::chrono_literals;

TEST(ContextTest, ValuesLayerAndShadow) {
  Context root;
  EXPECT_EQ(root.Find("a"), nullptr);

  Context c1 = root.WithValue("a", std::string("one")).WithValue("b", 2);
  Context c2 = c1.WithValue("a", "two");  // literal stored as std::string
  Context c3 = c2.WithValue("b", std::string("text"));

  ASSERT_NE(c1.Value<std::string>("a"), nullptr);
  EXPECT_EQ(*c1.Value<std::string>("a"), "one");
  EXPECT_EQ(*c2.Value<std::string>("a"), "two");
  EXPECT_EQ(*c2.Value<int>("b"), 2);
  // The nearest layer decides: a text shadows the parent's int.
  EXPECT_EQ(c3.Value<int>("b"), nullptr);
  EXPECT_EQ(*c3.Value<std::string>("b"), "text");
  // Wrong type and missing key give null; deriving leaves the parent alone.
  EXPECT_EQ(c1.Value<long>("b"), nullptr);
  EXPECT_EQ(c3.Value<std::string>("zzz"), nullptr);
  EXPECT_EQ(*c1.Value<std::string>("a"), "one");
  EXPECT_EQ(root.Find("a"), nullptr);
}

TEST(ContextTest, OneLayerOfValues) {
  auto [parent, cancel] = Context().WithValue("a", std::string("parent")).WithCancel();
  Context c = parent.WithValues({{"a", std::string("one")}, {"n", 1}, {"a", std::string("two")}});
  // Within the layer the later entry wins; the layer shadows its parent.
  EXPECT_EQ(*c.Value<std::string>("a"), "two");
  EXPECT_EQ(*c.Value<int>("n"), 1);
  EXPECT_EQ(*parent.Value<std::string>("a"), "parent");
  EXPECT_EQ(*c.WithValue("n", 2).Value<int>("n"), 2);
  EXPECT_EQ(Context().WithValues({}).Find("a"), nullptr);
  // The layer keeps its parent's cancellation.
  cancel();
  EXPECT_TRUE(c.Done());
}

TEST(ContextTest, DeadlineIsEarliestAlongChain) {
  auto now = Context::Clock::now();
  Context bg;
  EXPECT_FALSE(bg.Deadline());
  EXPECT_FALSE(bg.Done());
  EXPECT_FALSE(bg.Err());

  Context near = bg.WithDeadline(now + 1h);
  Context later = near.WithValue("k", 1).WithDeadline(now + 2h);
  Context sooner = near.WithDeadline(now + 30min);
  EXPECT_EQ(*later.Deadline(), now + 1h);
  EXPECT_EQ(*sooner.Deadline(), now + 30min);
  EXPECT_EQ(*near.Deadline(), now + 1h);
  EXPECT_FALSE(later.Done());

  // A passed deadline makes the context and its children done.
  Context expired = near.WithTimeout(-1ms);
  auto [child, cancel] = expired.WithCancel();
  for (const Context& c : {expired, child, child.WithValue("x", 1)}) {
    EXPECT_TRUE(c.Done());
    ASSERT_TRUE(c.Err());
    EXPECT_EQ(c.Err()->Text(), "context deadline exceeded");
  }
  // Cancelling after the deadline passed keeps the deadline error.
  cancel();
  EXPECT_EQ(child.Err()->Text(), "context deadline exceeded");
  EXPECT_TRUE(child.WaitFor(1h));  // returns at once
}

TEST(ContextTest, CancelReachesEveryDescendantOnly) {
  auto [parent, cancel_parent] = Context().WithValue("k", 1).WithCancel();
  Context mid = parent.WithValue("m", 2).WithTimeout(1h);
  auto [child, cancel_child] = mid.WithCancel();
  auto [grandchild, cancel_grandchild] = child.WithValue("g", 3).WithCancel();

  cancel_child();
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(grandchild.Done());
  EXPECT_FALSE(parent.Done());
  EXPECT_FALSE(mid.Done());
  EXPECT_EQ(grandchild.Err()->Text(), "context canceled");

  cancel_parent();
  cancel_parent();  // idempotent
  EXPECT_TRUE(mid.Done());
  EXPECT_EQ(mid.Err()->Text(), "context canceled");
  EXPECT_EQ(*mid.Value<int>("k"), 1);

  // A context derived from an already cancelled one is born cancelled.
  auto [late, cancel_late] = mid.WithCancel();
  EXPECT_TRUE(late.Done());
  EXPECT_EQ(late.Err()->Text(), "context canceled");
  cancel_late();
  cancel_grandchild();
}

TEST(ContextTest, WaitWakesOnCancelOfAncestor) {
  auto [root, cancel] = Context().WithCancel();
  Context leaf = root.WithValue("a", 1).WithTimeout(1h).WithCancel().first;

  constexpr int kWaiters = 4;
  std::atomic<int> woke{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < kWaiters; ++i) {
    waiters.emplace_back([&, i] {
      bool done = (i % 2 == 0) ? leaf.Wait() : leaf.WaitFor(1h);
      if (done) woke.fetch_add(1);
    });
  }
  EXPECT_FALSE(leaf.WaitFor(5ms));  // times out while nobody cancels
  cancel();                         // a waiter still blocked would hang the test
  for (auto& t : waiters) t.join();
  EXPECT_EQ(woke.load(), kWaiters);
}

TEST(ContextTest, WaitEndsAtDeadline) {
  Context c = Context().WithTimeout(10ms);
  EXPECT_TRUE(c.Wait());
  EXPECT_TRUE(c.Done());
  EXPECT_FALSE(Context().WithValue("k", 1).WaitFor(1ms));
}

TEST(ContextTest, ConcurrentCancelAndDerive) {
  auto [root, cancel] = Context().WithCancel();
  std::vector<std::thread> threads;
  std::atomic<int> done{0};
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, root = root] {
      for (int j = 0; j < 200; ++j) {
        auto [c, f] = root.WithValue("j", j).WithCancel();
        if (j % 3 == 0) f();
      }
      if (root.WithCancel().first.WaitFor(1h)) done.fetch_add(1);
    });
  }
  cancel();
  for (auto& t : threads) t.join();
  EXPECT_EQ(done.load(), 8);
}

}  // namespace
}  // namespace kit
