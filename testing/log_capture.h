// LogCapture: points the process-wide logger at a fresh temporary folder for
// the life of the object, at debug level and without the console copy, so a
// test can read back the lines it caused. The destructor puts back the
// start-up logger and removes the folder. One at a time per process.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace kit::testing {

class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // The "msg" of every line written so far, in order.
  std::vector<std::string> Messages() const;
  const std::filesystem::path& dir() const { return dir_; }
  std::filesystem::path file() const { return dir_ / "t.log"; }

 private:
  std::filesystem::path dir_;
};

}  // namespace kit::testing
