/*
 * Implements Store: parses a TOML file into a table with every key lowered, answers typed reads by
 * dotted key with in-memory overrides taking priority, writes the merged tree back, and follows
 * the file from an inotify thread. Its data lives in a State shared through shared_ptr and guarded
 * by one shared_mutex, where readers take it shared and Load, Read and Set take it exclusively
 * only to swap or insert. Read parses outside the lock and swaps the table in only on success. The
 * Watcher holds the same State, watches the file's folder, and calls State::Read on relevant
 * events; Load must bind a path before Write or Watch succeed.
 */
#include "velko-binary-operator/pkg/config/store.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstring>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <sstream>
#include <thread>
#include <toml++/toml.h>
#include <vector>

#include "kit/common/error.h"
#include "kit/common/text.h"
#include "velko-binary-operator/pkg/utils/files.h"

namespace velko::config {

namespace {

// Keeps empty parts: "a..b" gives {"a","","b"}, "p." gives {"p",""}, and "" gives {""}. When no
// dot is left, substr with npos as the count takes the rest.
std::vector<std::string> SplitKey(std::string_view key) {
  std::vector<std::string> parts;
  const std::string lower = kit::ToLower(key);
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = lower.find('.', start);
    parts.push_back(lower.substr(start, dot - start));
    if (dot == std::string::npos) return parts;
    start = dot + 1;
  }
}

// Declared ahead because the array and table versions recurse into each other.
toml::table Lowered(const toml::table& t);

// Element order is kept; only nested tables and arrays are rebuilt, while scalars are copied as
// they are.
toml::array Lowered(const toml::array& a) {
  toml::array out;
  for (const toml::node& n : a) {
    n.visit([&](auto&& v) {
      using V = std::remove_cvref_t<decltype(v)>;
      if constexpr (std::is_same_v<V, toml::table> || std::is_same_v<V, toml::array>) {
        out.push_back(Lowered(v));
      } else {
        out.push_back(v);
      }
    });
  }
  return out;
}

// The same tree with every key in lower case (a later spelling of one key wins).
toml::table Lowered(const toml::table& t) {
  toml::table out;
  for (auto&& [k, n] : t) {
    const std::string key = kit::ToLower(k.str());
    n.visit([&](auto&& v) {
      using V = std::remove_cvref_t<decltype(v)>;
      if constexpr (std::is_same_v<V, toml::table> || std::is_same_v<V, toml::array>) {
        out.insert_or_assign(key, Lowered(v));
      } else {
        out.insert_or_assign(key, v);
      }
    });
  }
  return out;
}

// The node at a dotted key already in lower case, split at each '.' as
// SplitKey splits it (empty parts included), without making the parts.
const toml::node* FindDotted(const toml::table& root, std::string_view lower) {
  const toml::table* t = &root;
  for (;;) {
    const std::size_t dot = lower.find('.');
    // For the last part, substr(0, npos) takes the rest. For example, "a.c.d" looks up "a", then
    // "c", then "d", and "a." looks up "a" and then the empty key inside it.
    const toml::node* n = t->get(lower.substr(0, dot));
    if (n == nullptr) return nullptr;
    if (dot == std::string_view::npos) return n;
    t = n->as_table();
    // A scalar in the middle of the path is a miss, so "a.b.x" finds nothing when "b" is text.
    if (t == nullptr) return nullptr;
    lower.remove_prefix(dot + 1);
  }
}

// Places a text at a dotted path, turning anything in the way into tables.
void Put(toml::table& root, const std::vector<std::string>& parts, const std::string& value) {
  // Every part but the last becomes a table, replacing whatever scalar was there; x = 1 with parts
  // {"x","y"} turns x into a table holding y. The value is always stored as a string.
  toml::table* t = &root;
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    toml::node* n = t->get(parts[i]);
    if (n == nullptr || !n->is_table()) {
      t->insert_or_assign(parts[i], toml::table{});
      // The node is fetched again because insert_or_assign replaced it.
      n = t->get(parts[i]);
    }
    t = n->as_table();
  }
  t->insert_or_assign(parts.back(), value);
}

