// archive_compare: the database operator's backup archive functions beside
// the tools they stand in for, on the same data in the same run.
//
//   archive_compare [--rounds N] [--dir D]
//
//   pack  Pack of a 256 MiB folder (64 files of 4 MiB and 256 small ones in
//         8 subfolders) beside GNU `tar -cf` of the same folder;
//   gzip  Compress of a 64 MiB file of binlog-like text beside `gzip -6 -c`.
// Each target runs N rounds (default 3), interleaved with its tool, after one
// warm-up; the best round counts. The data lives in a temporary folder under
// D (default /tmp), so both sides read from the page cache and write to the
// same file system. The last line of each pair gives the function's time as
// a share of the tool's (target: at most 100%).
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <string_view>

#include "velko-binary-operator/pkg/utils/gzip.h"
#include "velko-binary-operator/pkg/utils/tar.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

void Fail(const std::string& what) {
  std::fprintf(stderr, "archive_compare: %s\n", what.c_str());
  std::exit(1);
}

void Write(const fs::path& p, const std::string& data) {
  std::ofstream out(p, std::ios::binary);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
  if (!out) Fail("cannot write " + p.string());
}

// "t<n><suffix>", appended piece by piece: GCC 12 misreads "t" + text as an
// overlapping copy (-Wrestrict).
std::string TableFile(int n, std::string_view suffix) {
  std::string name = "t";
  name += std::to_string(n);
  name += suffix;
  return name;
}

// Bytes that do not compress, like the pages of a data file.
std::string RandomBytes(std::size_t n, std::mt19937_64& rng) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i + 8 <= n; i += 8) {
    const std::uint64_t v = rng();
    std::memcpy(s.data() + i, &v, 8);
  }
  return s;
}

// Text with the repetition and the noise of a row-based binlog dump.
std::string BinlogText(std::size_t n, std::mt19937_64& rng) {
  static constexpr const char* kWords[] = {"INSERT INTO", "UPDATE", "orders", "customers", "SET",
                                           "WHERE id =", "VALUES", "status", "'shipped'", "'new'"};
  std::string s;
  s.reserve(n + 256);
  while (s.size() < n) {
    s += "#240501 10:";
    s += std::to_string(rng() % 60);
    s += " server id 1  end_log_pos ";
    s += std::to_string(rng() % 100000000);
    s += " CRC32 0x";
    s += std::to_string(rng() % 0xffffffff);
    s += '\n';
    for (int w = 0; w < 6; ++w) {
      s += kWords[rng() % 10];
      s += ' ';
    }
    s += std::to_string(rng() % 1000000);
    s += ";\n";
  }
  s.resize(n);
  return s;
}

double Seconds(const std::function<void()>& fn) {
  const auto start = Clock::now();
  fn();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

void Shell(const std::string& command) {
  const int rc = std::system(command.c_str());
  if (rc == -1 || !WIFEXITED(rc) || WEXITSTATUS(rc) != 0) Fail("command failed: " + command);
}

std::string Quote(const std::string& s) { return "'" + s + "'"; }

struct Pair {
  double function = 1e9;
  double tool = 1e9;
};

void Report(const char* name, const char* tool, double mib, const Pair& p) {
  std::printf("%-6s function   %8.1f MiB/s  (best %.3f s)\n", name, mib / p.function, p.function);
  std::printf("%-6s %-10s %8.1f MiB/s  (best %.3f s)\n", name, tool, mib / p.tool, p.tool);
  std::printf("%-6s function time / tool time = %.0f%% (target <= 100%%)\n", name,
              100.0 * p.function / p.tool);
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 3;
  std::string base = "/tmp";
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a == "--rounds" && i + 1 < argc) {
      rounds = std::atoi(argv[++i]);
    } else if (a == "--dir" && i + 1 < argc) {
      base = argv[++i];
    } else {
      Fail("usage: archive_compare [--rounds N] [--dir D]");
    }
  }
  std::string tmpl = base + "/archive_compare.XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) Fail("cannot make a folder under " + base);
  const fs::path root = tmpl;

  std::mt19937_64 rng(42);
  // 64 x 4 MiB + 256 x 4 KiB = 257 MiB of data in the folder to pack.
  const fs::path folder = root / "backup";
  for (int d = 0; d < 8; ++d) {
    const fs::path sub = folder / ("db" + std::to_string(d));
    fs::create_directories(sub);
    for (int f = 0; f < 8; ++f) Write(sub / TableFile(f, ".ibd"), RandomBytes(4 << 20, rng));
    for (int f = 0; f < 32; ++f) Write(sub / TableFile(f, ".frm"), RandomBytes(4096, rng));
  }
  const double pack_mib = (64 * 4.0) + 256 * 4096.0 / (1 << 20);
  const fs::path binlog = root / "mysql-bin.000001";
  Write(binlog, BinlogText(64 << 20, rng));

  const std::string pack_out = (root / "pack.tar").string();
  const std::string tar_out = (root / "tool.tar").string();
  const std::string gz_out = (root / "function.gz").string();
  const std::string gzip_out = (root / "tool.gz").string();
  auto pack = [&] {
    if (auto r = velko::utils::Pack(root.string(), "backup", pack_out); !r) Fail(r.error().Text());
  };
  auto tar = [&] { Shell("tar -cf " + Quote(tar_out) + " -C " + Quote(root.string()) + " backup"); };
  auto compress = [&] {
    if (auto r = velko::utils::Compress(binlog.string(), gz_out); !r) Fail(r.error().Text());
  };
  auto gzip = [&] { Shell("gzip -6 -c " + Quote(binlog.string()) + " > " + Quote(gzip_out)); };

  Pair packs, gzips;
  pack();
  tar();
  for (int r = 0; r < rounds; ++r) {
    packs.function = std::min(packs.function, Seconds(pack));
    packs.tool = std::min(packs.tool, Seconds(tar));
  }
  compress();
  for (int r = 0; r < rounds; ++r) {
    gzips.function = std::min(gzips.function, Seconds(compress));
    gzips.tool = std::min(gzips.tool, Seconds(gzip));
  }
  std::printf("pack: %.0f MiB folder, archive %.1f MiB (tool %.1f MiB)\n", pack_mib,
              fs::file_size(pack_out) / 1048576.0, fs::file_size(tar_out) / 1048576.0);
  Report("pack", "tar -cf", pack_mib, packs);
  std::printf("gzip: 64 MiB file, output %.1f MiB (tool %.1f MiB)\n",
              fs::file_size(gz_out) / 1048576.0, fs::file_size(gzip_out) / 1048576.0);
  Report("gzip", "gzip -6", 64.0, gzips);
  fs::remove_all(root);
  return 0;
}
