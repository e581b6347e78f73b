// A scanner over raw JSON text for the log maskers.
//
// The maskers rewrite the text of a body, not a re-serialised tree: every
// byte outside a replaced value (escapes, number forms, spacing, member
// order) must stay as it was. These functions find the byte span of the value
// at a path of member names and array indexes, and replace it in place.
//
// Navigation is tolerant of values that a previous masking step has already
// turned into log text ({*}, [*,*]): a value is skipped by balanced brackets,
// respecting strings, so only the members and elements on the path itself
// need to be well formed. IsValidJson is the strict check.
//
// Thread-safe: pure functions of their arguments.
#pragma once

#include <cstddef>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kit/common/result.h"

namespace kit::masker {

enum class JsonKind { kString, kNumber, kObject, kArray, kBoolean, kNull, kUnknown };

// One step of a path: a member name, or (index >= 0) an array element. A
// member step with `nth` >= 0 is the object's member at that place (counted
// from 0 in the text), whatever its name: one of several members that a
// name matches.
struct PathStep {
  std::string name;
  long index = -1;
  long nth = -1;

  static PathStep Member(std::string_view n) { return PathStep{std::string(n), -1, -1}; }
  static PathStep NthMember(std::string_view n, long k) { return PathStep{std::string(n), -1, k}; }
  static PathStep Index(long i) { return PathStep{std::string(), i, -1}; }
  bool is_index() const { return index >= 0; }
};

// The span [begin, end) of a value in the text; strings include their quotes.
struct RawValue {
  std::size_t begin = 0;
  std::size_t end = 0;
  JsonKind kind = JsonKind::kUnknown;

