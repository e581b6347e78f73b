/*
 * Checks Compress against the system gzip tool in both directions. Round trips cover sizes around
 * the 4096-byte read buffer, and a test decompresses two members joined byte for byte. A last test
 * walks through the failures: a non-gzip source, a corrupted checksum, truncation, trailing bytes,
 * and empty or missing files.
 */
#include "velko-binary-operator/pkg/utils/gzip.h"

#include <gtest/gtest.h>

#include <fstream>
#include <random>

#include "testing/process.h"
#include "testing/temp_dir.h"
#include "velko-binary-operator/pkg/utils/files.h"

namespace velko::utils {
namespace {

using kit::testing::ReadFile;
using kit::testing::WriteFile;
using kit::testing::RunToEnd;

// Text that compresses the way binlogs do, with some noise in it.
std::string Sample(std::size_t n) {
  // The fixed seed makes Sample(n) the same on every call, which the concatenation test relies on
  // when it rebuilds its expected text.
  std::mt19937 rng(7);
  std::string s;
  s.reserve(n);
  while (s.size() < n) {
    s += "INSERT INTO t VALUES (" + std::to_string(rng() % 100000) + ", 'row');\n";
    // One random byte of any value, zero included, after each statement keeps the input from being
    // pure text.
    s += static_cast<char>(rng());
  }
  s.resize(n);
  return s;
}

class GzipTest : public ::testing::Test {
 protected:
  std::string P(std::string_view name) const { return tmp_.path() + "/" + std::string(name); }
  kit::testing::TempDir tmp_{"velko-gzip"};
};

TEST_F(GzipTest, CompressWritesOneMemberTheGzipToolAccepts) {
  const std::string data = Sample(3 * 1024 * 1024 + 123);
  WriteFile(P("binlog"), data);
  // The longer existing file checks that Compress truncates dest; leftover 'x' bytes after the
  // trailer would make the gzip tool reject the file.
  WriteFile(P("binlog.gz"), std::string(5 * 1024 * 1024, 'x'));  // an existing, longer file
  ASSERT_TRUE(Compress(P("binlog"), P("binlog.gz")).has_value());

  const std::string gz = ReadFile(P("binlog.gz"));
  // 18 bytes is the smallest gzip member: a 10-byte header plus an 8-byte trailer.
  ASSERT_GE(gz.size(), 18u);
  EXPECT_EQ(gz.substr(0, 3), "\x1f\x8b\x08");
  // A flags byte of 0 means the header has no optional fields.
  EXPECT_EQ(gz[3], '\0');                               // no name, comment or extra field
  EXPECT_EQ(gz.substr(4, 4), std::string(4, '\0'));    // modification time 0
  EXPECT_LT(gz.size(), data.size() / 2);

  EXPECT_EQ(RunToEnd({"/usr/bin/gzip", "-t", P("binlog.gz")}, tmp_.path()).status, 0);
  auto out = RunToEnd({"/usr/bin/gzip", "-dc", P("binlog.gz")}, tmp_.path());
  EXPECT_EQ(out.status, 0);
  EXPECT_TRUE(out.out == data) << "the gzip tool reads other bytes back";
}

TEST_F(GzipTest, RoundTripsAndReadsTheGzipTool) {
  // 0 takes the immediate Z_FINISH path, 4096 fills exactly one read, 4097 leaves one byte for a
  // second read, and 1 MiB spans many reads.
  for (std::size_t n : {0u, 1u, 4096u, 4097u, 1u << 20}) {
    SCOPED_TRACE(n);
    const std::string data = Sample(n);
    WriteFile(P("in"), data);
    ASSERT_TRUE(Compress(P("in"), P("in.gz")).has_value());
    ASSERT_TRUE(Decompress(P("in.gz"), P("back")).has_value());
    EXPECT_TRUE(ReadFile(P("back")) == data);
  }
  const std::string data = Sample(700 * 1024);
  WriteFile(P("tool"), data);
  // The tool's own output may carry header fields that Compress never writes, such as the file
  // name; -k keeps the source and -f overwrites an existing tool.gz.
  ASSERT_EQ(RunToEnd({"/usr/bin/gzip", "-6", "-k", "-f", P("tool")}, tmp_.path()).status, 0);
  ASSERT_TRUE(Decompress(P("tool.gz"), P("tool.out")).has_value());
  EXPECT_TRUE(ReadFile(P("tool.out")) == data);
}

TEST_F(GzipTest, ConcatenatedMembersAreReadInTurn) {
  WriteFile(P("a"), "first part\n");
  WriteFile(P("b"), Sample(300000));
  ASSERT_TRUE(Compress(P("a"), P("a.gz")).has_value());
  ASSERT_TRUE(Compress(P("b"), P("b.gz")).has_value());
  // Joining the bytes of two gzip files gives one valid file of two members.
  WriteFile(P("ab.gz"), ReadFile(P("a.gz")) + ReadFile(P("b.gz")));
  ASSERT_TRUE(Decompress(P("ab.gz"), P("ab")).has_value());
  EXPECT_TRUE(ReadFile(P("ab")) == "first part\n" + Sample(300000));
}

TEST_F(GzipTest, DecompressFaults) {
  WriteFile(P("plain"), "not gzip at all");
  auto not_gzip = Decompress(P("plain"), P("out1"));
  ASSERT_FALSE(not_gzip.has_value());
  EXPECT_EQ(not_gzip.error().Text(), "gzip: invalid header");
  EXPECT_FALSE(ExistsPath(P("out1")));  // failed before the destination

  WriteFile(P("data"), Sample(100000));
  ASSERT_TRUE(Compress(P("data"), P("data.gz")).has_value());
  const std::string gz = ReadFile(P("data.gz"));

  std::string bad_crc = gz;
  // The trailer is the CRC-32 followed by the 4-byte length, so size - 6 falls inside the CRC.
  bad_crc[bad_crc.size() - 6] ^= 0x01;  // inside the CRC-32 of the trailer
  WriteFile(P("crc.gz"), bad_crc);
  EXPECT_FALSE(Decompress(P("crc.gz"), P("out2")).has_value());

  WriteFile(P("cut.gz"), gz.substr(0, gz.size() / 2));
  auto cut = Decompress(P("cut.gz"), P("out3"));
  ASSERT_FALSE(cut.has_value());
  EXPECT_EQ(cut.error().Text(), "unexpected EOF");

  // Trailing bytes that do not begin with 0x1f are rejected as an invalid header, even though the
  // member before them is intact.
  WriteFile(P("tail.gz"), gz + "garbage");
  EXPECT_FALSE(Decompress(P("tail.gz"), P("out4")).has_value());

  WriteFile(P("empty"), "");
  EXPECT_FALSE(Decompress(P("empty"), P("out5")).has_value());
  EXPECT_FALSE(Decompress(P("missing"), P("out6")).has_value());
  EXPECT_FALSE(Compress(P("missing"), P("out7")).has_value());
}

}  // namespace
}  // namespace velko::utils
