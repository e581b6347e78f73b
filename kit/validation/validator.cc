/*
 * Carries out validation: it walks a record's field table, checks each rule step, collects field
 * errors and turns them into localized text. `Walker` traverses one top-level record, descending
 * into nested records and, on dive, into list or map elements. It keeps two running namespaces so
 * that a failure can record where it happened. `Translator` stores plain and count-dependent texts
 * for one locale and fills numbered placeholders. `Validator` maps each tag to its translation
 * function by translator address. Four language pairs are built once and shared. Named pairs live
 * in a process-wide cache under a shared mutex, with custom rules placed on a copy of the
 * language's validator. `detail::Validate` picks the pair, validates the value or each list
 * element, and joins the translated messages.
 */
#include "kit/validation/validator.h"

#include <cmath>
#include <cstdio>
#include <mutex>
#include <set>
#include <stdexcept>

#include "kit/common/error.h"
#include "kit/log/log.h"
#include "kit/validation/rules.h"

namespace kit::validation {

// Indexes the names by the enum's value, so their order must follow the order of `ValueKind`'s
// enumerators.
void KitFormat(FormatState& st, ValueKind kind) {
  static constexpr std::string_view kNames[] = {"absent", "text", "int",  "uint", "float",
                                                "bool",   "time", "list", "map",  "record"};
  fmt_detail::PrintString(st, kNames[static_cast<int>(kind)]);
}

// The untranslated message, also the fallback whenever no translation function applies to the tag.
std::string FieldError::Error() const {
  return Sprintf("Key: '%s' Error:Field validation for '%s' failed on the '%s' tag", Namespace,
                 Field, Tag);
}

// ---- plural rules and the translator ----------------------------------------------------

PluralCategory EnglishPlural(double number, int digits) {
  // Uses the integer part of the absolute value: 1 with no decimals is "one", while 1 shown as
  // "1.0" (digits 1), 2 and 0 are "other".
  double i = std::trunc(std::fabs(number));
  return i == 1 && digits == 0 ? PluralCategory::kOne : PluralCategory::kOther;
}

PluralCategory OtherOnlyPlural(double, int) { return PluralCategory::kOther; }

Translator::Translator(std::string locale, PluralRule rule)
    : locale_(std::move(locale)), rule_(rule) {}

// A repeated key without override is rejected and keeps the earlier text.
Result<void> Translator::Add(std::string_view key, std::string_view text, bool override) {
  auto it = texts_.find(key);
  if (it != texts_.end() && !override) {
    return Fail(kit::Error(
        Sprintf("error: conflicting key '%s' text '%s' for locale '%s', value being ignored", key,
                text, locale_)));
  }
  texts_[std::string(key)] = std::string(text);
  return {};
}

Result<void> Translator::AddCardinal(std::string_view key, std::string_view text,
                                     PluralCategory category, bool override) {
  // Count texts must contain {0}, which `C` fills with the formatted number.
  if (text.find("{0}") == std::string_view::npos) {
    return Fail(kit::Error(
        Sprintf("error: missing placeholder '{0}' for key '%s' and locale '%s'", key, locale_)));
  }
  auto& forms = counts_[std::string(key)];
  if (forms.contains(category) && !override) {
    return Fail(kit::Error(
        Sprintf("error: conflicting key '%s' text '%s' for locale '%s', value being ignored", key,
                text, locale_)));
  }
  forms[category] = std::string(text);
  return {};
}

namespace {

// Replaces {n} when n is one or two digits and names an existing parameter; anything else is
// copied as is. With params {"F","P"}, "{0} > {1}" becomes "F > P" and "{7}" stays "{7}".
std::string Fill(std::string_view text, std::initializer_list<std::string_view> params) {
  std::string out;
  out.reserve(text.size() + 32);
  for (std::size_t i = 0; i < text.size();) {
    if (text[i] == '{') {
      std::size_t close = text.find('}', i);
      // close - i <= 3 allows at most two characters between the braces, which keeps `stoi` within
      // range.
      if (close != std::string_view::npos && close > i + 1 && close - i <= 3) {
        std::string_view digits = text.substr(i + 1, close - i - 1);
        bool numeric = true;
        for (char c : digits) numeric = numeric && c >= '0' && c <= '9';
        std::size_t n = numeric ? static_cast<std::size_t>(std::stoi(std::string(digits))) : 0;
        if (numeric && n < params.size()) {
          out += params.begin()[n];
          i = close + 1;
          continue;
        }
      }
    }
    out += text[i++];
  }
  return out;
}

}  // namespace

Result<std::string> Translator::T(std::string_view key,
                                  std::initializer_list<std::string_view> params) const {
  auto it = texts_.find(key);
  if (it == texts_.end()) return Fail(kit::Error("Unknown Translation"));
  return Fill(it->second, params);
}

Result<std::string> Translator::C(std::string_view key, double number, int digits,
                                  std::string_view formatted) const {
  auto it = counts_.find(key);
  if (it == counts_.end()) return Fail(kit::Error("Unknown Translation"));
  // The locale's plural rule picks the form; a locale given only the "other" form fails if its
  // rule ever returns "one".
  PluralCategory cat = rule_(number, digits);
  auto form = it->second.find(cat);
  if (form == it->second.end()) {
    return Fail(kit::Error(
        Sprintf("error: cardinal plural rule '%s' does not exist for locale '%s' key: '%s'",
                cat == PluralCategory::kOne ? "One" : "Other", locale_, key)));
  }
  return Fill(form->second, {formatted});
}

// Rounds the absolute value to `digits` places, groups the integer part by threes from the right,
// then restores the sign. For 1000 with 0 digits: "1000" becomes "1,000"; for 2.5 with 2 digits:
// "2.50".
std::string Translator::FmtNumber(double number, int digits) const {
  const double scale = std::pow(10.0, digits);
  const double rounded = std::round(std::fabs(number) * scale) / scale;
  char buf[512];
  std::snprintf(buf, sizeof(buf), "%.*f", digits, rounded);
  std::string_view s(buf);
  std::size_t dot = s.find('.');
  std::string_view whole = s.substr(0, dot);
  std::string out;
  if (number < 0) out += '-';
  for (std::size_t i = 0; i < whole.size(); ++i) {
    // A comma goes before each position whose remaining length is a multiple of three: for "1000"
    // only before index 1.
    if (i > 0 && (whole.size() - i) % 3 == 0) out += ',';
    out += whole[i];
  }
  if (dot != std::string_view::npos) out += s.substr(dot);
  return out;
}

// ---- the validator ------------------------------------------------------------------------

Result<void> Validator::RegisterValidation(std::string_view tag, ValidationFunc fn,
                                           bool call_even_if_null) {
  if (tag.empty()) {
    return Fail(kit::Error("function Key cannot be empty"));
  }
  if (!fn) {
    return Fail(kit::Error("function cannot be empty"));
  }
  // Registering a tag a second time replaces the earlier function.
  customs_[std::string(tag)] = Custom{std::move(fn), call_even_if_null};
  return {};
}

Result<void> Validator::RegisterTranslation(std::string_view tag, Translator& trans,
                                            const RegisterTranslationsFunc& reg,
                                            TranslationFunc fn) {
  // The registration callback may add texts to the translator first; if it fails, the tag gets no
  // translation function.
  if (reg) KIT_TRY(reg(trans));
  translations_[&trans][std::string(tag)] = std::move(fn);
  return {};
}

const Validator::Custom* Validator::FindCustom(std::string_view tag) const {
  // Skips the lookup when no custom rules are registered, the common case for the shared language
  // validators.
  if (customs_.empty()) return nullptr;
  auto it = customs_.find(tag);
  return it == customs_.end() ? nullptr : &it->second;
}

// Translation functions are kept per translator address, so a copied validator still finds them
// for the shared translator.
std::string Validator::Translate(const FieldError& fe, const Translator& trans) const {
  auto per = translations_.find(&trans);
  if (per == translations_.end()) return fe.Error();
  auto fn = per->second.find(fe.Tag);
  if (fn == per->second.end() || !fn->second) return fe.Error();
  return fn->second(trans, fe);
}

namespace {

using detail::FieldRule;
using detail::RecordInfo;
using detail::RuleSet;
using detail::Step;
using detail::TypeOps;

// Walks one top-level record and gathers its failures. The namespaces of the
// field being checked are kept in two buffers that grow and shrink with the
// walk, so that names are only copied out when a check fails.
class Walker {
 public:
  // Both namespaces start as the record name followed by '.', e.g. "CreateQueueRequest.", and grow
  // as the walk descends.
  Walker(const Validator& v, std::vector<FieldError>& errs, const void* top, const RecordInfo& info)
      : v_(v), errs_(errs), top_(top), top_info_(&info) {
    ns_.reserve(128);
    sns_.reserve(128);
    ns_ = info.name;
    ns_ += '.';
    sns_ = ns_;
  }

