// A record's text members are written with their keys in one step when
// neither needs escapes; the text must be the one the value tree of the same
// record dumps, escapes and all.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <vector>

#include "kit/common/json.h"
#include "kit/common/json_value.h"

namespace jpt {

struct Row {
  std::string Name;
  std::string Note;
  std::vector<std::string> Tags;
  std::map<std::string, std::string> Labels;
  std::string Quoted;
};
KIT_RECORD(Row, KIT_F(Name, "name"), KIT_F(Note, "note", kit::kOmitEmpty), KIT_F(Tags, "tags"),
           KIT_F(Labels, "labels"), KIT_F(Quoted, "quo\"ted", kit::kAsString));

std::string RandomText(std::mt19937& rng) {
  static const std::string kOdd = std::string("\"\\<>&\n\t\x01\x7f\xC3\xA9\xE2\x80\xA8\xFF", 16);
  std::string s;
  const std::size_t len = rng() % 40;
  for (std::size_t i = 0; i < len; ++i) {
    s += rng() % 12 == 0 ? kOdd[rng() % kOdd.size()] : static_cast<char>('a' + rng() % 26);
  }
  return s;
}

TEST(JsonPlainText, SameAsValueTreeDump) {
  std::vector<std::vector<Row>> cases = {
      {},
      {Row{}},
      {Row{"information_schema", "", {"utf8mb3"}, {{"charset", "utf8mb3"}}}},
      {Row{"a\"b", "<script>", {"x\\y", ""}, {{"k\"ey", "v&v"}, {"", "empty key"}}}},
  };
  std::mt19937 rng(7);
  for (int round = 0; round < 500; ++round) {
    std::vector<Row> rows(rng() % 4);
    for (Row& r : rows) {
      r.Name = RandomText(rng);
      r.Note = RandomText(rng);
      r.Quoted = RandomText(rng);
      for (std::size_t i = rng() % 3; i > 0; --i) r.Tags.push_back(RandomText(rng));
      for (std::size_t i = rng() % 3; i > 0; --i) r.Labels[RandomText(rng)] = RandomText(rng);
    }
    cases.push_back(std::move(rows));
  }
  for (const auto& rows : cases) {
    auto text = kit::json::Marshal(rows);
    ASSERT_TRUE(text.has_value());
    ASSERT_EQ(*text, kit::json::Dump(kit::json::ToValue(rows)));
  }
}

}  // namespace jpt
