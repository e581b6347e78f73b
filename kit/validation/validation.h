// Request validation: field rules declared next to a record, checked by the
// executor before a handler method runs, with messages in the caller's
// language.
//
// A record lists its rules once, beside its declaration, in the record's own
// namespace (found by argument-dependent lookup, like KIT_RECORD):
//
//   struct CreateQueueRequest {
//     std::string QueueName;
//     int MaxMsgSize = 0;
//     std::vector<Sub> Subs;
//   };
//   KIT_VALIDATE(CreateQueueRequest,
//                KIT_V(QueueName, "queue name", "required,max=200"),
//                KIT_V(MaxMsgSize, "max message size", "gte=0"),
//                KIT_V(Subs, "subscriptions", "required,min=1,dive"));
//
// The label is the name messages show for the field (the declared name when
// the label is empty). The rule text is a comma-separated list of tags, each
// optionally "tag=param"; "a|b" passes when either passes; "omitempty" stops
// the checks of an empty value; "dive" applies the rest of the list to every
// element of a list or map (element names are "label[i]"); "-" skips the
// field. In parameters 0x2C stands for ',' and 0x7C for '|'. Checks run in
// order and a field reports its first failing tag only.
//
// The tags are those that have messages in every language: required, len,
// min, max, eq, ne, lt, lte, gt, gte, the field comparisons (eqfield, nefield,
// gtfield, gtefield, ltfield, ltefield: a field of the same record; the
// ...csfield forms: a dotted path from the top record; the compared field must
// be named in the record's KIT_VALIDATE or KIT_RECORD table), the text formats
// (alpha ... datetime) and oneof; see rules.cc. Sizes follow the usual rules:
// on texts len/min/max/lt/... count characters, on lists and maps elements,
// on numbers they compare values; eq/ne on a text compare the text itself;
// lt/lte/gt/gte on a time point compare it with the current time.
//
// Values and emptiness:
// - std::optional, raw pointers, shared_ptr and unique_ptr are looked
//   through. An absent one fails its first tag unless that tag is omitempty
//   (or a custom rule registered to run on absent values); a present one
//   counts as given for required and omitempty, even when it holds zero.
// - required on a text, number or bool means non-empty, non-zero, true; on
//   a plain list or map it means non-empty (a record cannot tell a missing
//   list from an empty one: declare std::optional<std::vector<T>> for that);
//   on a record value it always passes.
// - A field whose type is a record (or a reference to one) that has a
//   KIT_VALIDATE table is checked against that table after its own tags
//   pass; no "dive" is needed. Records inside lists and maps are checked
//   only with "dive". Only fields listed in a table are visited: list a
//   nested record with its label and an empty rule text to have it checked.
//   A record without a table has no rules.
// - Rule mistakes (an unknown tag, a parameter that is not a number where
//   one is needed, a tag that does not apply to the field's type, "dive" on a
//   value that is not a list or map) are programming errors and throw
//   std::invalid_argument while validating.
//
// Custom rules are registered per validation cache entry at run time
// (CustomValidationRegisterFunc); a custom tag replaces a built-in one of the
// same name for that entry. Failures of tags without a message (custom tags,
// "a|b" alternatives) read "Key: '<T.label>' Error:Field validation for
// '<label>' failed on the '<tag>' tag".
//
// Thread-safety: tables are built once, on first use, and are constant;
// ValidateValue may be called from many threads at once.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "kit/common/format.h"
#include "kit/common/record.h"
#include "kit/common/result.h"
#include "kit/common/text.h"

namespace kit::validation {

// What a rule sees of a value, after optionals and pointers are looked through.
enum class ValueKind { kAbsent, kText, kInt, kUint, kFloat, kBool, kTime, kList, kMap, kRecord };

namespace detail {
template <class T>
inline constexpr char kTypeId = 0;  // its address identifies T
}  // namespace detail

// A type-erased, non-owning view of one value.
struct FieldValue {
  ValueKind kind = ValueKind::kAbsent;
  std::string_view text;         // kText
  std::int64_t int_value = 0;    // kInt (enums too)
  std::uint64_t uint_value = 0;  // kUint
  double float_value = 0;        // kFloat
  bool bool_value = false;       // kBool
  SystemTime time{};             // kTime
  std::size_t size = 0;          // kList, kMap: number of elements
  std::string_view type_name;    // "string", "int", ..., or the record's name
  const void* object = nullptr;  // the value itself; null when absent
  const void* type_id = nullptr;

