// The signs of a secret written the plain way, for tests.
#pragma once

#include <string_view>

namespace kit::masker {

// Whether `name` holds a secret word or a short word of its own (ASCII
// letters only): a lowered copy searched for each word.
bool ReferenceIsSecretName(std::string_view name);

}  // namespace kit::masker
