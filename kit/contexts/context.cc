#include "kit/contexts/context.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace kit {

// One cancellation signal. Children register here so that a cancel reaches
// them synchronously; a waiter needs to watch only the nearest signal.
struct Context::CancelState {
  std::atomic<bool> done{false};
  std::mutex mu;
  std::condition_variable cv;
  TimePoint canceled_at{};  // written under mu before `done` is set
  std::vector<std::weak_ptr<CancelState>> children;
  std::size_t prune_at = 8;

  void Cancel(TimePoint at) {
    std::vector<std::weak_ptr<CancelState>> kids;
    {
      std::lock_guard lock(mu);
      if (done.load(std::memory_order_relaxed)) return;
      canceled_at = at;
      done.store(true, std::memory_order_release);
      kids.swap(children);
    }
    cv.notify_all();
    for (auto& w : kids) {
      if (auto k = w.lock()) k->Cancel(at);
    }
  }

  // Links `child` under this signal, or cancels it at once when this one is
  // already raised.
  void Adopt(const std::shared_ptr<CancelState>& child) {
    TimePoint at;
    {
      std::lock_guard lock(mu);
      if (!done.load(std::memory_order_relaxed)) {
        // Children dropped without being cancelled leave expired entries;
        // sweep them whenever the list has doubled.
        if (children.size() >= prune_at) {
          std::erase_if(children, [](const auto& w) { return w.expired(); });
          prune_at = std::max<std::size_t>(8, children.size() * 2);
        }
        children.push_back(child);
        return;
      }
      at = canceled_at;
    }
    child->Cancel(at);
  }
};

struct Context::Node {
  std::shared_ptr<const Node> parent;
  ValueList values;                     // the layer's own values, in the order given
  std::optional<TimePoint> deadline;    // the earliest along the chain
  std::shared_ptr<CancelState> cancel;  // the nearest signal along the chain
};

namespace {

std::shared_ptr<Context::Node> Derive(const std::shared_ptr<const Context::Node>& parent) {
  auto n = std::make_shared<Context::Node>();
  if (parent) {
    n->deadline = parent->deadline;
    n->cancel = parent->cancel;
  }
  n->parent = parent;
  return n;
}

}  // namespace

const Error& ContextCanceledError() {
  static const Error e("context canceled");
  return e;
}

const Error& ContextDeadlineExceededError() {
  static const Error e("context deadline exceeded");
  return e;
}

Context Context::WithAny(std::string key, std::any value) const {
  auto n = Derive(node_);
  n->values.emplace_back(std::move(key), std::move(value));
  return Context(std::move(n));
}

Context Context::WithValues(ValueList values) const {
  auto n = Derive(node_);
  n->values = std::move(values);
  return Context(std::move(n));
}

Context Context::WithDeadline(TimePoint deadline) const {
  auto n = Derive(node_);
  if (!n->deadline || deadline < *n->deadline) n->deadline = deadline;
  return Context(std::move(n));
}

Context Context::WithTimeout(Clock::duration timeout) const {
  TimePoint now = Clock::now();
  if (timeout > TimePoint::max() - now) return WithDeadline(TimePoint::max());
  return WithDeadline(now + timeout);
}

std::pair<Context, Context::CancelFunc> Context::WithCancel() const {
  auto n = Derive(node_);
  auto state = std::make_shared<CancelState>();
  if (n->cancel) n->cancel->Adopt(state);
  n->cancel = state;
  CancelFunc cancel = [state] { state->Cancel(Clock::now()); };
  return {Context(std::move(n)), std::move(cancel)};
}

const std::any* Context::Find(std::string_view key) const {
  for (const Node* n = node_.get(); n != nullptr; n = n->parent.get()) {
    for (auto it = n->values.rbegin(); it != n->values.rend(); ++it) {
      if (it->first == key) return &it->second;
    }
  }
  return nullptr;
}

std::optional<Context::TimePoint> Context::Deadline() const {
  if (!node_) return std::nullopt;
  return node_->deadline;
}

bool Context::Done() const {
  if (!node_) return false;
  if (node_->cancel && node_->cancel->done.load(std::memory_order_acquire)) return true;
  return node_->deadline && Clock::now() >= *node_->deadline;
}

std::optional<Error> Context::Err() const {
  if (!node_) return std::nullopt;
  const auto& deadline = node_->deadline;
  if (node_->cancel && node_->cancel->done.load(std::memory_order_acquire)) {
    // A deadline that had passed before the cancel wins, as it was done first.
    if (deadline && *deadline <= node_->cancel->canceled_at) {
      return ContextDeadlineExceededError();
    }
    return ContextCanceledError();
  }
  if (deadline && Clock::now() >= *deadline) return ContextDeadlineExceededError();
  return std::nullopt;
}

bool Context::WaitUntil(TimePoint until) const {
  TimePoint limit = until;
  CancelState* c = nullptr;
  if (node_) {
    if (node_->deadline && *node_->deadline < limit) limit = *node_->deadline;
    c = node_->cancel.get();
  }
  if (c != nullptr) {
    std::unique_lock lock(c->mu);
    auto raised = [c] { return c->done.load(std::memory_order_relaxed); };
    if (limit == TimePoint::max()) {
      c->cv.wait(lock, raised);
    } else {
      c->cv.wait_until(lock, limit, raised);
    }
  } else if (limit == TimePoint::max()) {
    // Nothing can ever end this wait.
    std::mutex mu;
    std::condition_variable cv;
    std::unique_lock lock(mu);
    cv.wait(lock, [] { return false; });
  } else {
    std::this_thread::sleep_until(limit);
  }
  return Done();
}

bool Context::WaitFor(Clock::duration timeout) const {
  TimePoint now = Clock::now();
  if (timeout > TimePoint::max() - now) return WaitUntil(TimePoint::max());
  return WaitUntil(now + timeout);
}

bool Context::Wait() const { return WaitUntil(TimePoint::max()); }

}  // namespace kit
