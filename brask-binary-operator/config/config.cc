/*
 * Reads the YAML settings and turns them into the global Conf record. InitConfig reads the "app"
 * file from the two search folders, registers defaults, then reads the overlay file named by an
 * environment variable if it is set, and passes the merged tree to Decode. Decoder turns scalar
 * texts into the field types leniently and collects every problem, which Decode then reports as
 * one sorted message. Conf is replaced only when decoding succeeds; CheckRequiredSections is a
 * separate step callers run afterwards to reject a record without solace, log or remote.
 */
#include "brask-binary-operator/config/config.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "brask-binary-operator/config/store.h"
#include "kit/common/error.h"
#include "kit/common/text.h"

namespace brask::config {

namespace {

// Names a node's kind in error texts; every kind other than map or sequence is reported as
// "string".
const char* KindName(const Node& n) {
  switch (n.kind) {
    case Node::Kind::kMap:
      return "map[string]interface {}";
    case Node::Kind::kSequence:
      return "[]interface {}";
    default:
      return "string";
  }
}

// Decodes the merged settings tree into the record, converting scalar texts
// to the field types the way the settings have always been read: numbers and
// booleans from texts, one text into a list split at commas. Every problem is
// collected and reported together.
class Decoder {
 public:
  const std::vector<std::string>& errors() const { return errors_; }

  // Returns a pointer into the parent's fields, or nullptr when the key is absent.
  const Node* Child(const Node& parent, const char* key) {
    auto it = parent.fields.find(key);
    return it == parent.fields.end() ? nullptr : &it->second;
  }

  // An absent or null key leaves the field unchanged, so the record's default stays; a map or
  // sequence is an error.
  void Text(const Node& parent, const char* key, const std::string& name, std::string& out) {
    const Node* n = Child(parent, key);
    if (n == nullptr || n->kind == Node::Kind::kNull) return;
    if (n->kind != Node::Kind::kScalar) return Unconvertible(name, "string", *n);
    out = n->scalar;
  }

  // Tries integer text, then a finite float truncated toward zero ("2.9" gives 2, "-1.5" gives
  // -1), then boolean text (true gives 1); empty text gives 0.
  void Int(const Node& parent, const char* key, const std::string& name, std::int64_t& out) {
    const Node* n = Child(parent, key);
    if (n == nullptr || n->kind == Node::Kind::kNull) return;
    if (n->kind != Node::Kind::kScalar) return Unconvertible(name, "int64", *n);
    const std::string& s = n->scalar;
    if (s.empty()) {
      out = 0;
      return;
    }
    if (auto v = kit::ParseInt(s)) {
      out = *v;
      return;
    }
    if (auto f = kit::ParseFloat(s); f && std::isfinite(*f)) {
      out = static_cast<std::int64_t>(*f);
      return;
    }
    if (auto b = kit::ParseBoolText(s)) {
      out = *b ? 1 : 0;
      return;
    }
    errors_.push_back(
        kit::Sprintf("cannot parse '%s' as int: %s", name, kit::ParseInt(s).error().Text()));
  }

  // Boolean text comes first; then any float counts, nonzero meaning true ("0.0" gives false, "2"
  // gives true); empty text gives false.
  void Bool(const Node& parent, const char* key, const std::string& name, bool& out) {
    const Node* n = Child(parent, key);
    if (n == nullptr || n->kind == Node::Kind::kNull) return;
    if (n->kind != Node::Kind::kScalar) return Unconvertible(name, "bool", *n);
    const std::string& s = n->scalar;
    if (s.empty()) {
      out = false;
      return;
    }
    if (auto b = kit::ParseBoolText(s)) {
      out = *b;
      return;
    }
    if (auto f = kit::ParseFloat(s)) {
      out = *f != 0;
      return;
    }
    errors_.push_back(kit::Sprintf(
        "cannot parse '%s' as bool: strconv.ParseBool: parsing %q: invalid syntax", name, s));
  }