// An integer 20 gives "20", a bool gives "true" or "false", and a double goes through to_chars'
// shortest round-trip form, so 2.5 gives "2.5". Tables and arrays give the empty text.
std::string NodeText(const toml::node& n) {
  if (auto s = n.value_exact<std::string>()) return *s;
  if (auto i = n.value_exact<std::int64_t>()) return std::to_string(*i);
  if (auto b = n.value_exact<bool>()) return *b ? "true" : "false";
  if (auto d = n.value_exact<double>()) {
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, *d);
    return std::string(buf, r.ptr);
  }
  if (n.is_date() || n.is_time() || n.is_date_time()) {
    std::ostringstream os;
    n.visit([&](auto&& v) { os << v; });
    return os.str();
  }
  return {};
}

// Strings go through ParseInt, bools become 1 or 0, and doubles are truncated toward zero only
// inside ±9.2e18, just short of the int64 limits, so the cast stays in range; 2.5 gives 2.
std::optional<std::int64_t> NodeInt(const toml::node& n) {
  if (auto i = n.value_exact<std::int64_t>()) return *i;
  if (auto s = n.value_exact<std::string>()) {
    auto v = kit::ParseInt(*s);
    if (v) return *v;
    return std::nullopt;
  }
  if (auto b = n.value_exact<bool>()) return *b ? 1 : 0;
  if (auto d = n.value_exact<double>()) {
    if (*d >= -9.2e18 && *d <= 9.2e18) return static_cast<std::int64_t>(*d);
  }
  return std::nullopt;
}

// A string that does not parse as a boolean reads false; numbers are true when nonzero.
bool NodeBool(const toml::node& n) {
  if (auto b = n.value_exact<bool>()) return *b;
  if (auto s = n.value_exact<std::string>()) return kit::ParseBoolText(*s).value_or(false);
  if (auto i = n.value_exact<std::int64_t>()) return *i != 0;
  if (auto d = n.value_exact<double>()) return *d != 0;
  return false;
}

// The tree is lowered here so that every lookup only has to lower the key. Parse errors become
// text with the line and column where they start.
kit::Result<toml::table> ParseFile(const std::string& path, std::string_view type) {
  if (type != "toml") {
    return kit::Fail(kit::PlainErrorf("Unsupported Config Type \"%s\"", type));
  }
  auto text = utils::ReadWholeFile(path);
  if (!text) return kit::Fail(std::move(text).error());
  try {
    return Lowered(toml::parse(*text, path));
  } catch (const toml::parse_error& e) {
    return kit::Fail(kit::PlainErrorf("While parsing config: %s (line %d, column %d)",
                                      std::string(e.description()), e.source().begin.line,
                                      e.source().begin.column));
  }
}

// "app.toml" gives ".", "/app.toml" gives "/", and "/a/b.toml" gives "/a".
std::string DirOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string BaseOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Resolves every link on the way; it is empty when the path does not resolve, for example after
// the file is removed.
std::string RealPath(const std::string& path) {
  char buf[PATH_MAX];
  return ::realpath(path.c_str(), buf) != nullptr ? std::string(buf) : std::string();
}

}  // namespace

struct Store::State {
  explicit State(mode_t mode) : file_mode(mode) {}

