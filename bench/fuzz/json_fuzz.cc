// Feeds arbitrary text to the JSON reader and to record decoding: neither may
// crash, and a document that parses must survive a write and a re-read.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kit/common/json.h"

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
KIT_RECORD(Doc, KIT_F(Items, "items"), KIT_F(Props, "props"), KIT_F(On, "on"), KIT_F(Ratio, "ratio"));

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  Doc doc;
  (void)kit::json::Unmarshal(in, doc);
  auto v = kit::json::Parse(in);
  if (v) {
    auto again = kit::json::Parse(kit::json::Dump(*v));
    if (!again) std::abort();
  }
  return 0;
}
