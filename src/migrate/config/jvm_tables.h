// The typed JVM options of the server configuration builder, one fixed table
// per options file, and MetadataMatcher, which sorts one option line against
// its file's table.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace lumadm::migrate::config {

// One typed option (one table row).
struct Metadata {
  std::string Key;
  std::string BuilderType;         // "boolean", "int" or "string"
  std::string DefaultValueString;  // empty when the builder has no default

  bool operator==(const Metadata&) const = default;
};

// Option as written in the file (text before "=", or a prefix option) to its row.
using OptionTable = std::map<std::string, Metadata, std::less<>>;

struct OptionTableSet {
  const OptionTable* table;                   // never null; empty when the file has none
  const std::vector<std::string>* prefixes;   // never null
};

// The table of a configuration key ("jvm-server-options", ...); an empty one
// for any key without a table.
OptionTableSet TableFor(std::string_view config_key);

struct ParsedOption {
  std::string key;  // empty: not a typed option
  std::string value;
  std::string default_value;
};

class MetadataMatcher {
 public:
  // The matcher of a file, chosen by its name with every "." replaced by "-".
  static MetadataMatcher NewMetadataMatcher(std::string_view file_name);

  // One option line, known to begin with "-X" or "-D".
  ParsedOption Parse(std::string_view line) const;

 private:
  explicit MetadataMatcher(OptionTableSet set) : metaMap(set.table), prefixMatcher(set.prefixes) {}
  bool prefixParser(std::string_view line, ParsedOption& out) const;

  const OptionTable* metaMap;
  const std::vector<std::string>* prefixMatcher;
};

// "jvm-server.options" -> "jvm-server-options".
std::string ConfigKey(std::string_view file_name);

}  // namespace lumadm::migrate::config
