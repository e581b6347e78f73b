// The shape shared by every language's message table (internal to
// kit/validation).
//
// Each language gives a text for each of the 78 tags (empty for the seven
// size and comparison families, which register their own keys), the keys of
// those families, the text of the error for a comparison on a record, and
// where its translation failures are reported. RegisterLanguage registers it
// all on a validator and translator pair, tag by tag in table order.
#pragma once

#include <span>
#include <string_view>

#include "kit/common/error.h"
#include "kit/common/result.h"
#include "kit/validation/validator.h"

namespace kit::validation::messages {

inline constexpr int kTagCount = 78;

// The tags, in table order.
extern const std::string_view kTags[kTagCount];

struct FamilyKey {
  std::string_view key;       // "min-string", "min-string-character", ...
  bool count;                 // a count text (per plural category) or a plain one
  std::string_view text;      // the text for the category other
  std::string_view one = {};  // count texts: the text for the category one, if any
};

struct Language {
  std::string_view texts[kTagCount];  // by kTags; empty for the families
  std::span<const FamilyKey> len, min, max, lt, lte, gt, gte;
  std::string_view struct_type_error;  // with %s for the tag
  // A failed translation of a family (the error) or of any other tag (the failure).
  void (*warn_error)(std::string_view tag, const kit::Error& err);
  void (*warn_field)(std::string_view tag, const FieldError& fe);
};

Result<void> RegisterLanguage(Validator& v, Translator& trans, const Language& lang);

// One line on standard error with the date and time in front
// ("2024/01/31 09:05:00 text").
void PlainLog(std::string_view text);
// Text written to standard output as it is, with no line end.
void PrintOut(std::string_view text);

}  // namespace kit::validation::messages
