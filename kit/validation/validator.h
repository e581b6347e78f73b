// The validator behind ValidateValue: rule checking, message tables per
// language, the language table and the process-wide validation cache.
//
// A Validator holds the custom rules of one cache entry and the translation
// functions registered for each Translator; a Translator holds one
// language's texts. Both are filled before they are shared and only read
// afterwards: every const member may be called from many threads at once.
// Most code needs only validation.h; this header is for the validation
// module itself and its tests.
#pragma once

#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "kit/common/format.h"
#include "kit/common/record.h"
#include "kit/common/result.h"
#include "kit/validation/validation.h"

namespace kit::validation {

void KitFormat(FormatState& st, ValueKind kind);

// One failed check.
struct FieldError {
  std::string Tag;  // the failing tag ("a|b=1" for alternatives)
  std::string ActualTag;
  std::string Namespace;        // "Record.label.label[0]"
  std::string StructNamespace;  // the same with declared names
  std::string Field;            // the label ("label[0]" inside a list)
  std::string StructField;      // the declared name
  std::string Param;
  ValueKind Kind = ValueKind::kAbsent;  // of the value, references looked through
  std::string Type;

  // The validator's own, untranslated text.
  std::string Error() const;
};
KIT_RECORD(FieldError, KIT_F(Tag), KIT_F(ActualTag), KIT_F(Namespace), KIT_F(StructNamespace),
           KIT_F(Field), KIT_F(StructField), KIT_F(Param), KIT_F(Kind), KIT_F(Type));

enum class PluralCategory { kOne, kOther };
// The cardinal category of a number written with `digits` fraction digits.
using PluralRule = PluralCategory (*)(double number, int digits);
PluralCategory EnglishPlural(double number, int digits);
PluralCategory OtherOnlyPlural(double number, int digits);

// One language's message texts. Texts hold {0}, {1}, ... placeholders.
class Translator {
 public:
  Translator(std::string locale, PluralRule rule);

  const std::string& Locale() const { return locale_; }

  // A plain text under a key; an existing key is replaced only with override.
  Result<void> Add(std::string_view key, std::string_view text, bool override);
  // A count text under a key for one plural category.
  Result<void> AddCardinal(std::string_view key, std::string_view text, PluralCategory category,
                           bool override);

  // The text of `key` with {i} replaced by params[i]; "Unknown Translation"
  // for a key without a text.
  Result<std::string> T(std::string_view key, std::initializer_list<std::string_view> params) const;
  // The count text of `key` for the category of `number` with {0} replaced by
  // `formatted`.
  Result<std::string> C(std::string_view key, double number, int digits,
                        std::string_view formatted) const;
  // `number` rounded to `digits` fraction digits, thousands grouped with ",".
  std::string FmtNumber(double number, int digits) const;

 private:
  std::string locale_;
  PluralRule rule_;
  std::map<std::string, std::string, std::less<>> texts_;
  std::map<std::string, std::map<PluralCategory, std::string>, std::less<>> counts_;
};

using TranslationFunc = std::function<std::string(const Translator&, const FieldError&)>;
using RegisterTranslationsFunc = std::function<Result<void>(Translator&)>;

class Validator {
 public:
  Validator() = default;

  // Registers a custom rule under `tag` (replacing a built-in rule of that
  // name). Only before the validator is shared.
  Result<void> RegisterValidation(std::string_view tag, ValidationFunc fn,
                                  bool call_even_if_null = false);

  // Runs `reg` on the translator at once and, when it succeeds, keeps `fn` as
  // the translation of `tag` for that translator. Only before sharing.
  Result<void> RegisterTranslation(std::string_view tag, Translator& trans,
                                   const RegisterTranslationsFunc& reg, TranslationFunc fn);

  // The failed checks of a record (references looked through), in field
  // order; empty when it passes or is not a record with a table.
  std::vector<FieldError> Struct(const void* value, const detail::TypeOps& ops) const;
  // The failed checks of one record against the table `info`.
  std::vector<FieldError> Fields(const void* record, const detail::RecordInfo& info) const;

  // The message of one failure in the translator's language; the failure's
  // own text when its tag has no translation.
  std::string Translate(const FieldError& fe, const Translator& trans) const;

  struct Custom {
    ValidationFunc fn;
    bool call_even_if_null = false;
  };
  const Custom* FindCustom(std::string_view tag) const;

 private:
  std::map<std::string, Custom, std::less<>> customs_;
  std::map<const Translator*, std::map<std::string, TranslationFunc, std::less<>>> translations_;
};

// A validator paired with its translator.
struct Tup2 {
  std::shared_ptr<const Validator> Validate;
  std::shared_ptr<const Translator> Trans;
};

// Message tables; each registers every tag's text and translation on the pair.
namespace en {
Result<void> RegisterDefaultTranslations(Validator& v, Translator& trans);
}
namespace zh {
Result<void> RegisterDefaultTranslations(Validator& v, Translator& trans);
}
namespace zh_tw {
Result<void> RegisterDefaultTranslations(Validator& v, Translator& trans);
}
namespace th {
Result<void> RegisterDefaultTranslations(Validator& v, Translator& trans);
}

// The pair of the language table under SupportedLanguage(lang).
const Tup2& NewValidator(std::string_view lang);

// The process-wide cache of pairs by cache name.
class ValidationCache {
 public:
  std::optional<Tup2> Get(std::string_view name) const;
  std::size_t Size() const;
  // The pair stored under `name`; when there is none, the language's pair
  // (its own validator copy holding `custom` when there are custom rules) is
  // stored and returned.
  Tup2 GenerateIfNotExist(const std::string& name, std::string_view lang,
                          const std::vector<CustomValidationRegisterFunc>& custom);

 private:
  struct NameHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>()(s); }
  };
  mutable std::shared_mutex mu_;
  std::unordered_map<std::string, Tup2, NameHash, std::equal_to<>> cache_;
};

ValidationCache& ProcessValidationCache();

}  // namespace kit::validation
