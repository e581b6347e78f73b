#include "velko-binary-operator/pkg/utils/tar.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <tuple>

#include "testing/process.h"
#include "testing/temp_dir.h"
#include "velko-binary-operator/pkg/utils/files.h"

namespace velko::utils {
namespace {

namespace fs = std::filesystem;
using kit::testing::ReadFile;
using kit::testing::WriteFile;
using kit::testing::RunToEnd;

struct Entry {
  std::string name;
  char type;  // '0' file, '5' folder, '2' link, '3' character device
  std::string data;
  std::string link;
};

// The entries of an archive as libarchive reads them.
std::vector<Entry> Entries(const std::string& path) {
  std::vector<Entry> out;
  archive* a = archive_read_new();
  archive_read_support_format_tar(a);
  if (archive_read_open_filename(a, path.c_str(), 10240) != ARCHIVE_OK) {
    archive_read_free(a);
    return out;
  }
  archive_entry* e = nullptr;
  while (archive_read_next_header(a, &e) == ARCHIVE_OK) {
    Entry x;
    x.name = archive_entry_pathname(e);
    switch (archive_entry_filetype(e)) {
      case AE_IFREG: x.type = '0'; break;
      case AE_IFDIR: x.type = '5'; break;
      case AE_IFLNK: x.type = '2'; break;
      default: x.type = '?';
    }
    if (archive_entry_symlink(e) != nullptr) x.link = archive_entry_symlink(e);
    char buf[8192];
    for (la_ssize_t n; (n = archive_read_data(a, buf, sizeof buf)) > 0;) x.data.append(buf, n);
    out.push_back(std::move(x));
  }
  archive_read_free(a);
  return out;
}

// Writes an archive holding exactly the given entries, names as they stand.
void Build(const std::string& path, const std::vector<Entry>& entries) {
  archive* a = archive_write_new();
  archive_write_set_format_pax_restricted(a);
  ASSERT_EQ(archive_write_open_filename(a, path.c_str()), ARCHIVE_OK);
  for (const Entry& x : entries) {
    archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, x.name.c_str());
    archive_entry_set_filetype(e, x.type == '5' ? AE_IFDIR : x.type == '2' ? AE_IFLNK : AE_IFREG);
    archive_entry_set_perm(e, x.type == '5' ? 0755 : 0640);
    if (x.type == '2') archive_entry_set_symlink(e, x.link.c_str());
    if (x.type == '0') archive_entry_set_size(e, static_cast<la_int64_t>(x.data.size()));
    archive_write_header(a, e);
    if (x.type == '0') archive_write_data(a, x.data.data(), x.data.size());
    archive_entry_free(e);
  }
  archive_write_close(a);
  archive_write_free(a);
}

class TarTest : public ::testing::Test {
 protected:
  std::string P(std::string_view rel) const { return (dir_ / rel).string(); }
  kit::testing::TempDir tmp_{"velko-tar"};
  fs::path dir_{tmp_.path()};
};

TEST_F(TarTest, PackWalksTheFolderFirstAndInNameOrder) {
  WriteFile(dir_ / "x/F/a/b.txt", "bee");
  WriteFile(dir_ / "x/F/c.txt", "sea");
  WriteFile(dir_ / "x/F/B.txt", "upper");
  ASSERT_TRUE(Pack(P("x"), "F", P("out.tar")).has_value());

  const std::vector<Entry> got = Entries(P("out.tar"));
  std::vector<std::pair<std::string, char>> names;
  for (const auto& e : got) names.emplace_back(e.name, e.type);
  // Folders carry the trailing "/" that the tar format gives their names.
  EXPECT_EQ(names, (std::vector<std::pair<std::string, char>>{
                       {"F/", '5'}, {"F/B.txt", '0'}, {"F/a/", '5'}, {"F/a/b.txt", '0'},
                       {"F/c.txt", '0'}}));
  EXPECT_EQ(got[3].data, "bee");

  // GNU tar lists the same, with owners and sizes.
  auto listing = RunToEnd({"/usr/bin/tar", "-tvf", P("out.tar")}, tmp_.path());
  ASSERT_EQ(listing.status, 0) << listing.err;
  std::istringstream lines(listing.out);
  std::vector<std::string> rows;
  for (std::string l; std::getline(lines, l);) rows.push_back(l);
  ASSERT_EQ(rows.size(), 5u) << listing.out;
  const std::string owner = ::getpwuid(::geteuid())->pw_name;
  EXPECT_EQ(rows[0].substr(0, 10), "drwxr-xr-x");
  EXPECT_NE(rows[0].find(" " + owner + "/"), std::string::npos) << rows[0];
  EXPECT_TRUE(rows[3].ends_with(" F/a/b.txt")) << rows[3];
  EXPECT_NE(rows[3].find(" 3 "), std::string::npos) << rows[3];  // the size
}

TEST_F(TarTest, PackKeepsModeBitsTimesAndLinksWithoutTarget) {
  WriteFile(dir_ / "b/D/run.sh", "#!/bin/sh\n");
  fs::permissions(dir_ / "b/D/run.sh", fs::perms(04751));
  fs::create_directory(dir_ / "b/D/shared");
  fs::permissions(dir_ / "b/D/shared", fs::perms(03775));
  fs::create_symlink("/etc/passwd", dir_ / "b/D/link");
  const std::string long_name(120, 'n');  // beyond ustar's name field
  WriteFile(dir_ / "b/D" / long_name, "long");
  struct timespec times[2] = {{1700000000, 987654321}, {1700000000, 987654321}};
  ASSERT_EQ(::utimensat(AT_FDCWD, P("b/D/run.sh").c_str(), times, 0), 0);

  ASSERT_TRUE(Pack(P("b/"), "D/", P("d.tar")).has_value());
  archive* a = archive_read_new();
  archive_read_support_format_tar(a);
  ASSERT_EQ(archive_read_open_filename(a, P("d.tar").c_str(), 10240), ARCHIVE_OK);
  archive_entry* e = nullptr;
  // perm, mtime, link target, owner name, type
  std::map<std::string, std::tuple<int, long, std::string, std::string, int>> seen;
  while (archive_read_next_header(a, &e) == ARCHIVE_OK) {
    seen[archive_entry_pathname(e)] = {archive_entry_perm(e), archive_entry_mtime(e),
                                       archive_entry_symlink(e) ? archive_entry_symlink(e) : "",
                                       archive_entry_uname(e) ? archive_entry_uname(e) : "",
                                       static_cast<int>(archive_entry_filetype(e))};
  }
  archive_read_free(a);
  ASSERT_EQ(seen.count("D/run.sh"), 1u);
  EXPECT_EQ(std::get<0>(seen["D/run.sh"]), 04751);
  EXPECT_EQ(std::get<1>(seen["D/run.sh"]), 1700000000);
  EXPECT_EQ(std::get<0>(seen["D/shared/"]), 03775);
  // A link is stored as a link, without its target.
  EXPECT_EQ(std::get<4>(seen["D/link"]), AE_IFLNK);
  EXPECT_EQ(std::get<2>(seen["D/link"]), "");
  EXPECT_EQ(seen.count("D/" + long_name), 1u);
  EXPECT_FALSE(std::get<3>(seen["D/run.sh"]).empty());
  EXPECT_EQ(RunToEnd({"/usr/bin/tar", "-tvf", P("d.tar")}, tmp_.path()).status, 0);
}

TEST_F(TarTest, PackFailures) {
  auto missing = Pack(P("x"), "nothing", P("missing.tar"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(ExistsPath(P("missing.tar")));  // created, then left as it was

  fs::create_directories(dir_ / "s/S");
  const std::string sock = P("s/S/sock");
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, sock.c_str(), sizeof addr.sun_path - 1);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  EXPECT_FALSE(Pack(P("s"), "S", P("sock.tar")).has_value());
  ::close(fd);

  EXPECT_FALSE(Pack(P("x"), "F", P("no/such/dir/out.tar")).has_value());
}

TEST_F(TarTest, UnPackOfPackRestoresTheFolder) {
  std::string big(3 * 1024 * 1024 + 5, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i % 251);
  WriteFile(dir_ / "src/2024-05-01/ibdata1", big);
  WriteFile(dir_ / "src/2024-05-01/db/t1.ibd", "table");
  fs::create_directories(dir_ / "src/2024-05-01/empty");
  fs::permissions(dir_ / "src/2024-05-01/db/t1.ibd", fs::perms(0640));
  ASSERT_TRUE(Pack(P("src"), "2024-05-01", P("backup.tar")).has_value());

  auto root = UnPack(P("backup.tar"), P("restore/day"));  // the target is made as needed
  ASSERT_TRUE(root.has_value()) << root.error().Text();
  EXPECT_EQ(*root, P("restore/day/2024-05-01"));
  EXPECT_TRUE(ReadFile(P("restore/day/2024-05-01/ibdata1")) == big);
  EXPECT_EQ(ReadFile(P("restore/day/2024-05-01/db/t1.ibd")), "table");
  EXPECT_TRUE(ExistsDir(P("restore/day/2024-05-01/empty")));
  EXPECT_EQ(fs::status(P("restore/day/2024-05-01/db/t1.ibd")).permissions(), fs::perms(0640));

  // What it makes is closed to others whatever the headers say (0755):
  // the target's missing parents and every folder of the archive.
  for (const char* d : {"restore", "restore/day", "restore/day/2024-05-01",
                        "restore/day/2024-05-01/db", "restore/day/2024-05-01/empty"}) {
    EXPECT_EQ(fs::status(P(d)).permissions(), fs::perms(0700)) << d;
  }

  // Existing files are emptied and rewritten; existing folders stay.
  WriteFile(dir_ / "restore/day/2024-05-01/db/t1.ibd", std::string(100, 'z'));
  ASSERT_TRUE(UnPack(P("backup.tar"), P("restore/day/")).has_value());
  EXPECT_EQ(ReadFile(P("restore/day/2024-05-01/db/t1.ibd")), "table");
}

TEST_F(TarTest, UnPackReadsArchivesOfGnuTar) {
  const std::string long_name(150, 'q');
  WriteFile(dir_ / "g/G/sub" / long_name, "deep");
  ASSERT_EQ(RunToEnd({"/usr/bin/tar", "-cf", P("gnu.tar"), "-C", P("g"), "G"}, tmp_.path()).status, 0);
  auto root = UnPack(P("gnu.tar"), P("out"));
  ASSERT_TRUE(root.has_value()) << root.error().Text();
  EXPECT_EQ(*root, P("out/G"));
  EXPECT_EQ(ReadFile(P("out/G/sub/") + long_name), "deep");
}

TEST_F(TarTest, UnPackOrderAndSkippedEntries) {
  // A file listed before its folder: the folder does not exist yet.
  Build(P("late.tar"), {{"L/f.txt", '0', "x", ""}, {"L/", '5', "", ""}});
  EXPECT_FALSE(UnPack(P("late.tar"), P("late")).has_value());

  // Links are skipped; no folder entry gives an empty root.
  fs::create_directories(dir_ / "flat");
  Build(P("flat.tar"), {{"a.txt", '0', "a", ""}, {"ln", '2', "", "a.txt"}});
  auto root = UnPack(P("flat.tar"), P("flat"));
  ASSERT_TRUE(root.has_value());
  EXPECT_EQ(*root, "");
  EXPECT_EQ(ReadFile(P("flat/a.txt")), "a");
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir_ / "flat/ln")));

  // A file that cannot be created is reported, not passed over.
  fs::create_directories(dir_ / "busy/B/f.txt");  // a folder where the file goes
  Build(P("busy.tar"), {{"B/", '5', "", ""}, {"B/f.txt", '0', "data", ""}});
  EXPECT_FALSE(UnPack(P("busy.tar"), P("busy")).has_value());

  EXPECT_FALSE(UnPack(P("missing.tar"), P("m")).has_value());
  WriteFile(dir_ / "junk.tar", std::string(1024, 'j'));
  EXPECT_FALSE(UnPack(P("junk.tar"), P("j")).has_value());
}

