/*
 * Starts the service. A callback executor is built from the start options, their typed extension
 * entries are checked, and the caller registers routes on a router configured from those entries.
 * Reload hooks for logging and the error code mapping are then registered, followed by an
 * addressing init hook and the executor with the callback link; APM settings are applied last when
 * enabled. StartWithCustomOptions folds typed CustomOption values into callback options keyed by
 * ext constants, which Start reads back through the executor's ExtConfigs. Registration errors and
 * exceptions become a failed Result.
 */
#include "kit/handler/start.h"

#include <exception>
#include <stdexcept>
#include <utility>

#include "kit/client/mesh/mesh_client.h"
#include "kit/common/mode.h"
#include "kit/handler/config/service_configs.h"
#include "kit/handler/config_watcher.h"
#include "kit/log/log.h"
#include "kit/trusk/callback/hooks.h"
#include "kit/trusk/callback/link.h"

namespace kit::handler {

namespace {

using trusk::callback::ExtConfigMap;

// Sets the kit version reported to the callback layer and logs a version block. Legacy mode
// reports kLegacyKitVersion beside fixed component versions.
void Banner() {
  if (LegacyMode()) {
    trusk::callback::SetKitVersion(std::string(kLegacyKitVersion));
    log::Infosf("**********************version***************************");
    log::Infosf("*                           framework/log    => %s", "0.0.12");
    log::Infosf("*                           framework/common => %s", "0.0.22");
    log::Infosf("*                           plenk/common  => %s", "0.0.23");
    log::Infosf("*                           plenk/trusk     => %s", "0.0.23");
    log::Infosf("*                           plenk/kit     => %s", kLegacyKitVersion);
    log::Infosf("********************************************************");
    return;
  }
  trusk::callback::SetKitVersion(std::string(kKitVersion));
  log::Infosf("**********************version***************************");
  log::Infosf("*                           plenk/kit     => %s", kKitVersion);
  log::Infosf("********************************************************");
}

// A new logger configuration from the changed log section.
Result<void> RotateLogWhenConfigChanged(std::shared_ptr<const config::ServiceConfigs>,
                                        std::shared_ptr<const config::ServiceConfigs> next) {
  if (!next) return {};
  log::Config wanted = next->GenLogConfig();
  // Logging is re-initialised only when the generated config differs from the current one, so an
  // unchanged log section does not reset the logger.
  if (!(wanted == log::CurrentConfig())) log::Init(wanted);
  return {};
}

// A changed, non-empty code mapping of the service section is installed.
Result<void> RotateErrorCodeMappingWhenConfigChanged(
    std::shared_ptr<const config::ServiceConfigs> old,
    std::shared_ptr<const config::ServiceConfigs> next) {
  if (!next) return {};
  const auto& mapping = next->Service.ResponseCodeMapping;
  // A missing mapping on either side compares as empty. A mapping that becomes empty is never
  // installed: with old {A:1} and new none, now is empty and the earlier mapping stays in force.
  const config::TextMap before = old ? old->Service.ResponseCodeMapping : config::TextMap();
  const StringMap empty;
  const StringMap& now = mapping ? *mapping : empty;
  const StringMap& was = before ? *before : empty;
  if (now != was && !now.empty()) {
    SetErrorCodeMapping(std::map<std::string, std::string>(now.begin(), now.end()));
  }
  return {};
}

// The router's defaults from the start options.
void ConfigureRouter(HandlerRouter& router, const ExtConfigMap& ext) {
  // Each default is applied only when ExtValue finds its entry; Start has already checked the
  // entry types.
  if (const auto* v = ExtValue<config::TextKeyMap<std::string>>(ext, ext::kEventKeyMap)) {
    router.SetEventKeyMap(*v);
  }
  if (const auto* v = ExtValue<router::InterceptorList>(ext, ext::kCustomDefaultInterceptors)) {
    router.SetDefaultInterceptors(*v);
  }
  if (const auto* v =
          ExtValue<DefaultCustomValidationOptions>(ext, ext::kDefaultEnableValidation)) {
    router.DefaultEnableValidation(v->CombineErrors, v->DefaultCustomValidationRegisterFunctions);
  }
}

}  // namespace

// Each builder records one field; options are applied in order, so a later one of the same kind
// overwrites an earlier one. This one replaces the callback option list rather than appending to
// it.
CustomOption WithCallbackOptions(std::vector<trusk::callback::Option> options) {
  return [options = std::move(options)](CustomOptions& o) { o.CallbackOptions = options; };
}

CustomOption WithCallbackHandleWrapper(CallbackHandleWrapperPtr wrapper) {
  return [wrapper = std::move(wrapper)](CustomOptions& o) { o.CallbackHandleWrapper = wrapper; };
}

CustomOption WithDefaultInterceptors(router::InterceptorList interceptors) {
  return [interceptors = std::move(interceptors)](CustomOptions& o) {
    o.DefaultInterceptors = interceptors;
  };
}

CustomOption WithDefaultEnableValidation(bool combine_errors,
                                         std::vector<DefaultCustomValidationOption> options) {
  // The validation sub-options are applied when this option runs, skipping empty ones.
  return [combine_errors, options = std::move(options)](CustomOptions& o) {
    DefaultCustomValidationOptions v;
    v.CombineErrors = combine_errors;
    for (const auto& opt : options) {
      if (opt) opt(v);
    }
    o.DefaultEnableValidation = std::move(v);
  };
}

CustomOption WithLegacyMode(bool on) {
  return [on](CustomOptions& o) { o.LegacyMode = on; };
}

CustomOption WithCustomResponseTemplate(std::string tmpl) {
  return [tmpl = std::move(tmpl)](CustomOptions& o) { o.CustomResponseTemplate = tmpl; };
}

CustomOption WithResponseAutoParseKeyMapping(StringMap mapping) {
  return [mapping = std::move(mapping)](CustomOptions& o) {
    o.ResponseAutoParseKeyMapping = mapping;
  };
}

CustomOption WithDefaultUserLang(std::string lang) {
  return [lang = std::move(lang)](CustomOptions& o) { o.DefaultUserLang = lang; };
}

CustomOption WithCustomUserLangKey(std::string key) {
  return [key = std::move(key)](CustomOptions& o) { o.CustomUserLangKey = key; };
}

CustomOption WithEnableExecutorLogging(bool on) {
  return [on](CustomOptions& o) { o.EnableExecutorLogging = on; };
}

namespace {

// Appends the entry `key` = `value` when the field is set.
template <class T>
void AddExt(std::vector<trusk::callback::Option>& list, std::string_view key,
            const std::optional<T>& value) {
  // An unset field adds no entry at all.
  if (value) list.push_back(trusk::callback::AddExtConfig(std::string(key), *value));
}

}  // namespace

Result<void> StartWithCustomOptions(const RouteFunc& route_function,
                                    std::span<const CustomOption> options) {
  CustomOptions custom;
  // Options run in order, skipping empty ones. Legacy mode is set before Start so that Banner and
  // the rest of the start see it.
  for (const auto& opt : options) {
    if (opt) opt(custom);
  }
  SetLegacyMode(custom.LegacyMode);

  std::vector<trusk::callback::Option> list = std::move(custom.CallbackOptions);
  // The wrapper is added only when non-null; it is not an optional, so AddExt does not apply.
  if (custom.CallbackHandleWrapper) {
    list.push_back(trusk::callback::AddExtConfig(std::string(ext::kCustomCallbackHandleWrapper),
                                                 custom.CallbackHandleWrapper));
  }
  AddExt(list, ext::kCustomDefaultInterceptors, custom.DefaultInterceptors);
  AddExt(list, ext::kDefaultEnableValidation, custom.DefaultEnableValidation);
  AddExt(list, ext::kCustomResponseTemplate, custom.CustomResponseTemplate);
  AddExt(list, ext::kResponseAutoParseKeyMapping, custom.ResponseAutoParseKeyMapping);
  AddExt(list, ext::kDefaultUserLang, custom.DefaultUserLang);
  AddExt(list, ext::kCustomUserLangKey, custom.CustomUserLangKey);
  AddExt(list, ext::kEnableExecutorLogging, custom.EnableExecutorLogging);
  // Any exception from Start becomes a failed Result carrying what().
  try {
    return Start(route_function, list);
  } catch (const std::exception& e) {
    return Fail(Error(e.what()));
  }
}

Result<void> Start(const RouteFunc& route_function,
                   std::span<const trusk::callback::Option> options) {
  Banner();
  std::shared_ptr<EventCallback> executor = NewCallbackExecutor(options);
  // A start option of the wrong type stops the start in every mode (the link
  // would go on after a failed Init in legacy mode).
  if (auto checked = CheckStartOptionTypes(executor->CallbackOptions().ExtConfigs); !checked) {
    return checked;
  }

  if (route_function) {
    // The router takes the key map and defaults from the ext entries before route_function runs,
    // so the routes it registers get them.
    auto router = std::make_shared<HandlerRouter>();
    try {
      ConfigureRouter(*router, executor->CallbackOptions().ExtConfigs);
      // A failure from route_function is returned as is, and the executor gets no router.
      if (auto r = route_function(*router); !r) return r;
    } catch (const RegistrationError& e) {
      return Fail(e.error());
    } catch (const std::exception& e) {
      return Fail(Error(e.what()));
    }
    // The router is handed over only after every registration succeeded.
    executor->SetRouter(std::move(router));
  }

  config::RegisterConfigOnChangeHookFunc("Log", &RotateLogWhenConfigChanged, false);
  config::RegisterConfigOnChangeHookFunc("ErrorCodeMapping",
                                         &RotateErrorCodeMappingWhenConfigChanged, false);

  // Registers the mesh addressing cache setup as an init hook of the callback link.
  trusk::callback::RegisterInitHookFunc("addressing", &client::mesh::InitCacheOperatorIfNecessary,
                                        true);

  // The link calls the executor's Init, which enables the transaction
  // support, starts the local HTTP entry and configures the circuit
  // breakers when the routes and the configuration ask for them, before the
  // callback server serves.
  if (auto r = trusk::callback::RegisterCallbackExecutor(executor); !r) return r;
  // The APM record file, opened once the executor serves; a failure is the
  // start's result.
  if (auto configs = config::GetServiceConfigs(); configs && configs->Apm.Enable) {
    return ApplyApmSettings(*configs);
  }
  return {};
}

}  // namespace kit::handler