  // `parent` is the record's view, handed to custom rules as their parent; each field appends its
  // label and name, is checked, then both buffers are cut back to their previous length.
  void Record(const void* obj, const RecordInfo& info) {
    const FieldValue parent = info.view(obj);
    for (const FieldRule& r : info.rules) {
      if (r.rules->skip) continue;
      const std::size_t ns0 = ns_.size(), sns0 = sns_.size();
      ns_ += r.label;
      sns_ += r.field.name;
      Field(Parent{obj, info, parent}, r.field.get(obj), r.field.ops(), *r.rules, r.label,
            r.field.name);
      ns_.resize(ns0);
      sns_.resize(sns0);
    }
  }

 private:
  struct Parent {
    const void* obj;
    const RecordInfo& info;
    const FieldValue& view;
  };

  void Field(const Parent& parent, const void* p, const TypeOps& static_ops, const RuleSet& rs,
             std::string_view label, std::string_view name) {
    const TypeOps* ops = &static_ops;
    bool via_reference = false;
    // Follows pointer and optional layers, updating `ops` to the innermost type; a null result
    // means some layer was empty.
    p = detail::Resolve(p, ops, &via_reference);
    if (p == nullptr) {
      Absent(parent, static_ops, rs, label, name);
      return;
    }
    const FieldValue value = ops->view(p);
    // Steps run in order and the first failing step is the field's only error. omitempty ends the
    // field when its value is empty, and dive hands the remaining rules to each element and does
    // not walk the container as a record.
    for (const Step& step : rs.steps) {
      switch (step.type) {
        case Step::kOmitEmpty:
          if (!detail::HasValue(value, via_reference)) return;
          break;
        case Step::kChecks:
          if (!Passes(step, value, via_reference, parent, name)) {
            Fail(step, static_ops.kind, value.type_name, label, name);
            return;
          }
          break;
        case Step::kDive:
          Dive(parent, p, *ops, rs.element ? *rs.element : kNoRules, label, name);
          return;
      }
    }
    // A record with a table is walked after its own steps pass, whether or not it has rules; this
    // is how `Remote` in a `Bridge` is checked.
    if (value.kind == ValueKind::kRecord && ops->record != nullptr) {
      const RecordInfo* nested = ops->record();
      if (nested == nullptr || !nested->has_table) return;
      const std::size_t ns0 = ns_.size(), sns0 = sns_.size();
      ns_ += '.';
      sns_ += '.';
      Record(p, *nested);
      ns_.resize(ns0);
      sns_.resize(sns0);
    }
  }