// A ustar header block written field by field from the format: name,
// mode, uid, gid, size, mtime, checksum, type, link name, "ustar\0" "00",
// owner and group names, device numbers, prefix.
std::string UstarHeader(const std::string& name, char type, std::size_t size) {
  std::string h(512, '\0');
  auto put = [&](std::size_t at, const std::string& v) { h.replace(at, v.size(), v); };
  auto octal = [](std::uint64_t v, int width) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%0*llo", width - 1, static_cast<unsigned long long>(v));
    return std::string(buf);
  };
  put(0, name);
  put(100, octal(type == '5' ? 0755 : 0644, 8));
  put(108, octal(0, 8));
  put(116, octal(0, 8));
  put(124, octal(size, 12));
  put(136, octal(1700000000, 12));
  h[156] = type;
  put(257, std::string("ustar\0"
                       "00",
                       8));
  put(265, "root");
  put(297, "root");
  put(148, std::string(8, ' '));
  unsigned sum = 0;
  for (unsigned char c : h) sum += c;
  char chk[8];
  std::snprintf(chk, sizeof chk, "%06o", sum);
  put(148, std::string(chk, 6) + std::string("\0 ", 2));
  return h;
}

// An entry: its header, then its data padded to whole blocks.
std::string UstarEntry(const std::string& name, char type, const std::string& data = "") {
  std::string out = UstarHeader(name, type, data.size());
  out += data;
  out.append((512 - data.size() % 512) % 512, '\0');
  return out;
}