  // Looks a key up: an override first, then the file.
  template <class Fn>
  auto With(std::string_view key, Fn&& fn) const {
    // A key given in lower case already (the usual) is looked up as it is.
    std::string lowered;
    std::string_view lower = key;
    // Only a key with an uppercase ASCII letter is copied and lowered; other keys are used without
    // allocating.
    if (std::any_of(key.begin(), key.end(), [](char c) { return c >= 'A' && c <= 'Z'; })) {
      lowered = kit::ToLower(key);
      lower = lowered;
    }
    // The key as the overrides keep it: its parts joined again, which leaves
    // out the empty parts before the first one.
    const std::size_t first = lower.find_first_not_of('.');
    // Matches the form Set stores: ".x.Y" is stored as "x.y", so "..x.y" trimmed to "x.y" finds
    // it, and "." trimmed to "" finds an override kept under "". Empty parts in the middle stay,
    // so "x..y" misses "x.y".
    const std::string_view joined =
        first == std::string_view::npos ? std::string_view() : lower.substr(first);
    // The lock is held while fn runs, so the override string and the file node stay valid for it;
    // fn gets one of the two, never both.
    std::shared_lock lock(mu);
    auto it = overrides.find(joined);
    const std::string* over = it == overrides.end() ? nullptr : &it->second;
    // The file lookup uses the untrimmed key, so ".top" looks for the empty key at the root and
    // misses "top".
    return fn(over, over != nullptr ? nullptr : FindDotted(values, lower));
  }

  // Path and type are copied under the shared lock, and the file is parsed with no lock held, so
  // reads go on during file I/O.
  kit::Result<void> Read() {
    std::string p, type;
    {
      std::shared_lock lock(mu);
      p = path;
      type = file_type;
    }
    auto parsed = ParseFile(p, type);
    if (!parsed) return kit::Fail(std::move(parsed).error());
    std::unique_lock lock(mu);
    // Only values is replaced; overrides stay, so they survive every reread.
    values = std::move(*parsed);
    return {};
  }

  const mode_t file_mode;
  mutable std::shared_mutex mu;
  std::string path;
  std::string file_type;
  toml::table values;                                         // keys in lower case
  // std::less<> lets find take the string_view directly.
  std::map<std::string, std::string, std::less<>> overrides;  // dotted keys in lower case
};

// ---- Watching -----------------------------------------------------------------

class Store::Watcher {
 public:
  // The folder is watched rather than the file, so renames over it, new links and re-created files
  // are all seen. On any failure the partly built Watcher is dropped, and its destructor closes
  // whatever was opened.
  static kit::Result<std::unique_ptr<Watcher>> Start(std::shared_ptr<State> state) {
    std::unique_ptr<Watcher> w(new Watcher(std::move(state)));
    {
      std::shared_lock lock(w->state_->mu);
      w->path_ = w->state_->path;
    }
    w->dir_ = DirOf(w->path_);
    w->base_ = BaseOf(w->path_);
    w->real_ = RealPath(w->path_);
    w->inotify_ = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    if (w->inotify_ < 0) return kit::Fail(utils::PathError("inotify_init", w->dir_, errno));
    constexpr std::uint32_t kMask = IN_CLOSE_WRITE | IN_CREATE | IN_MOVED_TO | IN_MOVED_FROM |
                                    IN_DELETE | IN_DELETE_SELF | IN_MOVE_SELF;
    if (::inotify_add_watch(w->inotify_, w->dir_.c_str(), kMask) < 0) {
      return kit::Fail(utils::PathError("inotify_add_watch", w->dir_, errno));
    }
    // The eventfd wakes the poll when the destructor asks the thread to stop.
    w->stop_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (w->stop_ < 0) return kit::Fail(utils::PathError("eventfd", w->dir_, errno));
    // Set before the thread starts, so Watching is true as soon as Start returns.
    w->running_ = true;
    w->thread_ = std::thread([raw = w.get()] { raw->Run(); });
    return w;
  }

  // The write wakes the poll, and the join happens before the descriptors close, so Run never
  // touches a closed one.
  ~Watcher() {
    if (thread_.joinable()) {
      const std::uint64_t one = 1;
      [[maybe_unused]] ssize_t n = ::write(stop_, &one, sizeof one);
      thread_.join();
    }
    if (inotify_ >= 0) ::close(inotify_);
    if (stop_ >= 0) ::close(stop_);
  }