  std::string_view Text(std::string_view doc) const { return doc.substr(begin, end - begin); }
  // For a string, the content between the quotes exactly as written.
  std::string_view Content(std::string_view doc) const {
    return kind == JsonKind::kString ? doc.substr(begin + 1, end - begin - 2) : Text(doc);
  }
};

// The text of the not-found error.
inline constexpr std::string_view kKeyPathNotFound = "Key path not found";

// The value at `path` (an empty path is the whole document). Fails with
// kKeyPathNotFound when a step has no such member or element, or steps into
// a value that is not an object (name) or an array (index).
Result<RawValue> FindValue(std::string_view doc, std::span<const PathStep> path);

// The document with the value at `path` replaced by `raw`, written as given.
Result<std::string> ReplaceValue(std::string_view doc, std::span<const PathStep> path,
                                 std::string_view raw);

// The values at each of `paths`, in the order of `paths`, each found as
// FindValue finds it, in one walk however many there are: each container on
// the way is read once for all the paths through it. Fails with
// kKeyPathNotFound when any path is not found.
Result<std::vector<RawValue>> FindValues(std::string_view doc,
                                         std::span<const std::vector<PathStep>> paths);

// The elements of the array at `array` (which must be an array value of doc).
Result<std::vector<RawValue>> ArrayElements(std::string_view doc, const RawValue& array);

// The members of the object at `object` that the JSON decoder could read
// under `name`: every one whose decoded name equals it without regard to
// letter case (as the decoder folds it, EqualFold), repeated names
// included, with their places among the object's members. A malformed
// rest ends the list; fails only when `object` is no object.
struct MemberAt {
  long nth = 0;
  RawValue value;
};
Result<std::vector<MemberAt>> MembersNamed(std::string_view doc, const RawValue& object,
                                           std::string_view name);

// The values of every object member, at any depth, whose decoded name
// satisfies `match`; a match inside a matched value is not listed again.
// Spans come in document order. Strict mode fails on any text that is not
// exactly one JSON value; tolerant mode steps over malformed values (such as
// the {*} of an earlier masking) and lists what it can still find, for a
// text that was JSON before masking rules rewrote parts of it. A value that
// is no string or container ends, in tolerant mode, before a quotation mark.
Result<std::vector<RawValue>> FindMembers(std::string_view doc,
                                          const std::function<bool(std::string_view)>& match,
                                          bool strict);

// The index after the string literal (its quote at d[p]) or the number at
// d[p], as the JSON decoder reads it; npos where the decoder refuses it.
std::size_t DecoderStringEnd(std::string_view d, std::size_t p);
std::size_t DecoderNumberEnd(std::string_view d, std::size_t p);

// As the JSON decoder: deeper nesting is refused.
inline constexpr std::size_t kMaxJsonDepth = 10000;

inline bool IsJsonBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

inline std::size_t SkipJsonBlanks(std::string_view d, std::size_t p) {
  while (p < d.size() && IsJsonBlank(d[p])) ++p;
  return p;
}

// The index after the object or array that opens at d[p], in a text that
// WalkJson has read whole; counts the strings (names and values) and the
// objects and arrays inside it.
std::size_t SkipReadContainer(std::string_view d, std::size_t p, std::size_t& strings,
                              std::size_t& containers);

// Walks `d` as the JSON decoder reads it, telling `v` of each container opened
// (Open(at)) and closed (Close(end)), each member name (Name(begin, end))
// and each scalar (Value(begin, end, is_string)); spans hold a string's
// quotes. False when the decoder refuses `d` (not exactly one JSON value, a
// bad literal, nesting deeper than it reads). One pass, no recursion; the stack is bounded by the
// nesting limit. A visitor with Skips() is asked after each Open whether it
// wants that container passed over: then it is told how many strings and
// containers were inside (Skipped(strings, containers)) and of its Close,
// and of nothing within; only for a text already read whole.
template <class V>
bool WalkJson(std::string_view d, V& v) {
  std::vector<char> open;
  enum class Want { kValue, kKey, kAfter } want = Want::kValue;
  std::size_t p = 0;
  for (;;) {
    p = SkipJsonBlanks(d, p);
    if (want == Want::kValue) {
      if (p >= d.size()) return false;
      const char c = d[p];
      if (c == '{' || c == '[') {
        if (open.size() >= kMaxJsonDepth) return false;
        open.push_back(c);
        v.Open(p);
        if constexpr (requires { v.Skips(); }) {
          if (v.Skips()) {
            std::size_t strings = 0, containers = 0;
            p = SkipReadContainer(d, p, strings, containers);
            v.Skipped(strings, containers);
            open.pop_back();
            v.Close(p);
            want = Want::kAfter;
            continue;
          }
        }
        p = SkipJsonBlanks(d, p + 1);
        if (p < d.size() && d[p] == (c == '{' ? '}' : ']')) {
          open.pop_back();
          v.Close(++p);
          want = Want::kAfter;
        } else {
          want = c == '{' ? Want::kKey : Want::kValue;
        }
        continue;
      }
      std::size_t e = std::string_view::npos;
      if (c == '"') {
        e = DecoderStringEnd(d, p);
      } else if (c == '-' || (c >= '0' && c <= '9')) {
        e = DecoderNumberEnd(d, p);
      } else {
        for (std::string_view word : {"true", "false", "null"}) {
          if (d.substr(p, word.size()) == word) e = p + word.size();
        }
      }
      if (e == std::string_view::npos) return false;
      v.Value(p, e, c == '"');
      p = e;
      want = Want::kAfter;
      continue;
    }
    if (want == Want::kKey) {
      if (p >= d.size() || d[p] != '"') return false;
      const std::size_t e = DecoderStringEnd(d, p);
      if (e == std::string_view::npos) return false;
      const std::size_t colon = SkipJsonBlanks(d, e);
      if (colon >= d.size() || d[colon] != ':') return false;
      v.Name(p, e);
      p = colon + 1;
      want = Want::kValue;
      continue;
    }
    if (open.empty()) return p == d.size();
    if (p < d.size() && d[p] == ',') {
      ++p;
      want = open.back() == '{' ? Want::kKey : Want::kValue;
    } else if (p < d.size() && d[p] == (open.back() == '{' ? '}' : ']')) {
      open.pop_back();
      v.Close(++p);
    } else {
      return false;
    }
  }
}

// True when doc is exactly one JSON value, optionally surrounded by blanks,
// as the decoder reads it (its literals, its nesting limit).
bool IsValidJson(std::string_view doc);

// The decoded text of a JSON string literal's content (escapes resolved;
// invalid escapes kept as written).
std::string DecodeJsonString(std::string_view content);

}  // namespace kit::masker