// The reader takes the end of the file after a whole entry for the end of
// the archive; only the two zero blocks that end an archive tell that it
// arrived whole.
TEST_F(TarTest, UnPackRequiresTheEndOfArchiveBlocks) {
  const std::string dir = UstarEntry("D/", '5');
  const std::string a = UstarEntry("D/a", '0', "alpha");
  const std::string b = UstarEntry("D/b", '0', std::string(600, 'b'));
  // A last entry whose data are zeros, followed by one zero block only: its
  // padding and that block look like an end marker to a bare tail check.
  const std::string zeros = UstarEntry("D/z", '0', std::string(700, '\0'));
  const std::string end(1024, '\0');
  const std::string body = dir + a + b;
  const struct {
    std::string name;
    std::string bytes;
    bool whole;
  } cases[] = {
      {"whole, padded to a 10240-byte record",
       body + end + std::string(10240 - (body.size() + 1024) % 10240, '\0'), true},
      {"whole, no record padding", body + end, true},
      {"whole, last entry a folder", dir + a + UstarEntry("D/e/", '5') + end, true},
      {"whole, zero-filled last file", body + zeros + end, true},
      {"cut between two entries", dir + a, false},
      {"cut after the last entry", body, false},
      {"only one zero block", body + std::string(512, '\0'), false},
      {"one and a half zero blocks", body + std::string(768, '\0'), false},
      {"zero-filled last file, one zero block", body + zeros + std::string(512, '\0'), false},
      {"cut inside an entry's data", body.substr(0, dir.size() + a.size() + 512 + 100), false},
      {"cut inside a header", body.substr(0, dir.size() + a.size() + 200), false},
      {"a zero block, then data", body + std::string(512, '\0') + std::string(512, 'x'), false},
      {"empty file", "", false},
  };
  int i = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string tar = P("cut" + std::to_string(i) + ".tar");
    const std::string out = P("cut" + std::to_string(i++));
    WriteFile(tar, c.bytes);
    auto root = UnPack(tar, out);
    EXPECT_EQ(root.has_value(), c.whole) << (root ? *root : root.error().Text());
    if (c.whole && root) {
      EXPECT_EQ(*root, out + "/D");
      EXPECT_EQ(ReadFile(out + "/D/a"), "alpha");
    }
  }
  // GNU tar agrees on the whole ones.
  EXPECT_EQ(RunToEnd({"/usr/bin/tar", "-tf", P("cut0.tar")}, tmp_.path()).status, 0);
  // Our own archives end as they must.
  WriteFile(dir_ / "own/O/f", "x");
  ASSERT_TRUE(Pack(P("own"), "O", P("own.tar")).has_value());
  EXPECT_TRUE(UnPack(P("own.tar"), P("own-out")).has_value());
}

