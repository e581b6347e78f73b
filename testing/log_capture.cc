/*
 * Implements LogCapture. The constructor makes a unique folder with mkdtemp and initialises the
 * logger to write "t.log" there at debug level with no console output. Messages rereads that file,
 * parsing each line as JSON.
 */
#include "testing/log_capture.h"

#include <stdlib.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "kit/log/log.h"

namespace kit::testing {

LogCapture::LogCapture() {
  char tmpl[] = "/tmp/kit_log_capture.XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp failed");
  dir_ = tmpl;
  ::unsetenv("INSTANCE_ID");
  log::Config c;
  c.Rotate.FilePath = dir_.string();
  c.Rotate.Filename = "t.log";
  c.Level = "debug";
  c.Console = false;
  log::Init(c);
}

LogCapture::~LogCapture() {
  // The logger is reset before the folder is removed, so nothing writes into it afterwards.
  log::detail::ResetForTest();
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

std::vector<std::string> LogCapture::Messages() const {
  std::vector<std::string> out;
  std::ifstream in(file());
  for (std::string line; std::getline(in, line);) {
    // Parsing without exceptions turns a bad line into a discarded value, which the check below
    // skips, as it does lines lacking "msg".
    auto j = nlohmann::json::parse(line, nullptr, false);
    if (j.is_object() && j.contains("msg")) out.push_back(j["msg"].get<std::string>());
  }
  return out;
}

}  // namespace kit::testing
