// The cache access layer of element addressing: one interface (Operator)
// over a single-node or a cluster Redis client, the repository that forwards
// to one operator, and the process-wide operator of element addressing.
//
// A missing key or field is an error ("redis: nil"); HGetAll of a missing
// key is an empty map. Every command ends by the context's deadline.
//
// Threads: operators are safe to use from any number of threads.
// AddressingCacheOperator is set once at start-up (the "addressing" hook)
// and read by every outgoing call afterwards.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "kit/common/result.h"
#include "kit/contexts/context.h"
#include "kit/redis/redis.h"

namespace kit::cache {

// The error text of a missing key or field.
inline constexpr std::string_view kNilText = "redis: nil";

class Operator {
 public:
  virtual ~Operator() = default;
  virtual Result<std::string> Get(const Context& ctx, std::string_view key) = 0;
  virtual Result<std::string> HGet(const Context& ctx, std::string_view key,
                                   std::string_view field) = 0;
  virtual Result<std::map<std::string, std::string>> HGetAll(const Context& ctx,
                                                             std::string_view key) = 0;
  // No expiry when `expiration` is zero.
  virtual Result<void> Set(const Context& ctx, std::string_view key, std::string_view value,
                           std::chrono::milliseconds expiration) = 0;
};

using OperatorPtr = std::shared_ptr<Operator>;

// An operator over any Redis client; one command per operation.
OperatorPtr NewRedisOperator(redis::ClientPtr client);
// The single-node operator (SingletonClient) and the cluster operator
// (ClusterClient).
OperatorPtr NewSingletonOperator(std::string address, redis::Settings settings);
OperatorPtr NewClusterOperator(std::vector<std::string> seeds, redis::Settings settings);

// Forwards every operation to `cacheOperator` unchanged.
class CacheRepository final : public Operator {
 public:
  explicit CacheRepository(OperatorPtr op) : cacheOperator(std::move(op)) {}
  Result<std::string> Get(const Context& ctx, std::string_view key) override {
    return cacheOperator->Get(ctx, key);
  }
  Result<std::string> HGet(const Context& ctx, std::string_view key,
                           std::string_view field) override {
    return cacheOperator->HGet(ctx, key, field);
  }
  Result<std::map<std::string, std::string>> HGetAll(const Context& ctx,
                                                     std::string_view key) override {
    return cacheOperator->HGetAll(ctx, key);
  }
  Result<void> Set(const Context& ctx, std::string_view key, std::string_view value,
                   std::chrono::milliseconds expiration) override {
    return cacheOperator->Set(ctx, key, value, expiration);
  }

 private:
  OperatorPtr cacheOperator;
};

// The process-wide operator of element addressing; null until set.
OperatorPtr AddressingCacheOperator();
void SetAddressingCacheOperator(OperatorPtr op);

}  // namespace kit::cache