  // The value as a T when it is one (e.g. the parent record), else null.
  template <class T>
  const T* As() const {
    return type_id == &detail::kTypeId<std::remove_cvref_t<T>> ? static_cast<const T*>(object)
                                                               : nullptr;
  }
};

// What a custom rule gets: the field's value, the tag's parameter and the
// record that holds the field.
class FieldLevel {
 public:
  FieldLevel(const FieldValue& field, std::string_view param, std::string_view field_name,
             const FieldValue& parent)
      : field_(field), param_(param), field_name_(field_name), parent_(parent) {}

  const FieldValue& Field() const { return field_; }
  std::string_view Param() const { return param_; }
  // The declared name, "[i]" appended for list elements.
  std::string_view FieldName() const { return field_name_; }
  // The record holding the field: Parent().As<MyRecord>().
  const FieldValue& Parent() const { return parent_; }

 private:
  const FieldValue& field_;
  std::string_view param_;
  std::string_view field_name_;
  const FieldValue& parent_;
};

using ValidationFunc = std::function<bool(const FieldLevel&)>;

// A custom rule: Func runs for fields tagged Tag; with CallValidationEvenIfNull
// it also runs for an absent value (Field().kind == kAbsent) instead of the
// value failing at once.
struct CustomValidationRegisterFunc {
  std::string Tag;
  ValidationFunc Func;
  bool CallValidationEvenIfNull = false;
};

// The language table's key for `lang`: `lang` itself when the table has it
// ("zh-CN", "en-US", "zh-TW", "th-TH", letter case counting), else "en-US",
// after a warning logged once per language text (for the first
// kMaxWarnedLanguages texts; later ones fall back silently).
inline constexpr std::size_t kMaxWarnedLanguages = 256;
std::string_view SupportedLanguage(std::string_view lang);

// How one request is validated.
//   lang: the request's language, resolved with SupportedLanguage so that
//         the cache holds one entry per service and supported language;
//   combine_errors: report every message instead of the first;
//   custom: custom rules, registered once when the cache entry is made;
//   cache_name: the cache entry (service ID immediately followed by lang,
//     and with custom functions "#" and the route's rule set); empty: the
//     validator is made for this validation and not cached.
struct ValidationSettings {
  std::string lang;
  bool combine_errors = false;
  std::vector<CustomValidationRegisterFunc> custom;
  std::string cache_name;
};

// ---- type-erased field tables (used by the macros below) --------------------

namespace detail {

struct RuleSet;  // a parsed rule text (rules.cc)
struct RecordInfo;

struct ElementVisitor {
  virtual void Visit(std::string_view index, const void* element) = 0;

