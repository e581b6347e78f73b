// Parsed rule texts and the built-in checks (internal to kit/validation).
//
// Thread-safe: parsed rules are constant; the checks are pure functions,
// except that lt/lte/gt/gte on a time point read the clock.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "kit/validation/validation.h"

namespace kit::validation::detail {

struct Check {
  std::string tag;
  std::string param;
  int builtin = -1;  // index of the built-in check, -1 for none
};

struct Step {
  enum Type { kOmitEmpty, kChecks, kDive };
  Type type = kChecks;
  std::vector<Check> any;  // kChecks: passes when any passes
  std::string tag;         // kChecks: the tag reported ("a|b=1" for alternatives)
};

struct RuleSet {
  bool skip = false;  // "-"
  std::vector<Step> steps;
  std::shared_ptr<const RuleSet> element;  // the rules after "dive"
};

// Everything a built-in check may read.
struct CheckArgs {
  const FieldValue& value;
  std::string_view param;
  std::string_view tag;
  bool via_reference = false;  // reached through a present optional or pointer
  const void* parent = nullptr;
  const RecordInfo* parent_info = nullptr;
  const void* top = nullptr;
  const RecordInfo* top_info = nullptr;
};

// The index of the built-in check named `tag`; -1 when there is none.
int BuiltinIndex(std::string_view tag);
bool RunBuiltin(int index, const CheckArgs& args);

// Whether a value counts as given (required, omitempty).
bool HasValue(const FieldValue& v, bool via_reference);

// Follows references; null when one of them is absent (`ops` then points at
// the innermost type reached).
const void* Resolve(const void* p, const TypeOps*& ops, bool* via_reference = nullptr);

// Text checks, exposed for tests.
bool IsEmail(std::string_view s);
bool IsUrl(std::string_view s);
bool IsUri(std::string_view s);
bool IsDatetime(std::string_view value, std::string_view layout);

}  // namespace kit::validation::detail