  void Dive(const Parent& parent, const void* p, const TypeOps& ops, const RuleSet& rs,
            std::string_view label, std::string_view name) {
    // Dive needs an element walker, which only lists and maps provide; anything else is a rule
    // mistake.
    if (ops.each == nullptr) {
      throw std::invalid_argument(
          Sprintf("validation: dive on field '%s' of type %s, which is not a list or map", sns_,
                  ops.type_name));
    }
    struct Visitor final : detail::ElementVisitor {
      Walker* w;
      const Parent* parent;
      const TypeOps* elem;
      const RuleSet* rs;
      std::string_view label, name;
      // Each element gets "[index]" appended to both namespaces and to its label and name, so an
      // error reads "addresses[1]" in messages and "Subs[1]" in the declared path.
      void Visit(std::string_view index, const void* e) override {
        const std::size_t ns0 = w->ns_.size(), sns0 = w->sns_.size();
        std::string suffix;
        suffix.reserve(index.size() + 2);
        suffix += '[';
        suffix += index;
        suffix += ']';
        w->ns_ += suffix;
        w->sns_ += suffix;
        std::string el(label), en(name);
        el += suffix;
        en += suffix;
        // Elements go through `Field` with the element rules, so pointer elements resolve and
        // record elements are walked in turn.
        w->Field(*parent, e, *elem, *rs, el, en);
        w->ns_.resize(ns0);
        w->sns_.resize(sns0);
      }
    } visitor;
    visitor.w = this;
    visitor.parent = &parent;
    visitor.elem = &ops.element();
    visitor.rs = &rs;
    visitor.label = label;
    visitor.name = name;
    ops.each(p, visitor);
  }