 protected:
  ~ElementVisitor() = default;
};

// How to read a value of one static type.
struct TypeOps {
  ValueKind kind = ValueKind::kAbsent;  // of the value after looking through references
  std::string_view type_name;
  // References (optional, pointers): what they refer to, null when absent.
  const void* (*deref)(const void*) = nullptr;
  const TypeOps& (*target)() = nullptr;
  // Everything else.
  FieldValue (*view)(const void*) = nullptr;
  // Lists and maps.
  const TypeOps& (*element)() = nullptr;
  void (*each)(const void*, ElementVisitor&) = nullptr;
  // Records with a KIT_VALIDATE or KIT_RECORD table.
  const RecordInfo* (*record)() = nullptr;
};

struct FieldRef {
  std::string_view name;  // declared
  std::function<const void*(const void*)> get;
  const TypeOps& (*ops)() = nullptr;
};

struct FieldRule {
  FieldRef field;
  std::string label;  // shown in messages
  std::string tags;
  std::shared_ptr<const RuleSet> rules;
};

struct RecordInfo {
  std::string_view name;
  bool has_table = false;        // KIT_VALIDATE present
  std::vector<FieldRule> rules;  // in declared order
  std::vector<FieldRef> fields;  // every known field, for field comparisons
  FieldValue (*view)(const void*) = nullptr;
};

std::shared_ptr<const RuleSet> ParseRules(std::string_view tags);

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsSmartPtr : std::false_type {};
template <class T>
struct IsSmartPtr<std::shared_ptr<T>> : std::true_type {};
template <class T, class D>
struct IsSmartPtr<std::unique_ptr<T, D>> : std::true_type {};
template <class T>
struct IsSysTime : std::false_type {};
template <class D>
struct IsSysTime<std::chrono::time_point<std::chrono::system_clock, D>> : std::true_type {};

template <class T>
concept TextLike =
    std::is_convertible_v<const T&, std::string_view> && !std::is_same_v<T, std::nullptr_t>;
template <class T>
concept Reference = IsOptional<T>::value || IsSmartPtr<T>::value ||
    (std::is_pointer_v<T> && !TextLike<T>);
template <class T>
concept MapLike = requires(const T& m) {
  typename T::key_type;
  typename T::mapped_type;
  m.begin()->second;
  m.size();
};
template <class T>
concept ListLike = requires(const T& r) {
  r.begin();
  r.end();
  r.size();
}
&&!TextLike<T> && !MapLike<T>;
template <class T>
concept HasTable = requires {
  KitValidation(static_cast<const T*>(nullptr));
};

template <class T>
struct RefTarget {
  using type = std::remove_cvref_t<decltype(*std::declval<const T&>())>;
};

template <class T>
constexpr ValueKind KindOf() {
  if constexpr (TextLike<T>)
    return ValueKind::kText;
  else if constexpr (Reference<T>)
    return KindOf<typename RefTarget<T>::type>();
  else if constexpr (std::is_same_v<T, bool>)
    return ValueKind::kBool;
  else if constexpr (std::is_enum_v<T>)
    return ValueKind::kInt;
  else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>)
    return ValueKind::kInt;
  else if constexpr (std::is_integral_v<T>)
    return ValueKind::kUint;
  else if constexpr (std::is_floating_point_v<T>)
    return ValueKind::kFloat;
  else if constexpr (IsSysTime<T>::value)
    return ValueKind::kTime;
  else if constexpr (HasTable<T> || kit::Record<T>)
    return ValueKind::kRecord;
  else if constexpr (MapLike<T>)
    return ValueKind::kMap;
  else if constexpr (ListLike<T>)
    return ValueKind::kList;
  else
    return ValueKind::kRecord;  // any other class: a record without rules
}

template <class T>
const TypeOps& OpsOf();
template <class T>
const RecordInfo* RecordOf();

template <class T>
constexpr std::string_view TypeNameOf() {
  constexpr ValueKind k = KindOf<T>();
  if constexpr (k == ValueKind::kRecord) {
    if constexpr (HasTable<T>)
      return KitValidationName(static_cast<const T*>(nullptr));
    else if constexpr (kit::Record<T>)
      return kit::RecordName<T>();
    else
      return "record";
  } else if constexpr (k == ValueKind::kText) {
    return "string";
  } else if constexpr (k == ValueKind::kBool) {
    return "bool";
  } else if constexpr (k == ValueKind::kInt) {
    return "int";
  } else if constexpr (k == ValueKind::kUint) {
    return "uint";
  } else if constexpr (k == ValueKind::kFloat) {
    return "float";
  } else if constexpr (k == ValueKind::kTime) {
    return "time";
  } else if constexpr (k == ValueKind::kMap) {
    return "map";
  } else {
    return "list";
  }
}

template <class T>
FieldValue ViewOf(const void* p) {
  const T& v = *static_cast<const T*>(p);
  FieldValue f;
  f.kind = KindOf<T>();
  f.object = p;
  f.type_id = &kTypeId<T>;
  f.type_name = TypeNameOf<T>();
  if constexpr (TextLike<T> && std::is_pointer_v<T>) {
    f.text = v != nullptr ? std::string_view(v) : std::string_view();
  } else if constexpr (TextLike<T>) {
    f.text = std::string_view(v);
  } else if constexpr (std::is_same_v<T, bool>) {
    f.bool_value = v;
  } else if constexpr (std::is_enum_v<T>) {
    f.int_value = static_cast<std::int64_t>(v);
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    f.int_value = v;
  } else if constexpr (std::is_integral_v<T>) {
    f.uint_value = v;
  } else if constexpr (std::is_floating_point_v<T>) {
    f.float_value = static_cast<double>(v);
  } else if constexpr (IsSysTime<T>::value) {
    f.time = std::chrono::time_point_cast<std::chrono::nanoseconds>(v);
  } else if constexpr (MapLike<T> || ListLike<T>) {
    f.size = static_cast<std::size_t>(v.size());
  }
  return f;
}

template <class T>
const void* Deref(const void* p) {
  const T& v = *static_cast<const T*>(p);
  if constexpr (IsOptional<T>::value) {
    return v.has_value() ? static_cast<const void*>(&*v) : nullptr;
  } else {
    return v ? static_cast<const void*>(&*v) : nullptr;
  }
}

template <class T>
void EachElement(const void* p, ElementVisitor& visitor) {
  const T& v = *static_cast<const T*>(p);
  if constexpr (MapLike<T>) {
    for (const auto& [key, value] : v) {
      if constexpr (TextLike<std::remove_cvref_t<decltype(key)>>) {
        visitor.Visit(std::string_view(key), &value);
      } else {
        visitor.Visit(kit::Sprintf("%v", key), &value);
      }
    }
  } else {
    std::size_t i = 0;
    for (const auto& e : v) visitor.Visit(std::to_string(i++), &e);
  }
}

template <class T>
TypeOps MakeOps() {
  TypeOps ops;
  ops.kind = KindOf<T>();
  ops.type_name = TypeNameOf<T>();
  if constexpr (Reference<T>) {
    using U = typename RefTarget<T>::type;
    ops.deref = &Deref<T>;
    ops.target = &OpsOf<U>;
  } else {
    ops.view = &ViewOf<T>;
    if constexpr (KindOf<T>() == ValueKind::kMap) {
      ops.element = &OpsOf<std::remove_cvref_t<typename T::mapped_type>>;
      ops.each = &EachElement<T>;
    } else if constexpr (KindOf<T>() == ValueKind::kList) {
      ops.element = &OpsOf<std::remove_cvref_t<decltype(*std::declval<const T&>().begin())>>;
      ops.each = &EachElement<T>;
    } else if constexpr (HasTable<T> || kit::Record<T>) {
      ops.record = &RecordOf<T>;
    }
  }
  return ops;
}

template <class T>
const TypeOps& OpsOf() {
  static const TypeOps ops = MakeOps<T>();
  return ops;
}

template <class R, class M>
FieldRef MakeFieldRef(std::string_view name, M R::*member) {
  return FieldRef{
      name, [member](const void* r) -> const void* { return &(static_cast<const R*>(r)->*member); },
      &OpsOf<std::remove_cvref_t<M>>};
}

template <class R, class M>
FieldRule MakeFieldRule(std::string_view name, std::string_view label, std::string_view tags,
                        M R::*member) {
  FieldRule r;
  r.field = MakeFieldRef(name, member);
  r.label = std::string(label.empty() ? name : label);
  r.tags = std::string(tags);
  r.rules = ParseRules(tags);
  return r;
}

// Adds the KIT_RECORD fields that the rule table does not name.
template <class R>
void AddRecordFields(RecordInfo& info) {
  if constexpr (kit::Record<R>) {
    kit::ForEachField<R>([&](const auto& f) {
      for (const FieldRef& known : info.fields) {
        if (known.name == f.name) return;
      }
      info.fields.push_back(MakeFieldRef(f.name, f.member));
    });
  }
}

template <class R, class... Rules>
RecordInfo BuildRecordInfo(std::string_view name, Rules&&... rules) {
  RecordInfo info;
  info.name = name;
  info.has_table = true;
  info.view = &ViewOf<R>;
  (info.rules.push_back(std::forward<Rules>(rules)), ...);
  for (const FieldRule& r : info.rules) info.fields.push_back(r.field);
  AddRecordFields<R>(info);
  return info;
}

template <class T>
const RecordInfo* RecordOf() {
  if constexpr (HasTable<T>) {
    return &KitValidation(static_cast<const T*>(nullptr));
  } else {
    static const RecordInfo info = [] {
      RecordInfo i;
      i.name = kit::RecordName<T>();
      i.view = &ViewOf<T>;
      AddRecordFields<T>(i);
      return i;
    }();
    return &info;
  }
}

Result<void> Validate(const void* value, const TypeOps& ops, const ValidationSettings& s);

}  // namespace detail

