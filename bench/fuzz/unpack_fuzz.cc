// Feeds arbitrary bytes to UnPack as a tar archive: it must not crash, and
// whatever the archive says, nothing may be written outside the target
// folder, nor may a link be made inside it.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "velko-binary-operator/pkg/utils/tar.h"

namespace {

namespace fs = std::filesystem;

const fs::path& Sandbox() {
  static const fs::path root = [] {
    std::string t = fs::temp_directory_path().string() + "/unpack_fuzz.XXXXXX";
    if (::mkdtemp(t.data()) == nullptr) std::abort();
    fs::create_directories(fs::path(t) / "outside");
    // A link already in the target that leads out.
    fs::create_directories(fs::path(t) / "target");
    fs::create_directory_symlink(fs::path(t) / "outside", fs::path(t) / "target" / "escape");
    return fs::path(t);
  }();
  return root;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const fs::path& root = Sandbox();
  const fs::path archive = root / "in.tar";
  {
    std::ofstream out(archive, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  (void)velko::utils::UnPack(archive.string(), (root / "target").string());

  if (!fs::is_empty(root / "outside")) std::abort();
  for (const auto& e : fs::directory_iterator(root)) {
    const std::string name = e.path().filename().string();
    if (name != "outside" && name != "target" && name != "in.tar") std::abort();
  }
  for (const auto& e : fs::recursive_directory_iterator(root / "target")) {
    if (e.is_symlink() && e.path().filename() != "escape") std::abort();
  }
  // Back to the starting state for the next input.
  for (const auto& e : fs::directory_iterator(root / "target")) {
    if (e.path().filename() != "escape") fs::remove_all(e.path());
  }
  return 0;
}
