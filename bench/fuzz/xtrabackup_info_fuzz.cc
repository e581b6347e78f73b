// Feeds arbitrary bytes to ParseXtrabackupInfo as the backup's information
// file: it must not crash, a success must come with the three quoted texts'
// first and third, and the scratch folder must never outlive the call.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "velko-binary-operator/pkg/utils/hotbackup/xtrabackup_info.h"

namespace {

namespace fs = std::filesystem;

const fs::path& Backup() {
  static const fs::path root = [] {
    std::string t = fs::temp_directory_path().string() + "/xtrabackup_info_fuzz.XXXXXX";
    if (::mkdtemp(t.data()) == nullptr) std::abort();
    return fs::path(t);
  }();
  return root;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const fs::path& dir = Backup();
  {
    std::ofstream out(dir / "xtrabackup_info", std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  auto r = velko::utils::ParseXtrabackupInfo((dir / "xtrabackup_info").string(), "");
  if (r && (r->binlog_file_name.find('\'') != std::string::npos ||
            r->gtid.find('\'') != std::string::npos)) {
    std::abort();
  }
  if (fs::exists(dir / "_tmp")) std::abort();
  return 0;
}
