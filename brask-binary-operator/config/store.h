// The configuration store: a layered key/value tree read from one YAML file
// found by name in a list of folders.
//
// Keys are dotted paths matched without regard to case (every key is kept in
// lower case). A read goes through the layers in this order and takes the
// first that holds the key: values set with Set, the environment (when
// AutomaticEnv is on: the variable named as the key in upper case, dots kept;
// an empty variable counts as unset), the file last read, the defaults.
// ReadInConfig replaces the file layer as a whole; RegisterDefaults turns the
// file layer into the defaults, so a later file replaces only the leaves it
// holds.
//
// The process has one store (Default()), shared by the start hook of the
// command line and InitConfig. Not thread-safe: it is used on the main thread
// before anything else starts.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kit/common/result.h"

namespace brask::config {

// One value of the tree.
struct Node {
  enum class Kind { kNull, kScalar, kSequence, kMap };
  Kind kind = Kind::kNull;
  std::string scalar;
  std::vector<Node> items;             // kSequence
  std::map<std::string, Node> fields;  // kMap, keys in lower case

  static Node Scalar(std::string text);
  static Node Map() {
    Node n;
    n.kind = Kind::kMap;
    return n;
  }
  bool IsMap() const { return kind == Kind::kMap; }
};

// Parses YAML text (JSON included) into a tree whose top is a map; an empty
// document is an empty map. Map keys are lower-cased at every level.
kit::Result<Node> ParseYAML(std::string_view text);

// The file-name extensions tried in every search folder, in this order.
inline constexpr std::string_view kConfigExtensions[] = {
    "json", "toml", "yaml", "yml", "properties", "props", "prop", "hcl", "dotenv", "env", "ini"};

class Store {
 public:
  // An explicit file path; cleared by SetConfigName.
  void SetConfigFile(std::string path) { config_file_ = std::move(path); }
  // The file name searched for (without extension); clears the explicit file.
  void SetConfigName(std::string name);
  // Appends a search folder as an absolute, cleaned path, unless it is
  // already in the list.
  void AddConfigPath(std::string_view folder);
  // Fixes the file type; a fixed type also lets a file of the bare name
  // match.
  void SetConfigType(std::string type) { config_type_ = std::move(type); }
  void AutomaticEnv() { automatic_env_ = true; }

  // Finds the file (explicit, or the first match in the search folders),
  // reads it and parses it as YAML; the result replaces the file layer.
  kit::Result<void> ReadInConfig();
  // The path of the file found by the last ReadInConfig (empty before).
  const std::string& ConfigFileUsed() const { return used_; }
  const std::vector<std::string>& SearchPaths() const { return paths_; }

  // Every leaf of the file layer becomes a default.
  void RegisterDefaults();
  // Sets a value in the topmost layer.
  void Set(std::string_view key, std::string value);
  // The value of one key through the layers; nullopt when no layer holds it.
  std::optional<Node> Get(std::string_view key) const;
  // The merged tree: every leaf key of any layer (environment aside) with
  // its value from Get.
  Node AllSettings() const;

  // Back to a fresh store.
  void Reset() { *this = Store(); }

  // The process's store.
  static Store& Default();

 private:
  std::optional<std::string> FindConfigFile() const;

  std::string config_file_;
  std::string config_name_ = "config";
  std::string config_type_;
  std::vector<std::string> paths_;
  bool automatic_env_ = false;
  std::string used_;
  Node overrides_ = Node::Map();
  Node config_ = Node::Map();
  Node defaults_ = Node::Map();
};

// The user's home folder ($HOME); "$HOME is not defined" when unset or empty.
kit::Result<std::string> UserHomeDir();

}  // namespace brask::config