// Validates a decoded request parameter and returns no error or the coded
// error "SY99999983" with the translated messages:
// - a list (vector, ...) of records: every element is validated; a failing
//   element adds its message (all of them, joined by ", ", with
//   combine_errors; without it, its first message replaces everything kept
//   so far) followed by " (slice index:<i>)" and, unless it is the last
//   element, " | ";
// - a record, or an optional or pointer to one: its first message, or all of
//   them joined by ", " with combine_errors;
// - anything else (a number, a text, a map, an absent value, a record
//   without a table, an absent list element) passes.
template <class P>
Result<void> ValidateValue(const P& value, const ValidationSettings& s) {
  return detail::Validate(&value, detail::OpsOf<std::remove_cvref_t<P>>(), s);
}

}  // namespace kit::validation

// One field's rules: KIT_V(Member, "label", "tag,tag=param,...").
#define KIT_V(name, label, tags) \
  ::kit::validation::detail::MakeFieldRule(#name, label, tags, &KitValidSelf_::name)

#define KIT_VALIDATE(T, ...)                                                                     \
  [[maybe_unused]] inline constexpr std::string_view KitValidationName(const T*) { return #T; }  \
  [[maybe_unused]] inline const ::kit::validation::detail::RecordInfo& KitValidation(const T*) { \
    using KitValidSelf_ = T;                                                                     \
    static const ::kit::validation::detail::RecordInfo kit_info =                                \
        ::kit::validation::detail::BuildRecordInfo<T>(#T, __VA_ARGS__);                          \
    return kit_info;                                                                             \
  }