  // An absent optional or pointer fails its first tag, unless that tag is
  // omitempty or a custom rule that asked to see absent values.
  void Absent(const Parent& parent, const TypeOps& static_ops, const RuleSet& rs,
              std::string_view label, std::string_view name) {
    FieldValue absent;
    absent.type_name = static_ops.type_name;
    // A step that is not a check, such as omitempty or dive, ends the loop and lets the absent
    // value pass. A check step passes only when a custom rule that asked to see absent values
    // accepts it; built-in checks never run here.
    for (const Step& step : rs.steps) {
      if (step.type != Step::kChecks) return;
      bool ran = false, ok = false;
      for (const detail::Check& c : step.any) {
        const Validator::Custom* custom = v_.FindCustom(c.tag);
        if (custom != nullptr && custom->call_even_if_null) {
          ran = true;
          ok = ok || custom->fn(FieldLevel(absent, c.param, name, parent.view));
        }
      }
      if (!ran || !ok) {
        Fail(step, static_ops.kind, TypeNameBehind(static_ops), label, name);
        return;
      }
    }
  }

  // Follows pointer layers to the innermost type, so an absent `shared_ptr<Credential>` reports
  // the credential's type name.
  static std::string_view TypeNameBehind(const TypeOps& ops) {
    const TypeOps* t = &ops;
    while (t->deref != nullptr) t = &t->target();
    return t->type_name;
  }

  // The checks of one step are alternatives split by '|': the first to pass decides. A custom rule
  // with the same tag takes precedence over the built-in one.
  bool Passes(const Step& step, const FieldValue& value, bool via_reference, const Parent& parent,
              std::string_view name) {
    for (const detail::Check& c : step.any) {
      if (const Validator::Custom* custom = v_.FindCustom(c.tag)) {
        if (custom->fn(FieldLevel(value, c.param, name, parent.view))) return true;
        continue;
      }
      // A negative index marks a tag with no built-in and no custom rule in this validator.
      if (c.builtin < 0) {
        throw std::invalid_argument(
            Sprintf("Undefined validation function '%s' on field '%s'", c.tag, sns_));
      }
      // Built-ins receive the enclosing record and the top record, which field-comparison rules
      // use to find the other field by name.
      detail::CheckArgs args{value,      c.param,      c.tag, via_reference,
                             parent.obj, &parent.info, top_,  top_info_};
      if (detail::RunBuiltin(c.builtin, args)) return true;
    }
    return false;
  }

  void Fail(const Step& step, ValueKind kind, std::string_view type, std::string_view label,
            std::string_view name) {
    FieldError fe;
    fe.Tag = step.tag;
    fe.ActualTag = step.tag;
    fe.Namespace = ns_;
    fe.StructNamespace = sns_;
    fe.Field = label;
    fe.StructField = name;
    // The parameter comes from the step's last alternative.
    fe.Param = step.any.empty() ? std::string() : step.any.back().param;
    fe.Kind = kind;
    fe.Type = std::string(type);
    errs_.push_back(std::move(fe));
  }

  // Element rules for a dive whose rule text has nothing after "dive", so each element is only
  // resolved and walked.
  static inline const RuleSet kNoRules{};

