// The cluster client: slot map, redirections, a pool per node.

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "kit/redis/internal.h"
#include "kit/redis/redis.h"

namespace kit::redis {
namespace {

using detail::NodePool;
using detail::RedirectTarget;

// A reload of the slot map asked for by a redirection waits at least this
// long after the last one: during a slot migration every call may see MOVED.
constexpr auto kMinReloadInterval = std::chrono::milliseconds(100);
constexpr std::uint16_t kNoNode = 0xffff;

struct SlotMap {
  // Per slot, the index of its node list in `nodes` (kNoNode: not served).
  std::array<std::uint16_t, kSlotCount> owner;
  // Per slot range served: the master's address, then its replicas'.
  std::vector<std::vector<std::string>> nodes;

  SlotMap() { owner.fill(kNoNode); }
};

bool SameWord(std::string_view a, std::string_view upper) {
  return a.size() == upper.size() && std::equal(a.begin(), a.end(), upper.begin(),
                                                [](char x, char y) { return (x & ~0x20) == y; });
}

bool IsReadCommand(std::string_view cmd) {
  static constexpr std::string_view kReads[] = {"GET",    "HGET",  "HGETALL", "HMGET", "EXISTS",
                                                "STRLEN", "HKEYS", "HVALS",   "HLEN",  "TTL",
                                                "MGET",   "TYPE",  "HEXISTS"};
  for (auto r : kReads) {
    if (SameWord(cmd, r)) return true;
  }
  return false;
}

// Commands that name no key; they go to any node.
bool IsKeyless(std::string_view cmd) {
  static constexpr std::string_view kKeyless[] = {"PING", "CLUSTER", "INFO",   "DBSIZE",
                                                  "ECHO", "TIME",    "SELECT", "READONLY"};
  for (auto k : kKeyless) {
    if (SameWord(cmd, k)) return true;
  }
  return false;
}

// "MOVED 3999 127.0.0.1:6381" / "ASK 3999 127.0.0.1:6381": the address.
bool ParseRedirect(std::string_view text, std::string_view word, std::string* address) {
  if (!text.starts_with(word) || text.size() <= word.size() || text[word.size()] != ' ') {
    return false;
  }
  auto rest = text.substr(word.size() + 1);
  auto sp = rest.find(' ');
  if (sp == std::string_view::npos) return false;
  *address = std::string(rest.substr(sp + 1));
  return !address->empty();
}

// The host part of "host:port" as written ("[::1]" keeps its brackets).
std::string HostOf(std::string_view address) {
  auto colon = address.rfind(':');
  return std::string(colon == std::string_view::npos ? address : address.substr(0, colon));
}

// A host as it goes into "host:port": an IPv6 address in brackets.
std::string AddressHost(std::string host) {
  if (host.find(':') != std::string::npos && !host.starts_with('[')) host = "[" + host + "]";
  return host;
}

// A node entry of CLUSTER SLOTS: [host, port, id, ...]. A host that is
// empty, nil (an endpoint unknown to the cluster) or "?" (an unknown host
// name) means the node that answered, on the port given.
bool NodeAddress(const Reply& r, std::string_view asked, std::string* out) {
  if (r.type != Reply::Type::kArray || r.elements.size() < 2) return false;
  const Reply& host = r.elements[0];
  const Reply& port = r.elements[1];
  if ((host.type != Reply::Type::kString && !host.IsNil()) ||
      port.type != Reply::Type::kInteger) {
    return false;
  }
  const bool unknown = host.IsNil() || host.str.empty() || host.str == "?";
  *out = (unknown ? HostOf(asked) : AddressHost(host.str)) + ":" + std::to_string(port.integer);
  return true;
}

Result<std::shared_ptr<const SlotMap>> ParseSlots(const Reply& r, std::string_view asked) {
  if (r.type != Reply::Type::kArray) {
    return Fail(Error("redis " + std::string(asked) + ": CLUSTER SLOTS: " +
                      (r.IsError() ? r.str : std::string("unexpected reply"))));
  }
  auto map = std::make_shared<SlotMap>();
  for (const Reply& range : r.elements) {
    if (range.type != Reply::Type::kArray || range.elements.size() < 3 ||
        range.elements[0].type != Reply::Type::kInteger ||
        range.elements[1].type != Reply::Type::kInteger) {
      return Fail(Error("redis " + std::string(asked) + ": CLUSTER SLOTS: malformed reply"));
    }
    long long from = range.elements[0].integer, to = range.elements[1].integer;
    if (from < 0 || to >= kSlotCount || from > to) {
      return Fail(Error("redis " + std::string(asked) + ": CLUSTER SLOTS: bad slot range"));
    }
    std::vector<std::string> nodes;
    for (size_t i = 2; i < range.elements.size(); ++i) {
      std::string a;
      if (NodeAddress(range.elements[i], asked, &a)) nodes.push_back(std::move(a));
    }
    if (nodes.empty()) continue;
    auto it = std::find(map->nodes.begin(), map->nodes.end(), nodes);
    std::uint16_t idx = static_cast<std::uint16_t>(it - map->nodes.begin());
    if (it == map->nodes.end()) map->nodes.push_back(std::move(nodes));
    for (long long s = from; s <= to; ++s) map->owner[static_cast<size_t>(s)] = idx;
  }
  return std::shared_ptr<const SlotMap>(std::move(map));
}

class ClusterClient final : public Client {
 public:
  ClusterClient(std::vector<std::string> seeds, const Settings& settings)
      : seeds_(std::move(seeds)), settings_(settings) {}

