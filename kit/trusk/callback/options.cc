#include "kit/trusk/callback/options.h"

#include <utility>

namespace kit::trusk::callback {

Options NewHandlerOptions(std::span<const Option> options) {
  Options o;
  for (const Option& opt : options) {
    if (opt) opt(o);
  }
  return o;
}

Option AddExtConfig(std::string key, std::any value) {
  return [key = std::move(key), value = std::move(value)](Options& o) {
    o.ExtConfigs.insert_or_assign(key, value);
  };
}

Option WithCallbackHost(std::string host) {
  return [host = std::move(host)](Options& o) { o.CallbackHost = host; };
}

}  // namespace kit::trusk::callback
