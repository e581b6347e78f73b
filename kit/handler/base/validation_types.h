// Request-validation types shared by the route table, the base handler and
// the validator.
//
// A route (or the framework start) names custom validation functions by tag;
// the executor hands them to the handler, and the handler's Validation passes
// them with the request's language to the validator as ValidationSettings.
// The validator sees the decoded parameter as a RequestValue: a pointer to it,
// its type, and the validating function instantiated for that type
// (kit::validation::ValidateValue<P>).
//
// The function record and the settings are the validator's own types. All
// types are plain values.
#pragma once

#include <typeinfo>

#include "kit/common/result.h"
#include "kit/validation/validation.h"

namespace kit::handler {

using kit::validation::CustomValidationRegisterFunc;
using kit::validation::ValidationFunc;
using kit::validation::ValidationSettings;

// The decoded parameter of a handler method, type-erased. `ptr` is null when
// there is no value; `validate` is null when nothing can validate the type.
struct RequestValue {
  const void* ptr = nullptr;
  const std::type_info* type = nullptr;
  Result<void> (*validate)(const void* value, const ValidationSettings& settings) = nullptr;
};

}  // namespace kit::handler
