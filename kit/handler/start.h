// The framework start: how a service program hands its routes and its start
// options to the framework and begins to serve.
//
//   kit::Result<void> Routes(kit::handler::HandlerRouter& r) {
//     r.Router("CreateQueues", kit::handler::Instance<QueueHandler>(),
//              kit::handler::router::Method("CreateQueues"));
//     return {};
//   }
//   auto started = kit::handler::StartWithCustomOptions(
//       Routes, {kit::handler::WithCallbackOptions({...}),
//                kit::handler::WithCallbackHandleWrapper(gate),
//                kit::handler::WithCustomOption(kit::handler::kLegacyModeKey, true)});
//
// The start sets the process-wide legacy flag, creates the one EventCallback,
// builds the HandlerRouter with its defaults, lets the route function
// register the routes and hands the executor to the sidecar link, which
// calls Init, starts the callback server and runs the start-up hooks. From
// then on requests are served until the process ends.
//
// Threads: run once, on the starting thread, before any request can arrive.
#pragma once

#include <any>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kit/common/result.h"
#include "kit/handler/executor.h"
#include "kit/handler/router/router.h"
#include "kit/trusk/callback/options.h"
#include "kit/validation/validation.h"

namespace kit::handler {

// The framework's version text, and the one shown in legacy mode.
inline constexpr std::string_view kKitVersion = "0.1.12";
inline constexpr std::string_view kLegacyKitVersion = "0.0.39";

// Start-option keys besides the executor's (executor.h, namespace ext).
// bool: the older behaviours of the Parts that read kit::LegacyMode().
inline constexpr std::string_view kLegacyModeKey = "legacyMode";
// std::vector<trusk::callback::Option>: the base of the callback options;
// not stored in ExtConfigs.
inline constexpr std::string_view kCustomTruskClientOptionsKey = "customTruskClientOptions";

// Registers the service's routes; an error (or a RegistrationError thrown by
// the router) aborts the start.
using RouteFunc = std::function<Result<void>(HandlerRouter& router)>;

struct CustomOptions {
  std::map<std::string, std::any, std::less<>> CustomOptionConfigs;
};
using CustomOption = std::function<void(CustomOptions&)>;

// What "defaultEnableValidation" holds: validation on for every route
// registered afterwards, with these settings.
struct DefaultCustomValidationOptions {
  bool CombineErrors = false;
  std::vector<CustomValidationRegisterFunc> DefaultCustomValidationRegisterFunctions;
};
using DefaultCustomValidationOption = std::function<void(DefaultCustomValidationOptions&)>;

// ---- Custom start options ------------------------------------------------------

// Stores the list under "customTruskClientOptions".
CustomOption WithCallbackOptions(std::vector<trusk::callback::Option> options);
// Stores the gate under "customCallbackHandleWrapper".
CustomOption WithCallbackHandleWrapper(CallbackHandleWrapperPtr wrapper);
// Stores the list under "customDefaultInterceptors": the routes' default
// server interceptors.
CustomOption WithDefaultInterceptors(router::InterceptorList interceptors);
// Stores under "defaultEnableValidation" a record whose CombineErrors is
// `combine_errors`, with `options` applied in order.
CustomOption WithDefaultEnableValidation(bool combine_errors,
                                         std::vector<DefaultCustomValidationOption> options = {});
// Stores any value under any key ("legacyMode", "customResponseTemplate",
// "defaultUserLang", ...); the executor documents the type of its keys.
CustomOption WithCustomOption(std::string key, std::any value);

// ---- Start ------------------------------------------------------------------------

// The entry point of both operator programs. "legacyMode" is applied before
// anything else; every key but "customTruskClientOptions" becomes an
// ExtConfigs entry placed after that base list.
Result<void> StartWithCustomOptions(const RouteFunc& route_function,
                                    std::span<const CustomOption> options);
inline Result<void> StartWithCustomOptions(const RouteFunc& route_function,
                                           std::initializer_list<CustomOption> options) {
  return StartWithCustomOptions(route_function,
                                std::span<const CustomOption>(options.begin(), options.size()));
}

// The start with callback options. A route function's error returns at once
// and nothing is registered with the sidecar link.
Result<void> Start(const RouteFunc& route_function,
                   std::span<const trusk::callback::Option> options);

}  // namespace kit::handler
