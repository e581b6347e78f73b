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
//                kit::handler::WithLegacyMode(true)});
//
// The start sets the process-wide legacy flag, creates the one EventCallback,
// builds the HandlerRouter with its defaults, lets the route function
// register the routes, registers the configuration-change hooks "Log" and
// "ErrorCodeMapping" and hands the executor to the sidecar link, which calls
// Init, starts the callback server and runs the start-up hooks. Last, when
// the process-wide service configuration enables APM, the APM record file is
// opened. From then on requests are served until the process ends.
//
// Threads: run once, on the starting thread, before any request can arrive.
#pragma once

#include <functional>
#include <optional>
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

// Registers the service's routes; an error (or a RegistrationError thrown by
// the router) aborts the start.
using RouteFunc = std::function<Result<void>(HandlerRouter& router)>;

// What "defaultEnableValidation" holds: validation on for every route
// registered afterwards, with these settings.
struct DefaultCustomValidationOptions {
  bool CombineErrors = false;
  std::vector<CustomValidationRegisterFunc> DefaultCustomValidationRegisterFunctions;
};
using DefaultCustomValidationOption = std::function<void(DefaultCustomValidationOptions&)>;

// The start options. Unset fields leave the framework's defaults; each set
// one becomes the executor's ExtConfigs entry named beside it (executor.h,
// namespace ext), placed after the callback options.
struct CustomOptions {
  // The framework's older behaviours (kit::LegacyMode()), set before anything
  // else.
  bool LegacyMode = false;
  // The base of the callback options.
  std::vector<trusk::callback::Option> CallbackOptions;
  CallbackHandleWrapperPtr CallbackHandleWrapper;                        // customCallbackHandleWrapper
  std::optional<router::InterceptorList> DefaultInterceptors;            // customDefaultInterceptors
  std::optional<DefaultCustomValidationOptions> DefaultEnableValidation;  // defaultEnableValidation
  std::optional<std::string> CustomResponseTemplate;                     // customResponseTemplate
  std::optional<StringMap> ResponseAutoParseKeyMapping;                  // responseAutoParseKeyMapping
  std::optional<std::string> DefaultUserLang;                            // defaultUserLang
  std::optional<std::string> CustomUserLangKey;                          // customUserLangKey
  std::optional<bool> EnableExecutorLogging;                             // enableExecutorLogging
};
using CustomOption = std::function<void(CustomOptions&)>;

// ---- Custom start options ------------------------------------------------------

// Sets the base list of the callback options.
CustomOption WithCallbackOptions(std::vector<trusk::callback::Option> options);
// Sets the gate.
CustomOption WithCallbackHandleWrapper(CallbackHandleWrapperPtr wrapper);
// Sets the routes' default server interceptors.
CustomOption WithDefaultInterceptors(router::InterceptorList interceptors);
// Turns validation on for every route, with CombineErrors `combine_errors`
// and `options` applied in order.
CustomOption WithDefaultEnableValidation(bool combine_errors,
                                         std::vector<DefaultCustomValidationOption> options = {});
// Switches the legacy mode on or off.
CustomOption WithLegacyMode(bool on);
// Sets the error-reply template over the service section's.
CustomOption WithCustomResponseTemplate(std::string tmpl);
// Sets the reply's key mapping over the service section's.
CustomOption WithResponseAutoParseKeyMapping(StringMap mapping);
// Sets the language of requests that name none, and the property naming it.
CustomOption WithDefaultUserLang(std::string lang);
CustomOption WithCustomUserLangKey(std::string key);
// Sets whether the executor logs each request (ignored in legacy mode).
CustomOption WithEnableExecutorLogging(bool on);

// ---- Start ------------------------------------------------------------------------

// The entry point of both operator programs: the options applied in order
// to a CustomOptions, then Start with its callback options.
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
