// Settings of the sidecar link: where the sidecar listens, where the callback
// server listens, the client-side status machine switches, and the free
// extra settings (ExtConfigs) that the executor reads at start.
//
// Options is a plain value; an Option changes one in place. Options are
// built and applied on the starting thread before the link starts and are
// only read afterwards.
#pragma once

#include <any>
#include <concepts>
#include <cstdint>
#include <functional>
#include <map>
#include <span>
#include <string>
#include <string_view>

namespace kit::trusk::callback {

inline constexpr std::string_view kDefaultServerAddress = "http://127.0.0.1:18080";

// Text key to a value of any type; the executor documents the type it expects
// under each key.
using ExtConfigMap = std::map<std::string, std::any, std::less<>>;

struct Options {
  std::int64_t Port = 6060;  // local HTTP entry
  std::string CommType = "mesh";
  std::string ServerAddress = std::string(kDefaultServerAddress);  // sidecar base URL
  std::int64_t CallbackPort = 18082;
  bool EnableClientSideStatusFSM = false;
  std::int64_t ClientSideStatusIntervalMilliseconds = 1000;
  std::string ServerHealthCheckAddress = std::string(kDefaultServerAddress);
  ExtConfigMap ExtConfigs;
  // Interface the callback server listens on; loopback unless widened.
  std::string CallbackHost = "127.0.0.1";
};

using Option = std::function<void(Options&)>;

// The defaults, then each option in the order given.
Options NewHandlerOptions(std::span<const Option> options);
template <std::convertible_to<Option>... Opts>
Options NewHandlerOptions(Opts&&... options) {
  const Option list[] = {Option(std::forward<Opts>(options))..., Option()};
  return NewHandlerOptions(std::span<const Option>(list, sizeof...(Opts)));
}

// Stores `value` under `key` in ExtConfigs, replacing an entry of that key.
Option AddExtConfig(std::string key, std::any value);

// Sets the interface the callback server listens on ("0.0.0.0" for all).
Option WithCallbackHost(std::string host);

}  // namespace kit::trusk::callback
