// Pieces shared by the HTTP server and client: the header list and the raw
// two-way stream left over after a connection upgrade.
//
// HttpHeaders keeps header names exactly as they were given or received (no
// normalisation of letter case) and keeps their order; lookups come in an
// exact-name and a case-insensitive form. A header list is a plain value: not
// safe for concurrent changes.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kit/common/result.h"

namespace kit::net {

struct HttpHeader {
  std::string name;
  std::string value;
};

class HttpHeaders {
 public:
  using const_iterator = std::vector<HttpHeader>::const_iterator;

  HttpHeaders() = default;
  HttpHeaders(std::initializer_list<HttpHeader> items);

  // Appends one header; an existing header of the same name stays.
  void Add(std::string_view name, std::string_view value);
  // Replaces the value of the first header named exactly `name` and removes
  // any later ones; appends when there is none.
  void Set(std::string_view name, std::string_view value);
  // Removes every header named exactly `name`.
  void Remove(std::string_view name);

  // The first header named exactly `name`; null when there is none.
  const std::string* Find(std::string_view name) const;
  // The same, letter case ignored (ASCII).
  const std::string* FindFold(std::string_view name) const;
  // The value, or empty when there is no such header.
  std::string_view Get(std::string_view name) const;
  std::string_view GetFold(std::string_view name) const;

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  const HttpHeader& operator[](std::size_t i) const { return items_[i]; }
  const_iterator begin() const { return items_.begin(); }
  const_iterator end() const { return items_.begin() + static_cast<std::ptrdiff_t>(size_); }
  // Empties the list. The storage of the names and values is kept for the
  // next headers, so a list reused per connection stops allocating.
  void clear() { size_ = 0; }

 private:
  std::vector<HttpHeader> items_;  // the first size_ entries are live
  std::size_t size_ = 0;
};

// True when `name` is a valid header field name (a non-empty token).
bool ValidHeaderName(std::string_view name);

// A raw byte stream over the socket of an upgraded (or taken over) HTTP
// connection. Read and Write block. One reader and one writer may work at the
// same time; Close may be called from any thread and wakes a blocked Read.
class RawStream {
 public:
  virtual ~RawStream() = default;
  // Up to `size` bytes into `data`; 0 at the end of the stream.
  virtual Result<std::size_t> Read(char* data, std::size_t size) = 0;
  // Writes every byte of `data`.
  virtual Result<void> Write(std::string_view data) = 0;
  // Ends the sending direction; reading goes on.
  virtual void CloseWrite() = 0;
  // Ends both directions.
  virtual void Close() = 0;
  // Bounds the waits of later Reads: a Read that would wait past `deadline`
  // fails as a time-out. nullopt (the start) waits without bound. Called by
  // the reader; streams that cannot bound their waits ignore it.
  virtual void SetReadDeadline(std::optional<std::chrono::steady_clock::time_point> deadline) {
    (void)deadline;
  }
};

}  // namespace kit::net
