// A consuming scan reads what the copying scan reads, stops where it stops,
// and leaves the row's texts moved out.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "velko-binary-operator/pkg/mysql/db.h"

namespace velko::mysql {
namespace {

struct Scanned {
  std::string a, b;
  std::int64_t n = -1;
  bool ok = false;
  std::string error;
  bool operator==(const Scanned&) const = default;
};

Scanned Read(RowScan&& scan) {
  Scanned s;
  scan.NullText(s.a).Int(s.n).Text(s.b);
  s.ok = scan.ok();
  s.error = scan.error();
  return s;
}

TEST(RowScanConsumeTest, ReadsAsTheCopyingScan) {
  const std::string long_text(40, 'x');  // past the short-text buffer
  const std::vector<Row> rows = {
      {long_text, "7", "information_schema"},
      {std::nullopt, "0", ""},
      {"a", std::nullopt, "not read"},   // NULL where a number is wanted
      {"a", "x1", "not read"},           // not a number
      {"a", "1", std::nullopt},          // NULL text
      {"a", "2"},                        // too few columns
      {"a", "3", "b", "extra ignored"},
  };
  for (std::size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(i);
    const Scanned copied = Read(RowScan(rows[i]));
    Row row = rows[i];
    const Scanned consumed = Read(RowScan::Consuming(row));
    EXPECT_EQ(consumed, copied);
    // A long text read is moved out, not copied; columns not read stay.
    if (i == 0) {
      EXPECT_EQ(row[0], std::optional<std::string>(std::string()));
    }
    if (rows[i].size() > 3) {
      EXPECT_EQ(row[3], rows[i][3]);
    }
  }
}

}  // namespace
}  // namespace velko::mysql
