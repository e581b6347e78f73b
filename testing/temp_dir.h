// A fresh folder under /tmp for one test's files, removed with everything in
// it when the object goes. The path is empty when the folder could not be
// made.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace kit::testing {

class TempDir {
 public:
  explicit TempDir(std::string_view prefix) {
    std::string t = "/tmp/" + std::string(prefix) + ".XXXXXX";
    if (::mkdtemp(t.data()) != nullptr) path_ = t;
  }
  ~TempDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace kit::testing
