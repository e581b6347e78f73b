// A configuration store: the values of one TOML file, read by dotted key
// ("mysql.host" is key host in table mysql), with in-memory overrides.
//
// Keys are matched without regard to case. Typed reads never fail: a key that
// is missing, or whose value does not convert, reads as the empty text, 0 or
// false; defaults belong to the readers. An override (Set) wins over the file
// until the store goes, also after the file is read again. Write puts the
// file's values with the overrides applied back into the file the store is
// bound to; layout, key order and comments are the writer's own. The file is
// replaced whole (utils::ReplaceFile): a failed write leaves the old one.
//
// Watch follows the file: when it is written or created again, or when the
// real file behind a symbolic link changes (a swapped link), the file is read
// again and its values replace the old ones for all later reads; a file that
// cannot be read leaves the previous values in place; removing the file ends
// the watch.
//
// Thread-safe: every read and every change is whole (a reader sees the old
// or the new value of a key, never a mix). Destroying the store stops its
// watch; the operator's own stores live until the process ends.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>

#include "kit/common/result.h"

namespace velko::config {

class Store {
 public:
  // An empty store bound to no file. Files created by Write get `file_mode`;
  // when that grants nothing to group and others, the file holds secrets and
  // Write narrows an existing file's mode to the owner's bits too.
  explicit Store(mode_t file_mode = 0644);
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Binds the store to `path` and reads it. The last element of the path
  // must hold a "." ("invalid config path '<path>'" otherwise); the text after
  // the last "." is the file type, and only "toml" is read. A missing file, a
  // read error or a syntax error is returned as it came, and the values stay
  // as they were.
  kit::Result<void> Load(std::string_view path);
  // Reads the bound file again.
  kit::Result<void> Read();

  std::string GetString(std::string_view key) const;
  // Calls fn once with the text GetString would return, without copying a
  // text value; the view is valid only during the call, which holds the
  // store's read lock (fn must not call back into the store's writers).
  template <class Fn>
  void WithString(std::string_view key, Fn&& fn) const {
    WithStringBy(
        key,
        [](std::string_view text, void* f) {
          (*static_cast<std::remove_reference_t<Fn>*>(f))(text);
        },
        &fn);
  }
  int GetInt(std::string_view key) const;
  std::int64_t GetInt64(std::string_view key) const;
  bool GetBool(std::string_view key) const;
  // True when the file or an override holds the key.
  bool IsSet(std::string_view key) const;

  // Overrides one key with a text.
  void Set(std::string_view key, std::string_view value);

  // Writes the file's values with the overrides applied to the bound file.
  kit::Result<void> Write() const;

  // Starts following the bound file on a thread of the store's own; a second
  // call while the watch runs does nothing.
  kit::Result<void> Watch();
  // True from Watch until the watch ends (the file or its folder removed).
  bool Watching() const;

  const std::string& path() const;

  struct State;

 private:
  void WithStringBy(std::string_view key, void (*fn)(std::string_view, void*), void* arg) const;
  std::shared_ptr<State> state_;
  class Watcher;
  std::unique_ptr<Watcher> watcher_;
};

}  // namespace velko::config
