// A small command-line flag parser: flags registered up front, each written
// with one or two dashes, its value after a blank or an equals sign; a
// boolean flag is set by its bare name or given true or false after an
// equals sign. Parsing stops at the first argument that is not a flag (and
// after a lone "--"); what follows is ignored.
//
// Not thread-safe: used on the main thread at start.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace velko::cmd {

class FlagSet {
 public:
  explicit FlagSet(std::string program) : program_(std::move(program)) {}

  void Bool(std::string name, bool def, std::string usage);
  void Text(std::string name, std::string def, std::string usage);

  // What Parse ended with.
  enum class Outcome { kOk, kHelp, kError };
  // Parses `args` (without the program name). kError leaves the reason and
  // the usage listing in `message`; kHelp the usage listing.
  Outcome Parse(const std::vector<std::string>& args, std::string& message);

  bool GetBool(std::string_view name) const;
  const std::string& GetText(std::string_view name) const;
  // Replaces the value of a registered text flag.
  void Set(std::string_view name, std::string value);
  // The usage listing, one entry per flag in registration order.
  std::string Usage() const;

 private:
  struct Flag {
    std::string name;
    bool boolean = false;
    std::string value;  // "true"/"false" for a boolean
    std::string def;
    std::string usage;
  };
  Flag* Find(std::string_view name);
  const Flag& Get(std::string_view name) const;
  std::string program_;
  std::vector<Flag> flags_;
};

// True for "1", "t", "T", "true", "TRUE", "True"; false for their false
// twins; nothing for any other text.
bool ParseBool(std::string_view text, bool& out);

}  // namespace velko::cmd