  void Texts(const Node& parent, const char* key, const std::string& name,
             std::vector<std::string>& out) {
    const Node* n = Child(parent, key);
    if (n == nullptr || n->kind == Node::Kind::kNull) return;
    // A sequence or a scalar is accepted; only a map fails here.
    if (n->kind == Node::Kind::kMap) return Unconvertible(name, "[]string", *n);
    // A present key replaces the default list instead of extending it.
    out.clear();
    if (n->kind == Node::Kind::kScalar) {
      // One text is a comma-separated list.
      if (n->scalar.empty()) return;
      // Empty pieces are kept: "a,,b" gives "a", "", "b", and "a," ends with "". An empty text
      // gives an empty list.
      std::size_t start = 0;
      while (true) {
        std::size_t comma = n->scalar.find(',', start);
        // When no comma is left, comma is npos and substr takes the rest of the text.
        out.push_back(n->scalar.substr(start, comma - start));
        if (comma == std::string::npos) break;
        start = comma + 1;
      }
      return;
    }
    for (std::size_t i = 0; i < n->items.size(); ++i) {
      const Node& item = n->items[i];
      // Nested items are reported under "name[i]" and skipped, so the list holds only the other
      // items.
      if (item.kind == Node::Kind::kMap || item.kind == Node::Kind::kSequence) {
        Unconvertible(kit::Sprintf("%s[%d]", name, i), "string", item);
        continue;
      }
      out.push_back(item.scalar);
    }
  }

  // A present section is a map; absent or empty leaves the record absent.
  template <class T, class Fn>
  void Section(const Node& parent, const char* key, const std::string& name, std::optional<T>& out,
               Fn&& fill) {
    const Node* n = Child(parent, key);
    if (n == nullptr || n->kind == Node::Kind::kNull) return;
    // A sequence is reported as "slice" and anything else that is not a map as "string".
    if (!n->IsMap()) {
      errors_.push_back(kit::Sprintf("'%s' expected a map, got '%s'", name,
                                     n->kind == Node::Kind::kSequence ? "slice" : "string"));
      return;
    }
    // The section is filled into a fresh T, so its defaults come from T, not from any earlier
    // value of out; out is set even when fill recorded errors.
    T value;
    fill(value, *n);
    out = std::move(value);
  }

 private:
  void Unconvertible(const std::string& name, const char* want, const Node& n) {
    errors_.push_back(kit::Sprintf("'%s' expected type '%s', got unconvertible type '%s'", name,
                                   want, KindName(n)));
  }

