/*
 * Adapts a Redis client to the cache Operator interface and holds the process-wide addressing
 * operator. Each RedisOperator call sends one command with the context's deadline. Transport
 * failures and Redis error replies become failures, and Text turns a single reply into a string.
 * The factory functions wrap a single-node or a cluster client in the same RedisOperator. The
 * addressing operator is an atomic shared_ptr, stored with release and loaded with acquire, so a
 * reader on any thread sees one whole operator or another. It is null until
 * SetAddressingCacheOperator is called.
 */
#include "kit/cache/cache.h"

#include <atomic>
#include <string>
#include <utility>

namespace kit::cache {
namespace {

class RedisOperator final : public Operator {
 public:
  explicit RedisOperator(redis::ClientPtr client) : client_(std::move(client)) {}

  Result<std::string> Get(const Context& ctx, std::string_view key) override {
    return Text(client_->Do({"GET", key}, ctx.Deadline()));
  }
  Result<std::string> HGet(const Context& ctx, std::string_view key,
                           std::string_view field) override {
    return Text(client_->Do({"HGET", key, field}, ctx.Deadline()));
  }
  Result<std::map<std::string, std::string>> HGetAll(const Context& ctx,
                                                     std::string_view key) override {
    auto r = client_->Do({"HGETALL", key}, ctx.Deadline());
    if (!r) return Fail(std::move(r).error());
    if (r->IsError()) return Fail(Error(r->str));
    std::map<std::string, std::string> out;
    // HGETALL replies alternate field and value; an odd trailing element is dropped. Example:
    // ["a","1","b"] gives {a: "1"}.
    for (size_t i = 0; i + 1 < r->elements.size(); i += 2) {
      out[r->elements[i].str] = r->elements[i + 1].str;
    }
    return out;
  }
  Result<void> Set(const Context& ctx, std::string_view key, std::string_view value,
                   std::chrono::milliseconds expiration) override {
    Result<redis::Reply> r;
    // A positive expiration adds PX in milliseconds; zero or a negative value sets the key with no
    // expiry.
    if (expiration.count() > 0) {
      const std::string ms = std::to_string(expiration.count());
      r = client_->Do({"SET", key, value, "PX", ms}, ctx.Deadline());
    } else {
      r = client_->Do({"SET", key, value}, ctx.Deadline());
    }
    if (!r) return Fail(std::move(r).error());
    if (r->IsError()) return Fail(Error(r->str));
    return {};
  }

 private:
  static Result<std::string> Text(Result<redis::Reply> r) {
    if (!r) return Fail(std::move(r).error());
    if (r->IsError()) return Fail(Error(r->str));
    // A nil reply, for a missing key or field, becomes a failure with kNilText, so callers see
    // absence as an error.
    if (r->IsNil()) return Fail(Error(std::string(kNilText)));
    // Integer replies are returned as their decimal text.
    if (r->type == redis::Reply::Type::kInteger) return std::to_string(r->integer);
    return std::move(r->str);
  }

  redis::ClientPtr client_;
};

std::atomic<std::shared_ptr<Operator>>& Addressing() {
  // Allocated and never freed, so the holder stays usable during static destruction.
  static auto* op = new std::atomic<std::shared_ptr<Operator>>();
  return *op;
}

}  // namespace

OperatorPtr NewRedisOperator(redis::ClientPtr client) {
  return std::make_shared<RedisOperator>(std::move(client));
}

OperatorPtr NewSingletonOperator(std::string address, redis::Settings settings) {
  return NewRedisOperator(redis::NewNodeClient(std::move(address), std::move(settings)));
}

OperatorPtr NewClusterOperator(std::vector<std::string> seeds, redis::Settings settings) {
  return NewRedisOperator(redis::NewClusterClient(std::move(seeds), std::move(settings)));
}

OperatorPtr AddressingCacheOperator() { return Addressing().load(std::memory_order_acquire); }

void SetAddressingCacheOperator(OperatorPtr op) {
  Addressing().store(std::move(op), std::memory_order_release);
}

}  // namespace kit::cache