TEST_F(TarTest, HostileArchivesWriteNothingOutside) {
  fs::create_directories(dir_ / "outside");
  fs::create_directories(dir_ / "t");
  fs::create_symlink(dir_ / "outside", dir_ / "t/escape");  // a link already in the target
  const struct {
    std::string name;
    std::vector<Entry> entries;
  } cases[] = {
      {"parent elements", {{"R/", '5', "", ""}, {"R/../../outside/evil", '0', "x", ""}}},
      {"parent folder", {{"../outside/made/", '5', "", ""}}},
      {"absolute name", {{P("outside/abs"), '0', "x", ""}}},
      {"absolute folder", {{P("outside/absdir/"), '5', "", ""}}},
      {"through a link in the target", {{"escape/evil", '0', "x", ""}}},
      {"folder through a link", {{"escape/sub/", '5', "", ""}}},
      {"link entry, then through it",
       {{"R/", '5', "", ""}, {"R/l", '2', "", P("outside")}, {"R/l/evil", '0', "x", ""}}},
      {"onto the link itself", {{"escape", '0', "x", ""}}},
  };
  int i = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string tar = P("hostile" + std::to_string(i++) + ".tar");
    Build(tar, c.entries);
    EXPECT_FALSE(UnPack(tar, P("t")).has_value());
    EXPECT_TRUE(fs::is_empty(dir_ / "outside"));
    EXPECT_TRUE(fs::is_symlink(dir_ / "t/escape"));
  }
}

}  // namespace
}  // namespace velko::utils