  const Validator& v_;
  std::vector<FieldError>& errs_;
  const void* top_;
  const RecordInfo* top_info_;
  std::string ns_;   // "Record.label.label[0]" of the field being checked
  std::string sns_;  // the same with declared names
};

}  // namespace

// Returns no errors for a null value, for a value that is not a record, and for a record without a
// validation table.
std::vector<FieldError> Validator::Struct(const void* value, const detail::TypeOps& ops) const {
  std::vector<FieldError> errs;
  const TypeOps* t = &ops;
  const void* p = detail::Resolve(value, t);
  if (p == nullptr || t->kind != ValueKind::kRecord || t->record == nullptr) return errs;
  const RecordInfo* info = t->record();
  if (info == nullptr || !info->has_table) return errs;
  return Fields(p, *info);
}

std::vector<FieldError> Validator::Fields(const void* record,
                                          const detail::RecordInfo& info) const {
  std::vector<FieldError> errs;
  // The walker writes into `errs` and holds no state beyond this call.
  Walker(*this, errs, record, info).Record(record, info);
  return errs;
}

// ---- language table and cache ---------------------------------------------------------------

namespace {

using RegisterFn = Result<void> (*)(Validator&, Translator&);

// Registers the language's built-in rules and translations on a fresh validator paired with its
// translator.
Tup2 NewTup2(RegisterFn reg, std::shared_ptr<Translator> trans) {
  auto v = std::make_shared<Validator>();
  (void)reg(*v, *trans);  // a registration error leaves the later tags untranslated
  return Tup2{std::move(v), std::move(trans)};
}

const std::map<std::string, Tup2, std::less<>>& LanguageTable() {
  // Built once on first use and never freed; function-local static initialization makes the first
  // call safe across threads.
  static const auto* table = [] {
    auto* m = new std::map<std::string, Tup2, std::less<>>();
    // Chinese and Thai have one cardinal form, English two.
    (*m)["zh-CN"] = NewTup2(&zh::RegisterDefaultTranslations,
                            std::make_shared<Translator>("zh", &OtherOnlyPlural));
    (*m)["en-US"] = NewTup2(&en::RegisterDefaultTranslations,
                            std::make_shared<Translator>("en", &EnglishPlural));
    (*m)["zh-TW"] = NewTup2(&zh_tw::RegisterDefaultTranslations,
                            std::make_shared<Translator>("zh_Hant_TW", &OtherOnlyPlural));
    (*m)["th-TH"] = NewTup2(&th::RegisterDefaultTranslations,
                            std::make_shared<Translator>("th", &OtherOnlyPlural));
    return m;
  }();
  return *table;
}

constexpr std::string_view kDefaultLanguage = "en-US";

}  // namespace

// Matching is exact, so "zh-cn" does not match "zh-CN". An unknown language returns the default,
// whose text has static storage.
std::string_view SupportedLanguage(std::string_view lang) {
  const auto& table = LanguageTable();
  if (auto it = table.find(lang); it != table.end()) return it->first;
  // The warning is logged once per language text; the texts remembered are
  // capped, since the language comes from the caller.
  static std::mutex mu;
  // Heap-allocated and never freed, like the language table.
  static auto* warned = new std::set<std::string, std::less<>>();
  bool warn = false;
  {
    std::lock_guard lock(mu);
    // Once the set holds `kMaxWarnedLanguages` texts, new unknown languages fall back without a
    // warning.
    if (warned->size() < kMaxWarnedLanguages && !warned->contains(lang)) {
      warned->emplace(lang);
      warn = true;
    }
  }
  // The log call is made after the lock is released.
  if (warn) {
    log::Warnsf("cannot found validator with language = %s using default language[%s] validator",
                lang, kDefaultLanguage);
  }
  return kDefaultLanguage;
}

const Tup2& NewValidator(std::string_view lang) {
  // Always finds an entry, since `SupportedLanguage` returns either a table key or the default,
  // which the table holds.
  return LanguageTable().find(SupportedLanguage(lang))->second;
}

std::size_t ValidationCache::Size() const {
  std::shared_lock lock(mu_);
  return cache_.size();
}

// Returns a copy of the pair, whose shared pointers keep both parts alive after the entry is read.
std::optional<Tup2> ValidationCache::Get(std::string_view name) const {
  std::shared_lock lock(mu_);
  auto it = cache_.find(name);
  if (it == cache_.end()) return std::nullopt;
  return it->second;
}

namespace {

// The language's pair, with the custom functions on a validator of its own:
// the language's validator is shared by every entry.
Tup2 PairWith(std::string_view lang, const std::vector<CustomValidationRegisterFunc>& custom) {
  Tup2 pair = NewValidator(lang);
  if (!custom.empty()) {
    // Copying keeps the language's tags and translation functions, while the custom rules are
    // added only to the copy. Empty tags or missing functions are rejected and skipped.
    auto own = std::make_shared<Validator>(*pair.Validate);
    for (const CustomValidationRegisterFunc& f : custom) {
      (void)own->RegisterValidation(f.Tag, f.Func, f.CallValidationEvenIfNull);
    }
    pair.Validate = std::move(own);
  }
  return pair;
}

}  // namespace

Tup2 ValidationCache::GenerateIfNotExist(const std::string& name, std::string_view lang,
                                         const std::vector<CustomValidationRegisterFunc>& custom) {
  // Checks again under the exclusive lock, so when two callers race on a new name, the first to
  // insert wins and the second gets that pair.
  std::unique_lock lock(mu_);
  if (auto it = cache_.find(name); it != cache_.end()) return it->second;
  Tup2 pair = PairWith(lang, custom);
  cache_.emplace(name, pair);
  return pair;
}

ValidationCache& ProcessValidationCache() {
  // One cache per process, never freed; entries are keyed by name only, so language and custom
  // rules only count the first time a name is seen.
  static auto* cache = new ValidationCache();
  return *cache;
}

// ---- ValidateValue --------------------------------------------------------------------------

namespace detail {

namespace {

void TrimSuffix(std::string& s, std::string_view suffix) {
  if (s.ends_with(suffix)) s.resize(s.size() - suffix.size());
}

}  // namespace

Result<void> Validate(const void* value, const TypeOps& ops, const ValidationSettings& s) {
  // Without a cache name (custom functions of no named set) the pair is
  // made for this validation only.
  ValidationCache& cache = ProcessValidationCache();
  std::optional<Tup2> found;
  if (s.cache_name.empty()) {
    // With no cache name the pair is rebuilt on every call, copying the validator when there are
    // custom rules.
    found = PairWith(s.lang, s.custom);
  } else {
    found = cache.Get(s.cache_name);
  }
  // A missed lookup falls through to `GenerateIfNotExist`, which takes the exclusive lock only
  // when needed.
  Tup2 pair = found ? *std::move(found) : cache.GenerateIfNotExist(s.cache_name, s.lang, s.custom);
  const Validator& v = *pair.Validate;
  const Translator& trans = *pair.Trans;

  const TypeOps* t = &ops;
  const void* p = Resolve(value, t);
  // A null pointer or empty optional at the top validates to success.
  if (p == nullptr) return {};

  // A top-level list validates each element as a record. Non-record elements give no errors, and a
  // failing element adds its messages followed by " (slice index:i)".
  if (t->kind == ValueKind::kList) {
    const std::size_t count = t->view(p).size;
    struct Visitor final : ElementVisitor {
      const Validator* v;
      const Translator* trans;
      const TypeOps* elem;
      bool combine;
      std::size_t count;
      std::size_t index = 0;
      std::string text;
      void Visit(std::string_view, const void* e) override {
        // `Struct` resolves pointer elements itself, so a null element yields no errors.
        std::vector<FieldError> errs = v->Struct(e, *elem);
        if (!errs.empty()) {
          if (!combine) {
            // Without combining, this assignment replaces the text built for earlier elements, so
            // only the last failing element's message remains.
            text = v->Translate(errs.front(), *trans);
          } else {
            for (const FieldError& fe : errs) {
              text += v->Translate(fe, *trans);
              text += ", ";
            }
          }
          // Removes the ", " left after the last message of this element.
          TrimSuffix(text, ", ");
          text += Sprintf(" (slice index:%d)", index);
          // The separator depends only on whether a later element exists: for {bad, good} the text
          // ends in " | ".
          if (index + 1 < count) text += " | ";
        }
        // Counts every element, passing or not, so the reported index is the element's position in
        // the list.
        ++index;
      }
    } visitor;
    visitor.v = &v;
    visitor.trans = &trans;
    visitor.elem = &t->element();
    visitor.combine = s.combine_errors;
    visitor.count = count;
    t->each(p, visitor);
    if (visitor.text.empty()) return {};
    // A list with no failures leaves the text empty and succeeds.
    return kit::Fail(kit::New(code::kValidation, visitor.text));
  }

  // Anything that is not a list goes through `Struct`, which yields nothing for non-records.
  std::vector<FieldError> errs = v.Struct(p, *t);
  if (errs.empty()) return {};
  std::string text;
  if (!s.combine_errors) {
    text = v.Translate(errs.front(), trans);
  } else {
    // With combining, every field error is translated and joined with ", " in the order they were
    // found.
    for (std::size_t i = 0; i < errs.size(); ++i) {
      if (i > 0) text += ", ";
      text += v.Translate(errs[i], trans);
    }
  }
  return kit::Fail(kit::New(code::kValidation, text));
}

}  // namespace detail

}  // namespace kit::validation
