// Feeds arbitrary text to the JSON reader and to record decoding: neither may
// crash, a document that parses must survive a write and a re-read, and
// reading a record straight from the text must give what reading it from the
// parsed value gives (the same record, or the same error text).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kit/common/json_value.h"

namespace {

struct Item {
  std::string Name;
  std::int64_t Size = 0;
  std::optional<std::vector<std::string>> Tags;
};
KIT_RECORD(Item, KIT_F(Name, "name"), KIT_F(Size, "size"), KIT_F(Tags, "tags", kit::kOmitEmpty));

struct Doc {
  std::vector<Item> Items;
  std::map<std::string, std::string> Props;
  bool On = false;
  double Ratio = 0;
};
KIT_RECORD(Doc, KIT_F(Items, "items"), KIT_F(Props, "props"), KIT_F(On, "on"),
           KIT_F(Ratio, "ratio"));

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  Doc doc;
  auto read = kit::json::Unmarshal(in, doc);
  auto v = kit::json::Parse(in);
  Doc from_value;
  std::optional<kit::Error> want;
  if (!v) {
    want = v.error();
  } else if (auto r = kit::json::FromValue(*v, from_value); !r) {
    want = r.error();
  }
  if (read.has_value() == want.has_value()) std::abort();
  if (want && read.error().Text() != want->Text()) std::abort();
  auto a = kit::json::Marshal(doc);
  auto b = kit::json::Marshal(from_value);
  if (a.has_value() != b.has_value() || (a && *a != *b)) std::abort();
  if (v) {
    auto again = kit::json::Parse(kit::json::Dump(*v));
    if (!again) std::abort();
  }
  return 0;
}
