// Text templates for reply envelopes and error bodies.
//
// A template is text with {{.name}} references (blanks inside the braces are
// allowed); each reference is replaced by the value of that name verbatim, with
// no escaping. A name absent from the data prints nothing. "{{" without its
// closing "}}", or a reference that is not ".name", is a parse error.
//
// Thread-safe: a parsed Template is immutable.
#pragma once

#include <map>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kit/common/result.h"

namespace kit {

class Template {
 public:
  static Result<Template> Parse(std::string_view name, std::string_view text);
  void Execute(const std::map<std::string, std::string, std::less<>>& data, std::string& out) const;
  std::string Execute(const std::map<std::string, std::string, std::less<>>& data) const;
  // The same over a short list of name/value pairs (the first match counts).
  using Pair = std::pair<std::string_view, std::string_view>;
  void Execute(std::span<const Pair> data, std::string& out) const;

 private:
  struct Piece {
    bool ref;
    std::string text;  // literal text or the referenced name
  };
  // Writes the pieces, each reference as find(name) gives it (nothing when
  // find gives null).
  template <class Find>
  void Render(const Find& find, std::string& out) const;
  std::vector<Piece> pieces_;
};

}  // namespace kit
