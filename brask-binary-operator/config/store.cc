/*
 * Holds configuration as a tree of Node values in three layers (overrides_, config_, defaults_),
 * with the environment consulted between the first two. ParseYAML turns a yaml-cpp tree into Node,
 * lower-casing every map key. ReadInConfig locates a file by name and extension across the search
 * folders, then reads and parses it. It replaces the file layer only when every step succeeds.
 * RegisterDefaults copies that layer's leaves into the defaults, and AllSettings rebuilds a merged
 * tree by asking Get for every leaf key any layer holds.
 */
#include "brask-binary-operator/config/store.h"

#include <sys/stat.h>
#include <yaml-cpp/yaml.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <utility>

#include "kit/common/error.h"
#include "kit/common/text.h"

namespace brask::config {

namespace {

namespace fs = std::filesystem;

// Lower-cases, then splits on every dot: "Solace.Base_Path.Config" gives {"solace", "base_path",
// "config"}. An empty key gives {""}, and "a..b" keeps the empty middle part.
std::vector<std::string> SplitKey(std::string_view key) {
  std::vector<std::string> parts;
  std::string lower = kit::ToLower(key);
  std::size_t start = 0;
  while (true) {
    std::size_t dot = lower.find('.', start);
    parts.push_back(lower.substr(start, dot - start));
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  return parts;
}

// An empty path yields the root itself. A path that runs through a scalar or a sequence finds
// nothing rather than failing.
const Node* Find(const Node& root, const std::vector<std::string>& path) {
  const Node* n = &root;
  for (const auto& part : path) {
    if (!n->IsMap()) return nullptr;
    auto it = n->fields.find(part);
    if (it == n->fields.end()) return nullptr;
    n = &it->second;
  }
  return n;
}

// Places `value` at `path`, turning anything in the way into maps.
void Put(Node& root, const std::vector<std::string>& path, Node value) {
  // An empty path places nothing. Each scalar or sequence met on the way is replaced by an empty
  // map, so its old value is lost.
  Node* n = &root;
  for (std::size_t i = 0; i < path.size(); ++i) {
    if (!n->IsMap()) *n = Node::Map();
    Node& child = n->fields[path[i]];
    if (i + 1 == path.size()) {
      child = std::move(value);
      return;
    }
    n = &child;
  }
}

// The dotted keys of every leaf (anything but a non-empty map path end).
void Flatten(const Node& n, const std::string& prefix, std::set<std::string>& keys) {
  for (const auto& [k, v] : n.fields) {
    std::string key = prefix.empty() ? k : prefix + "." + k;
    // An empty map recurses without adding a key, so it contributes nothing, while sequences and
    // nulls count as leaves.
    if (v.IsMap()) {
      Flatten(v, key, keys);
    } else {
      keys.insert(key);
    }
  }
}

Node Convert(const YAML::Node& y) {
  switch (y.Type()) {
    case YAML::NodeType::Scalar:
      return Node::Scalar(y.Scalar());
    case YAML::NodeType::Sequence: {
      Node n;
      n.kind = Node::Kind::kSequence;
      for (const auto& item : y) n.items.push_back(Convert(item));
      return n;
    }
    case YAML::NodeType::Map: {
      Node n = Node::Map();
      for (const auto& kv : y) {
        // Keys that differ only in case collapse to one, and the later one in the document wins. A
        // key that is not a scalar throws, which ParseYAML catches.
        n.fields[kit::ToLower(kv.first.as<std::string>())] = Convert(kv.second);
      }
      return n;
    }
    default:
      // YAML nulls and undefined nodes both become kNull.
      return Node();
  }
}

bool IsRegularFile(const std::string& path) {
  struct stat st {};
  // Anything but a directory passes, and stat follows symbolic links, so a directory named like a
  // config file is skipped by the search.
  return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

// The system error text in the runtime's lower-case form.
std::string ErrnoText(int err) {
  std::string text = std::strerror(err);
  // "No such file or directory" becomes "no such file or directory".
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

kit::Result<std::string> ReadFile(const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "rbe");  // e: close-on-exec
  if (f == nullptr) return kit::Fail(kit::PlainErrorf("open %s: %s", path, ErrnoText(errno)));
  std::string data;
  char buf[8192];
  while (true) {
    std::size_t n = std::fread(buf, 1, sizeof buf, f);
    data.append(buf, n);
    // A short read means end of file or an error; ferror below tells them apart.
    if (n < sizeof buf) break;
  }
  const bool failed = std::ferror(f) != 0;
  // errno is saved before fclose, which may overwrite it.
  const int err = errno;
  std::fclose(f);
  if (failed) return kit::Fail(kit::PlainErrorf("read %s: %s", path, ErrnoText(err)));
  return data;
}

std::string Extension(const std::string& path) {
  std::string base = fs::path(path).filename().string();
  std::size_t dot = base.rfind('.');
  // "app.yaml" gives "yaml", ".yaml" gives "yaml", and "app" gives an empty string, which
  // ReadInConfig rejects as a type.
  return dot == std::string::npos ? std::string() : base.substr(dot + 1);
}

}  // namespace

Node Node::Scalar(std::string text) {
  Node n;
  n.kind = Kind::kScalar;
  n.scalar = std::move(text);
  return n;
}

kit::Result<Node> ParseYAML(std::string_view text) {
  YAML::Node root;
  try {
    root = YAML::Load(std::string(text));
  } catch (const YAML::Exception& e) {
    return kit::Fail(kit::Error(e.what()));
  }
  // Empty text loads as a null root and is accepted as a map with no settings.
  if (root.IsNull()) return Node::Map();
  if (!root.IsMap()) {
    return kit::Fail(kit::Error("the document is not a map of settings"));
  }
  try {
    return Convert(root);
  } catch (const YAML::Exception& e) {
    return kit::Fail(kit::Error(e.what()));
  }
}

void Store::SetConfigName(std::string name) {
  config_name_ = std::move(name);
  config_file_.clear();
}

void Store::AddConfigPath(std::string_view folder) {
  std::error_code ec;
  // An empty folder means the current directory. When absolute fails, the folder is silently not
  // added.
  fs::path p = fs::absolute(folder.empty() ? fs::path(".") : fs::path(folder), ec);
  if (ec) return;
  std::string abs = p.lexically_normal().string();
  while (abs.size() > 1 && abs.back() == '/') abs.pop_back();
  for (const auto& existing : paths_) {
    // A duplicate keeps its first position, so the order of earlier additions decides the search.
    if (existing == abs) return;
  }
  paths_.push_back(std::move(abs));
}

std::optional<std::string> Store::FindConfigFile() const {
  // Folder-major order: every extension is tried in one folder before the next folder is looked
  // at.
  for (const auto& folder : paths_) {
    for (auto ext : kConfigExtensions) {
      std::string candidate = (fs::path(folder) / (config_name_ + "." + std::string(ext))).string();
      if (IsRegularFile(candidate)) return candidate;
    }
    if (!config_type_.empty()) {
      std::string candidate = (fs::path(folder) / config_name_).string();
      if (IsRegularFile(candidate)) return candidate;
    }
  }
  return std::nullopt;
}

kit::Result<void> Store::ReadInConfig() {
  std::string file = config_file_;
  if (file.empty()) {
    auto found = FindConfigFile();
    if (!found) {
      return kit::Fail(
          kit::PlainErrorf("Config File %q Not Found in \"%s\"", config_name_, paths_));
    }
    file = *found;
  }
  // The type only gates the read; every supported type is parsed as YAML below.
  std::string type = config_type_.empty() ? Extension(file) : config_type_;
  bool supported = false;
  for (auto ext : kConfigExtensions) supported = supported || type == ext;
  if (!supported) return kit::Fail(kit::PlainErrorf("Unsupported Config Type %q", type));

  auto data = ReadFile(file);
  if (!data) return kit::Fail(data.error());
  auto parsed = ParseYAML(*data);
  if (!parsed) {
    return kit::Fail(kit::PlainErrorf("While parsing config: %s", parsed.error().Text()));
  }
  // config_ and used_ change only after a successful parse, so a failed read leaves the previous
  // file layer in place.
  config_ = std::move(*parsed);
  used_ = file;
  return {};
}

void Store::RegisterDefaults() {
  std::set<std::string> keys;
  Flatten(config_, "", keys);
  for (const auto& key : keys) {
    // Leaves already in defaults_ but absent from this file are kept, which lets a later file
    // replace only the leaves it holds.
    if (const Node* n = Find(config_, SplitKey(key))) Put(defaults_, SplitKey(key), *n);
  }
}

void Store::Set(std::string_view key, std::string value) {
  Put(overrides_, SplitKey(key), Node::Scalar(std::move(value)));
}

std::optional<Node> Store::Get(std::string_view key) const {
  const auto path = SplitKey(key);
  if (const Node* n = Find(overrides_, path)) return *n;
  if (automatic_env_) {
    // The key is upper-cased as given, dots kept: "solace.host" reads SOLACE.HOST.
    const char* env = std::getenv(kit::ToUpper(key).c_str());
    if (env != nullptr && *env != '\0') return Node::Scalar(env);
  }
  if (const Node* n = Find(config_, path)) return *n;
  if (const Node* n = Find(defaults_, path)) return *n;
  return std::nullopt;
}

Node Store::AllSettings() const {
  std::set<std::string> keys;
  Flatten(overrides_, "", keys);
  Flatten(config_, "", keys);
  Flatten(defaults_, "", keys);
  Node out = Node::Map();
  // Keys reachable only through the environment appear only if some layer also holds them.
  for (const auto& key : keys) {  // in key order, so a leaf never hides a longer key
    if (auto v = Get(key)) Put(out, SplitKey(key), std::move(*v));
  }
  return out;
}

Store& Store::Default() {
  // Created on first call and never deleted.
  static Store* store = new Store();
  return *store;
}

kit::Result<std::string> UserHomeDir() {
  const char* home = std::getenv("HOME");
  // An empty HOME is treated the same as an unset one.
  if (home == nullptr || *home == '\0') return kit::Fail(kit::Error("$HOME is not defined"));
  return std::string(home);
}

}  // namespace brask::config