  Result<Reply> Do(std::span<const std::string_view> argv, Deadline deadline) override;

 private:
  std::shared_ptr<NodePool> Pool(const std::string& address);
  std::shared_ptr<const SlotMap> CurrentMap() const {
    std::shared_lock lock(mu_);
    return map_;
  }
  // The map, loaded when there is none yet.
  Result<std::shared_ptr<const SlotMap>> Map(Deadline deadline);
  // Reads the map again from the known nodes, then the seeds. With `wait`
  // it waits for a reload already running, else it leaves that one to do
  // the work; a reload within kMinReloadInterval of the last is skipped
  // unless the map is missing.
  Result<void> Reload(Deadline deadline, bool wait);
  // Any node: the first master of the map, else the first seed.
  std::string AnyNode();

  const std::vector<std::string> seeds_;
  const Settings settings_;

  mutable std::shared_mutex mu_;  // map_ and pools_
  std::shared_ptr<const SlotMap> map_;
  std::unordered_map<std::string, std::shared_ptr<NodePool>> pools_;

  std::mutex reload_mu_;  // one reload at a time
  Clock::time_point last_reload_{};
};

std::shared_ptr<NodePool> ClusterClient::Pool(const std::string& address) {
  {
    std::shared_lock lock(mu_);
    if (auto it = pools_.find(address); it != pools_.end()) return it->second;
  }
  std::unique_lock lock(mu_);
  auto& p = pools_[address];
  if (!p) p = std::make_shared<NodePool>(address, settings_, settings_.read_only);
  return p;
}

Result<void> ClusterClient::Reload(Deadline deadline, bool wait) {
  std::unique_lock lock(reload_mu_, std::defer_lock);
  if (wait) {
    lock.lock();
  } else if (!lock.try_lock()) {
    return {};
  }
  auto current = CurrentMap();
  const auto now = Clock::now();
  if (current && now - last_reload_ < kMinReloadInterval) return {};

  std::vector<std::string> candidates;
  if (current) {
    for (const auto& n : current->nodes) candidates.push_back(n.front());
  }
  for (const auto& s : seeds_) {
    if (std::find(candidates.begin(), candidates.end(), s) == candidates.end()) {
      candidates.push_back(s);
    }
  }
  if (candidates.empty()) return Fail(Error("redis: no cluster address given"));

  // One node that does not answer must not use up the whole budget.
  Deadline each = Clock::now() + settings_.io_timeout;
  if (deadline && *deadline < *each) each = deadline;
  Error last("redis: no cluster node answered");
  for (const auto& addr : candidates) {
    if (deadline && Clock::now() >= *deadline) return Fail(detail::DeadlineError(addr));
    const std::string_view cmd[] = {"CLUSTER", "SLOTS"};
    auto r = Pool(addr)->Do(cmd, each);
    if (!r) {
      last = std::move(r).error();
      continue;
    }
    auto parsed = ParseSlots(*r, addr);
    if (!parsed) {
      last = std::move(parsed).error();
      continue;
    }
    {
      std::unique_lock m(mu_);
      map_ = std::move(*parsed);
    }
    last_reload_ = Clock::now();
    return {};
  }
  last_reload_ = Clock::now();
  return Fail(std::move(last));
}

Result<std::shared_ptr<const SlotMap>> ClusterClient::Map(Deadline deadline) {
  if (auto m = CurrentMap()) return m;
  KIT_TRY(Reload(deadline, true));
  if (auto m = CurrentMap()) return m;
  return Fail(Error("redis: no cluster slot map"));
}

std::string ClusterClient::AnyNode() {
  auto m = CurrentMap();
  if (m && !m->nodes.empty()) return m->nodes.front().front();
  return seeds_.empty() ? std::string() : seeds_.front();
}

Result<Reply> ClusterClient::Do(std::span<const std::string_view> argv, Deadline deadline) {
  if (argv.empty()) return Fail(Error("redis: empty command"));
  if (argv.size() < 2 || IsKeyless(argv[0])) {
    std::string node = AnyNode();
    if (node.empty()) return Fail(Error("redis: no cluster address given"));
    return Pool(node)->Do(argv, deadline);
  }
  const std::uint16_t slot = KeySlot(argv[1]);
  const bool to_replica = settings_.read_only && IsReadCommand(argv[0]);
  std::string target;  // set by a redirection
  bool asking = false;
  bool resent = false;  // after a node could not be reached
  int redirects = 0;
  for (;;) {
    if (target.empty()) {
      auto map = Map(deadline);
      if (!map) return Fail(std::move(map).error());
      std::uint16_t idx = (*map)->owner[slot];
      if (idx == kNoNode) {
        return Fail(Error("redis: no cluster node serves slot " + std::to_string(slot)));
      }
      const auto& nodes = (*map)->nodes[idx];
      target = to_replica && nodes.size() > 1 ? nodes[1] : nodes.front();
    }
    auto r = Pool(target)->Do(argv, deadline, asking);
    asking = false;
    if (!r) {
      // The node went away or the map is out of date: read the map again
      // and try once more, within the time budget.
      if (resent || (deadline && Clock::now() >= *deadline)) return r;
      resent = true;
      (void)Reload(deadline, false);
      target.clear();
      continue;
    }
    if (r->IsError()) {
      std::string to;
      const bool moved = ParseRedirect(r->str, "MOVED", &to);
      const bool ask = !moved && ParseRedirect(r->str, "ASK", &to);
      if (moved || ask) {
        if (++redirects > settings_.max_redirects) {
          return Fail(Error("redis: too many redirections, last: " + r->str));
        }
        if (moved) (void)Reload(deadline, false);
        target = RedirectTarget(to, target);
        asking = ask;
        continue;
      }
    }
    return r;
  }
}

}  // namespace

namespace detail {

std::string RedirectTarget(std::string_view named, std::string_view sender) {
  const auto colon = named.rfind(':');
  if (colon == std::string_view::npos) return std::string(named);
  const std::string_view host = named.substr(0, colon);
  const std::string_view port = named.substr(colon + 1);
  if (host.empty()) {
    // ":6381" alone: an endpoint unknown to the cluster.
    const bool digits = !port.empty() && std::all_of(port.begin(), port.end(),
                                                     [](char c) { return c >= '0' && c <= '9'; });
    return digits ? HostOf(sender) + std::string(named) : std::string(named);
  }
  // An IPv6 host comes unbracketed ("::1:7001").
  return AddressHost(std::string(host)) + ":" + std::string(port);
}

}  // namespace detail

ClientPtr NewClusterClient(std::vector<std::string> seeds, Settings settings) {
  return std::make_shared<ClusterClient>(std::move(seeds), settings);
}

}  // namespace kit::redis
