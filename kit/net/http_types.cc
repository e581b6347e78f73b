/*
 * Implements the header list as a vector whose first size_ entries are live and whose tail holds
 * spent entries kept for their storage. Add writes into the first spent slot before it grows the
 * vector, and Set and Remove compact the live entries in place by swapping, so removed strings
 * move into the tail instead of being freed. Every lookup scans the live entries in order and
 * returns the first match. ValidHeaderName checks a name against the HTTP token characters.
 */
#include "kit/net/http_types.h"

#include <algorithm>
#include <utility>

#include "kit/common/text.h"

namespace kit::net {

bool ValidHeaderName(std::string_view name) {
  // Besides digits and ASCII letters, these are the other characters HTTP allows in a token.
  static constexpr std::string_view kExtra = "!#$%&'*+-.^_`|~";
  auto token = [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
           kExtra.find(c) != std::string_view::npos;
  };
  return !name.empty() && std::all_of(name.begin(), name.end(), token);
}

HttpHeaders::HttpHeaders(std::initializer_list<HttpHeader> items)
    : items_(items), size_(items.size()) {}

void HttpHeaders::Add(std::string_view name, std::string_view value) {
  // Assigning into a spent slot reuses its strings' capacity, so a list refilled after clear()
  // allocates nothing until a value outgrows its old one.
  if (size_ < items_.size()) {
    items_[size_].name.assign(name);
    items_[size_].value.assign(value);
  } else {
    items_.push_back(HttpHeader{std::string(name), std::string(value)});
  }
  ++size_;
}

void HttpHeaders::Set(std::string_view name, std::string_view value) {
  for (std::size_t i = 0; i < size_; ++i) {
    if (items_[i].name == name) {
      items_[i].value.assign(value);
      // Drop later duplicates, keeping the order of the rest.
      std::size_t out = i + 1;
      for (std::size_t j = i + 1; j < size_; ++j) {
        if (items_[j].name != name) {
          // Swapping, not moving, sends each dropped entry into the tail with its storage intact.
          // Example: [A, B, A, C] with Set(A, x) keeps B in place, swaps C into slot 2 and ends as
          // [A=x, B, C], size 3, with the old second A past the end.
          if (out != j) std::swap(items_[out], items_[j]);
          ++out;
        }
      }
      size_ = out;
      return;
    }
  }
  Add(name, value);
}

void HttpHeaders::Remove(std::string_view name) {
  // Compacts from the start, the way Set does after its first match, so the order of the kept
  // headers holds.
  std::size_t out = 0;
  for (std::size_t j = 0; j < size_; ++j) {
    if (items_[j].name != name) {
      if (out != j) std::swap(items_[out], items_[j]);
      ++out;
    }
  }
  size_ = out;
}

const std::string* HttpHeaders::Find(std::string_view name) const {
  for (std::size_t i = 0; i < size_; ++i) {
    if (items_[i].name == name) return &items_[i].value;
  }
  return nullptr;
}

const std::string* HttpHeaders::FindFold(std::string_view name) const {
  for (std::size_t i = 0; i < size_; ++i) {
    if (kit::AsciiEqualFold(items_[i].name, name)) return &items_[i].value;
  }
  return nullptr;
}

// An absent header and one with an empty value both give an empty view; Find tells them apart.
std::string_view HttpHeaders::Get(std::string_view name) const {
  const std::string* v = Find(name);
  return v == nullptr ? std::string_view() : std::string_view(*v);
}

std::string_view HttpHeaders::GetFold(std::string_view name) const {
  const std::string* v = FindFold(name);
  return v == nullptr ? std::string_view() : std::string_view(*v);
}

}  // namespace kit::net
