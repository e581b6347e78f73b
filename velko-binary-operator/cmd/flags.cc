/*
 * Registers flags into one vector in registration order, each keeping its default and current
 * value as text, and parses arguments into those values. Parse walks the arguments, looks each
 * name up by linear search and overwrites the flag's value. Booleans are stored as the text "true"
 * or "false", so GetBool is a string comparison. The getters and Set throw std::logic_error for a
 * name that was never registered, and Usage lists the same vector.
 */
#include "velko-binary-operator/cmd/flags.h"

#include <stdexcept>

namespace velko::cmd {

// Only the exact spellings listed are accepted: "yes", "on" or "" return false and leave `out`
// untouched.
bool ParseBool(std::string_view t, bool& out) {
  if (t == "1" || t == "t" || t == "T" || t == "true" || t == "TRUE" || t == "True") {
    out = true;
    return true;
  }
  if (t == "0" || t == "f" || t == "F" || t == "false" || t == "FALSE" || t == "False") {
    out = false;
    return true;
  }
  return false;
}

void FlagSet::Bool(std::string name, bool def, std::string usage) {
  // A boolean keeps its default as "true"/"false" text, the only form GetBool recognises; value
  // and def start equal.
  std::string v = def ? "true" : "false";
  flags_.push_back(Flag{std::move(name), true, v, v, std::move(usage)});
}

void FlagSet::Text(std::string name, std::string def, std::string usage) {
  flags_.push_back(Flag{std::move(name), false, def, def, std::move(usage)});
}

// A linear scan in which the first match wins, so a name registered twice is only ever reached at
// its first entry.
FlagSet::Flag* FlagSet::Find(std::string_view name) {
  for (auto& f : flags_) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

const FlagSet::Flag& FlagSet::Get(std::string_view name) const {
  for (const auto& f : flags_) {
    if (f.name == name) return f;
  }
  throw std::logic_error("flag not registered: " + std::string(name));
}

bool FlagSet::GetBool(std::string_view name) const { return Get(name).value == "true"; }

const std::string& FlagSet::GetText(std::string_view name) const { return Get(name).value; }

// Only the name is checked; the flag may be of either kind.
void FlagSet::Set(std::string_view name, std::string value) {
  Flag* f = Find(name);
  if (f == nullptr) throw std::logic_error("flag not registered: " + std::string(name));
  f->value = std::move(value);
}

std::string FlagSet::Usage() const {
  std::string out = "Usage of " + program_ + ":\n";
  for (const auto& f : flags_) {
    out += "  -" + f.name + (f.boolean ? "" : " string") + "\n";
    std::string usage = f.usage;
    // Indents each continuation line of a multi-line usage; the search resumes after the newline,
    // so the inserted text, which has no newline, is skipped over.
    for (std::size_t p = usage.find('\n'); p != std::string::npos; p = usage.find('\n', p + 1)) {
      usage.insert(p + 1, "    \t");
    }
    out += "    \t" + usage;
    // A default is printed only for a boolean defaulting to true or a non-empty text default.
    if (f.boolean ? f.def == "true" : !f.def.empty()) {
      out += f.boolean ? " (default true)" : " (default \"" + f.def + "\")";
    }
    out += "\n";
  }
  return out;
}

FlagSet::Outcome FlagSet::Parse(const std::vector<std::string>& args, std::string& message) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view a = args[i];
    // Stops at the first non-flag argument, including a lone "-", and leaves the rest unparsed.
    if (a.size() < 2 || a[0] != '-') break;
    std::size_t dashes = a[1] == '-' ? 2 : 1;
    if (dashes == 2 && a.size() == 2) break;  // "--": the flags end here
    std::string_view body = a.substr(dashes);
    // Rejects forms such as "---x", "-=x" and "--=x".
    if (body.empty() || body[0] == '-' || body[0] == '=') {
      message = "bad flag syntax: " + std::string(a) + "\n" + Usage();
      return Outcome::kError;
    }
    std::string_view name = body;
    std::string_view value;
    bool has_value = false;
    // Splits at the first '=': "-c=a=b" gives name "c" and value "a=b", and "-c=" gives an empty
    // value that still counts as given.
    if (auto eq = body.find('='); eq != std::string_view::npos) {
      name = body.substr(0, eq);
      value = body.substr(eq + 1);
      has_value = true;
    }
    Flag* f = Find(name);
    if (f == nullptr) {
      // -h and -help print the usage only because no such flag is registered.
      if (name == "h" || name == "help") {
        message = Usage();
        return Outcome::kHelp;
      }
      message = "flag provided but not defined: -" + std::string(name) + "\n" + Usage();
      return Outcome::kError;
    }
    // A boolean never takes the next argument: "-backup false" sets it to true and parsing stops
    // at "false".
    if (f->boolean) {
      bool b = true;
      if (has_value && !ParseBool(value, b)) {
        message = "invalid boolean value \"" + std::string(value) + "\" for -" +
                  std::string(name) + ": parse error\n" + Usage();
        return Outcome::kError;
      }
      f->value = b ? "true" : "false";
      continue;
    }
    if (!has_value) {
      // A text flag without '=' consumes the next argument, even one that starts with '-'.
      if (i + 1 >= args.size()) {
        message = "flag needs an argument: -" + std::string(name) + "\n" + Usage();
        return Outcome::kError;
      }
      value = args[++i];
    }
    f->value = std::string(value);
  }
  return Outcome::kOk;
}

}  // namespace velko::cmd
