/*
 * Turns template text into a list of literal and reference pieces once, then fills the references
 * on each Execute from either a map or a pair list. Both lookups go through Render and differ only
 * in how a name is found.
 */
#include "kit/common/template.h"

#include <algorithm>

namespace kit {

// Splits the text at each "{{". Text before it becomes a literal piece. The action up to "}}" is
// trimmed of blanks and tabs and must be '.' followed by at least one letter, digit or underscore.
// Example: "Hi {{ .who }}!" gives "Hi ", ref "who" and "!".
Result<Template> Template::Parse(std::string_view name, std::string_view text) {
  Template t;
  std::size_t i = 0;
  int line = 1;
  auto fail = [&](std::string_view what) {
    return Fail(PlainErrorf("template: %s:%d: %s", name, line, what));
  };
  while (i < text.size()) {
    std::size_t open = text.find("{{", i);
    std::string_view lit = text.substr(i, open == std::string_view::npos ? text.npos : open - i);
    if (!lit.empty()) t.pieces_.push_back({false, std::string(lit)});
    // line counts only the newlines in literal text, so an error names the line where the bad
    // action starts; a newline inside an action already fails the name check.
    line += static_cast<int>(std::count(lit.begin(), lit.end(), '\n'));
    if (open == std::string_view::npos) break;
    std::size_t close = text.find("}}", open + 2);
    if (close == std::string_view::npos) return fail("unclosed action");
    std::string_view action = text.substr(open + 2, close - open - 2);
    while (!action.empty() && (action.front() == ' ' || action.front() == '\t')) {
      action.remove_prefix(1);
    }
    while (!action.empty() && (action.back() == ' ' || action.back() == '\t')) {
      action.remove_suffix(1);
    }
    if (action.empty()) return fail("missing value for command");
    if (action.size() < 2 || action[0] != '.') {
      return fail(Sprintf("unexpected %q in command", action));
    }
    std::string_view ref = action.substr(1);
    for (char c : ref) {
      bool ok =
          (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
      if (!ok) return fail(Sprintf("unexpected %q in command", action));
    }
    t.pieces_.push_back({true, std::string(ref)});
    i = close + 2;
  }
  return t;
}

template <class Find>
void Template::Render(const Find& find, std::string& out) const {
  for (const auto& p : pieces_) {
    if (!p.ref) {
      out += p.text;
    } else if (const auto* value = find(p.text)) {
      out += *value;
    }
  }
}

void Template::Execute(const std::map<std::string, std::string, std::less<>>& data,
                       std::string& out) const {
  Render(
      [&](const std::string& name) -> const std::string* {
        auto it = data.find(name);
        return it == data.end() ? nullptr : &it->second;
      },
      out);
}

// Scans the pairs in order, so the first pair with the name wins.
void Template::Execute(std::span<const Pair> data, std::string& out) const {
  Render(
      [&](const std::string& name) -> const std::string_view* {
        for (const auto& pair : data) {
          if (pair.first == name) return &pair.second;
        }
        return nullptr;
      },
      out);
}

std::string Template::Execute(const std::map<std::string, std::string, std::less<>>& data) const {
  std::string out;
  Execute(data, out);
  return out;
}

}  // namespace kit
