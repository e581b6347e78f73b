// The SQL splitter on arbitrary scripts: it never reads outside the script
// (the sanitizer watches an exact-size copy), each piece is a view into the
// script, and the pieces joined with ";" give the script back. The password
// masker runs on the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "velko-binary-operator/pkg/utils/sql_text.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto copy = std::make_unique<char[]>(size == 0 ? 1 : size);
  if (size) std::memcpy(copy.get(), data, size);
  const std::string_view script(copy.get(), size);
  auto pieces = velko::utils::SplitSql(script);
  if (pieces) {
    std::string joined;
    for (std::size_t i = 0; i < pieces->size(); ++i) {
      const std::string_view p = (*pieces)[i];
      if (p.data() < script.data() || p.data() + p.size() > script.data() + script.size()) {
        std::abort();
      }
      if (i) joined += ';';
      joined += p;
    }
    if (joined != script) std::abort();
  }
  (void)velko::utils::MaskSqlPasswords(script);
  return 0;
}