  bool running() const { return running_.load(); }

 private:
  explicit Watcher(std::shared_ptr<State> state) : state_(std::move(state)) {}

  void Run() {
    // Room for 16 events with the longest names, aligned so the reinterpret_cast below is valid.
    alignas(inotify_event) char buf[16 * (sizeof(inotify_event) + NAME_MAX + 1)];
    while (true) {
      pollfd fds[2] = {{inotify_, POLLIN, 0}, {stop_, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      // Stop is checked before reading, so a pending stop wins over pending events.
      if (fds[1].revents != 0) break;
      const ssize_t len = ::read(inotify_, buf, sizeof buf);
      // The descriptor is non-blocking, so a read with nothing ready returns -1 and the loop polls
      // again.
      if (len <= 0) continue;
      bool reread = false;
      bool end = false;
      for (char* p = buf; p < buf + len;) {
        const auto* ev = reinterpret_cast<const inotify_event*>(p);
        p += sizeof(inotify_event) + ev->len;
        // IN_IGNORED comes when the folder's watch is removed; together with the folder itself
        // being deleted or moved, it ends the watch.
        if (ev->mask & (IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF)) {
          end = true;
          continue;
        }
        // Only events that name the file's last element count.
        const bool ours = ev->len > 0 && base_ == ev->name;
        if (ours && (ev->mask & IN_DELETE)) end = true;
        if (ours && (ev->mask & (IN_CLOSE_WRITE | IN_MOVED_TO))) reread = true;
        // A regular file created anew is read once its writer closes it, not
        // while it may still be partly written; a new link is read at once.
        if (ours && (ev->mask & IN_CREATE)) {
          struct stat st {};
          // A newly created entry that is not a regular file, such as a link, gets no
          // close-after-write event, so it is read at once.
          if (::lstat(path_.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) reread = true;
        }
        // The real file behind a link changed: a swapped link anywhere on the way.
        const std::string current = RealPath(path_);
        if (!current.empty() && current != real_) {
          real_ = current;
          reread = true;
        }
      }
      // End is checked before reread, so a batch that deletes the file is not read.
      if (end) break;
      if (reread) {
        if (std::string current = RealPath(path_); !current.empty()) real_ = std::move(current);
        // A file that cannot be read leaves the previous values in place.
        (void)state_->Read();
      }
    }
    // Watching turns false however the loop ends.
    running_ = false;
  }

  std::shared_ptr<State> state_;
  std::string path_, dir_, base_, real_;
  int inotify_ = -1;
  int stop_ = -1;
  std::atomic<bool> running_{false};
  std::thread thread_;
};

// ---- Store --------------------------------------------------------------------

Store::Store(mode_t file_mode) : state_(std::make_shared<State>(file_mode)) {}

// Defined here, where Watcher is complete; destroying watcher_ stops and joins its thread.
Store::~Store() = default;

// The path is bound before reading, so after a failed read the store points at the new path while
// the old values stay. "/etc.d/app" fails because its last element "app" has no dot, and the type
// is lowered, so "A.TOML" reads as toml.
kit::Result<void> Store::Load(std::string_view path) {
  const std::string p(path);
  const std::string base = BaseOf(p);
  const std::size_t dot = base.rfind('.');
  if (dot == std::string::npos) return kit::Fail(kit::PlainErrorf("invalid config path '%s'", p));
  {
    std::unique_lock lock(state_->mu);
    state_->path = p;
    state_->file_type = kit::ToLower(base.substr(dot + 1));
  }
  return state_->Read();
}

kit::Result<void> Store::Read() { return state_->Read(); }

std::string Store::GetString(std::string_view key) const {
  std::string text;
  WithString(key, [&text](std::string_view t) { text.assign(t); });
  return text;
}

// A text value is passed as a view into the table without copying; other scalars are rendered into
// a temporary string, and a miss gives an empty view. It returns 0 only because With returns
// whatever fn returns.
void Store::WithStringBy(std::string_view key, void (*fn)(std::string_view, void*),
                         void* arg) const {
  state_->With(key, [&](const std::string* over, const toml::node* n) {
    if (over != nullptr) {
      fn(*over, arg);
    } else if (n == nullptr) {
      fn(std::string_view(), arg);
    } else if (const auto* s = n->as_string()) {
      fn(s->get(), arg);
    } else {
      fn(NodeText(*n), arg);
    }
    return 0;
  });
}

std::int64_t Store::GetInt64(std::string_view key) const {
  return state_->With(key, [](const std::string* over, const toml::node* n) -> std::int64_t {
    // An override that does not parse as an integer reads as 0.
    if (over != nullptr) return kit::ParseInt(*over).value_or(0);
    return n != nullptr ? NodeInt(*n).value_or(0) : 0;
  });
}

int Store::GetInt(std::string_view key) const {
  const std::int64_t v = GetInt64(key);
  // An out-of-range value reads as 0 rather than being truncated, so 9000000000 gives 0.
  return v < INT_MIN || v > INT_MAX ? 0 : static_cast<int>(v);
}

bool Store::GetBool(std::string_view key) const {
  return state_->With(key, [](const std::string* over, const toml::node* n) {
    if (over != nullptr) return kit::ParseBoolText(*over).value_or(false);
    return n != nullptr && NodeBool(*n);
  });
}

// Any node counts, so a key that names a table, such as "mysql", is set.
bool Store::IsSet(std::string_view key) const {
  return state_->With(key, [](const std::string* over, const toml::node* n) {
    return over != nullptr || n != nullptr;
  });
}

void Store::Set(std::string_view key, std::string_view value) {
  const std::vector<std::string> parts = SplitKey(key);
  std::string joined;
  // Leading empty parts are dropped but later ones kept: {"","x","y"} gives "x.y", and {"p",""}
  // gives "p.".
  for (const auto& p : parts) joined += (joined.empty() ? "" : ".") + p;
  std::unique_lock lock(state_->mu);
  state_->overrides.insert_or_assign(std::move(joined), std::string(value));
}

// The merge happens on a copy under the shared lock, and formatting and writing happen outside it.
// Overrides are written as TOML strings, so heartbeat "7" becomes heartbeat = "7", which GetInt
// still reads as 7.
kit::Result<void> Store::Write() const {
  std::string path;
  toml::table merged;
  {
    std::shared_lock lock(state_->mu);
    path = state_->path;
    merged = state_->values;
    for (const auto& [key, value] : state_->overrides) Put(merged, SplitKey(key), value);
  }
  if (path.empty()) return kit::Fail(kit::Error("the configuration store is bound to no file"));
  std::ostringstream text;
  text << toml::toml_formatter(merged) << '\n';
  // A store whose files are private holds secrets: its file stays private
  // even when an earlier one was not.
  const mode_t mode = state_->file_mode;
  // A mode of 0600 grants nothing to group and others and so marks the file as secret; 0644 does
  // not.
  return utils::ReplaceFile(path, text.str(), {.create = mode, .secret = (mode & 077) == 0});
}

kit::Result<void> Store::Watch() {
  if (path().empty()) return kit::Fail(kit::Error("the configuration store is bound to no file"));
  // An ended watch is reset, which joins its finished thread, before a new one is started.
  if (watcher_ && watcher_->running()) return {};
  watcher_.reset();
  auto w = Watcher::Start(state_);
  if (!w) return kit::Fail(std::move(w).error());
  watcher_ = std::move(*w);
  return {};
}

bool Store::Watching() const { return watcher_ && watcher_->running(); }

// Empty until Load has been called.
const std::string& Store::path() const { return state_->path; }

}  // namespace velko::config
