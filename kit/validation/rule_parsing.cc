// Rule texts: a field's tag list parsed into steps and checks.
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "kit/validation/rules.h"

namespace kit::validation::detail {
namespace {

// ---- rule texts ---------------------------------------------------------------

std::string Unescape(std::string_view param) {
  // Turns the escape sequences "0x2C" and "0x7C" back into ',' and '|'. This lets a parameter hold
  // the two characters that ParseRules and ParseTokens split on. Matching is case-sensitive, so
  // "a0x2Cb" becomes "a,b" while "a0x2cb" stays as written.
  std::string out;
  for (std::size_t i = 0; i < param.size();) {
    if (param.substr(i, 4) == "0x2C") {
      out += ',';
      i += 4;
    } else if (param.substr(i, 4) == "0x7C") {
      out += '|';
      i += 4;
    } else {
      out += param[i++];
    }
  }
  return out;
}

// Walks the tokens from `from` in order. "-" only sets skip, and "omitempty" becomes a step of its
// own. "dive" ends this level: every later token is parsed recursively into `element`, so
// "dive,min=1" applies min=1 to each element and not to the field itself. Any other token becomes
// a checks step.
std::shared_ptr<RuleSet> ParseTokens(const std::vector<std::string_view>& tokens,
                                     std::size_t from) {
  auto rs = std::make_shared<RuleSet>();
  for (std::size_t i = from; i < tokens.size(); ++i) {
    std::string_view tok = tokens[i];
    if (tok.empty()) continue;
    if (tok == "-") {
      rs->skip = true;
      continue;
    }
    if (tok == "omitempty") {
      rs->steps.push_back(Step{Step::kOmitEmpty, {}, std::string(tok)});
      continue;
    }
    if (tok == "dive") {
      rs->steps.push_back(Step{Step::kDive, {}, std::string(tok)});
      rs->element = ParseTokens(tokens, i + 1);
      return rs;
    }
    Step step;
    step.type = Step::kChecks;
    std::size_t start = 0;
    // Splits the token on '|' into alternatives, any one of which may pass. Because the loop runs
    // while start <= size, a trailing '|' produces one more alternative with an empty tag; "a|"
    // gives "a" and "".
    while (start <= tok.size()) {
      std::size_t bar = tok.find('|', start);
      std::string_view alt = tok.substr(start, bar == std::string_view::npos ? bar : bar - start);
      Check c;
      // The tag is the text before the first '=' and the parameter is everything after it,
      // unescaped. For "min=3", tag is "min" and param is "3". Without '=', the parameter stays
      // empty. BuiltinIndex returns -1 for a tag that is not built in.
      std::size_t eq = alt.find('=');
      c.tag = std::string(alt.substr(0, eq));
      if (eq != std::string_view::npos) c.param = Unescape(alt.substr(eq + 1));
      c.builtin = BuiltinIndex(c.tag);
      step.any.push_back(std::move(c));
      if (bar == std::string_view::npos) break;
      start = bar + 1;
    }
    if (step.any.size() == 1) {
      // A single check is reported by its bare tag, without its parameter.
      step.tag = step.any[0].tag;
    } else {
      // Alternatives are reported as "a|b=1": every tag with its parameter.
      for (const Check& c : step.any) {
        if (!step.tag.empty()) step.tag += '|';
        step.tag += c.tag;
        if (!c.param.empty()) {
          step.tag += '=';
          step.tag += c.param;
        }
      }
    }
    rs->steps.push_back(std::move(step));
  }
  return rs;
}

}  // namespace

// Splits the tag list on every comma. ParseTokens then skips empty tokens, so "required,,min=1"
// yields two steps. A comma inside a parameter must be written as 0x2C to survive this split.
std::shared_ptr<const RuleSet> ParseRules(std::string_view tags) {
  std::vector<std::string_view> tokens;
  std::size_t start = 0;
  while (start <= tags.size()) {
    std::size_t comma = tags.find(',', start);
    tokens.push_back(tags.substr(start, comma == std::string_view::npos ? comma : comma - start));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return ParseTokens(tokens, 0);
}

}  // namespace kit::validation::detail