  std::vector<std::string> errors_;
};

// Shared by metric and alert; the name prefix keeps their error paths apart.
void DecodeMelkInstance(Decoder& d, const Node& n, const std::string& name, MelkInstance& out) {
  d.Bool(n, "enable", name + ".enable", out.enable);
  d.Text(n, "topic_type", name + ".topic_type", out.topic_type);
  d.Text(n, "topic_id", name + ".topic_id", out.topic_id);
  d.Text(n, "interval", name + ".interval", out.interval);
  d.Texts(n, "includes", name + ".includes", out.includes);
}

kit::Result<Config> Decode(const Node& root) {
  Decoder d;
  Config c;
  d.Section(root, "solace", "solace", c.solace, [&](Solace& s, const Node& n) {
    d.Text(n, "host", "solace.host", s.host);
    d.Text(n, "schema", "solace.schema", s.schema);
    // base_path is not optional in Solace, so it is decoded into a local optional and moved in
    // only when present; otherwise Solace's default stays.
    std::optional<BasePath> base_path;
    d.Section(n, "base_path", "solace.base_path", base_path, [&](BasePath& b, const Node& bn) {
      d.Text(bn, "config", "solace.base_path.config", b.config);
      d.Text(bn, "private_monitor", "solace.base_path.private_monitor", b.private_monitor);
    });
    if (base_path) s.base_path = std::move(*base_path);
    d.Text(n, "user", "solace.user", s.user);
    d.Text(n, "password", "solace.password", s.password);
    d.Text(n, "password_key", "solace.password_key", s.password_key);
    d.Text(n, "default_client_password", "solace.default_client_password",
           s.default_client_password);
    d.Text(n, "broker_id", "solace.broker_id", s.broker_id);
    d.Text(n, "version", "solace.version", s.version);
    d.Text(n, "container_name", "solace.container_name", s.container_name);
  });
  d.Section(root, "log", "log", c.log, [&](Log& l, const Node& n) {
    d.Text(n, "level", "log.level", l.level);
    d.Bool(n, "console", "log.console", l.console);
    d.Text(n, "file_path", "log.file_path", l.file_path);
    d.Text(n, "file_name", "log.file_name", l.file_name);
    d.Int(n, "max_size", "log.max_size", l.max_size);
    d.Int(n, "max_backups", "log.max_backups", l.max_backups);
    d.Int(n, "max_age", "log.max_age", l.max_age);
  });
  d.Section(root, "melk", "melk", c.melk, [&](Melk& m, const Node& n) {
    std::optional<MelkInstance> metric;
    d.Section(n, "metric", "melk.metric", metric, [&](MelkInstance& i, const Node& in) {
      DecodeMelkInstance(d, in, "melk.metric", i);
    });
    if (metric) m.metric = std::move(*metric);
    std::optional<MelkInstance> alert;
    d.Section(n, "alert", "melk.alert", alert,
              [&](MelkInstance& i, const Node& in) { DecodeMelkInstance(d, in, "melk.alert", i); });
    if (alert) m.alert = std::move(*alert);
  });
  d.Section(root, "remote", "remote", c.remote, [&](Remote& r, const Node& n) {
    d.Text(n, "address", "remote.address", r.address);
    d.Int(n, "port", "remote.port", r.port);
  });

  if (!d.errors().empty()) {
    std::vector<std::string> points;
    for (const auto& e : d.errors()) points.push_back("* " + e);
    // Sorted so the message does not depend on the order the fields were visited.
    std::sort(points.begin(), points.end());
    // Two problems give "2 error(s) decoding:", a blank line, then "* ..." lines joined by
    // newlines with no trailing newline.
    std::string text = kit::Sprintf("%d error(s) decoding:\n\n", points.size());
    for (std::size_t i = 0; i < points.size(); ++i) {
      if (i > 0) text += '\n';
      text += points[i];
    }
    return kit::Fail(kit::Error(std::move(text)));
  }
  return c;
}

}  // namespace

// The file name "app" and both search folders are set before the first read; a failed read returns
// before Conf is touched.
kit::Result<void> InitConfig(std::string_view folder, std::string_view system_folder) {
  Store& store = Store::Default();
  store.SetConfigName("app");
  store.AddConfigPath(system_folder);
  store.AddConfigPath(folder);
  store.SetConfigType("yaml");
  if (auto read = store.ReadInConfig(); !read) {
    return kit::Fail(kit::PlainErrorf("read default config info failed: %w", read.error()));
  }
  // The overlay below replaces only the leaves it holds.
  store.RegisterDefaults();

  // An empty value counts as unset; otherwise the value is used as the name of a second file
  // looked up in the same folders.
  const char* env = std::getenv(std::string(kOverlayEnv).c_str());
  if (env != nullptr && *env != '\0') {
    store.SetConfigName(env);
    if (auto read = store.ReadInConfig(); !read) {
      return kit::Fail(kit::PlainErrorf("read env config info failed: %w", read.error()));
    }
    // Records which overlay was used under "app.env" in the merged settings.
    store.Set("app.env", env);
  }

  auto decoded = Decode(store.AllSettings());
  // On failure Conf keeps whatever it held before.
  if (!decoded) return kit::Fail(kit::PlainErrorf("fatal error config file: %w", decoded.error()));
  Conf = std::move(*decoded);
  return {};
}

// melk is not required. Missing names are listed in a fixed order, e.g. "required configuration
// section(s) missing: log, remote".
kit::Result<void> CheckRequiredSections(const Config& conf) {
  std::vector<std::string> missing;
  if (!conf.solace) missing.emplace_back("solace");
  if (!conf.log) missing.emplace_back("log");
  if (!conf.remote) missing.emplace_back("remote");
  if (missing.empty()) return {};
  std::string names;
  for (const auto& m : missing) names += (names.empty() ? "" : ", ") + m;
  return kit::Fail(kit::PlainErrorf("required configuration section(s) missing: %s", names));
}

}  // namespace brask::config
