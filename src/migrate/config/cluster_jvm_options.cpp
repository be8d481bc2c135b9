/*
 * Copies the JVM options found in the configuration documents into the typed fields of the cluster
 * resource. A table from the API types links each option key to a member of the options struct,
 * and the kind of that member picks the conversion of the text. Documents with other keys and
 * unknown options are passed over, while a known option with an unusable value ends the run with
 * an error.
 */
#include "migrate/config/cluster_jvm_options.h"

#include <cerrno>
#include <cstdlib>

#include <fmt/format.h>
#include <re2/re2.h>

namespace lumadm::migrate::config {
namespace {

// Only the listed spellings count; "yes" or "tRUE" is an error, not false.
Result<bool> parseBool(const std::string& v) {
  for (const char* t : {"1", "t", "T", "TRUE", "true", "True"})
    if (v == t) return true;
  for (const char* f : {"0", "f", "F", "FALSE", "false", "False"})
    if (v == f) return false;
  return Failf("parsing \"{}\": invalid syntax", v);
}

// A decimal integer with an optional sign, within 64 bits.
Result<int64_t> parseInt(const std::string& v) {
  size_t i = (!v.empty() && (v[0] == '+' || v[0] == '-')) ? 1 : 0;
  // Catches both empty text and a lone sign, which would pass the digit loop below without being
  // looked at.
  if (i == v.size()) return Failf("parsing \"{}\": invalid syntax", v);
  // strtoll itself skips leading blanks and stops at the first other character, so " 5" and "5x"
  // must be refused here.
  for (size_t k = i; k < v.size(); ++k)
    if (v[k] < '0' || v[k] > '9') return Failf("parsing \"{}\": invalid syntax", v);
  // strtoll sets errno on overflow but does not clear it, so an old ERANGE would make a good
  // number fail.
  errno = 0;
  long long n = std::strtoll(v.c_str(), nullptr, 10);
  if (errno == ERANGE) return Failf("parsing \"{}\": value out of range", v);
  return static_cast<int64_t>(n);
}

}  // namespace

bool IsJvmServerOptionsKey(std::string_view key) {
  // The dot in "server.options" matches any character, which is how "jvm8-server-options" fits.
  // The anchors make the partial match cover the whole key.
  static const RE2 pattern("^jvm.*-server.options$");
  return RE2::PartialMatch(re2::StringPiece(key.data(), key.size()), pattern);
}

Result<void> GenerateJvmOptions(apis::LumidorCluster& cluster, const std::map<std::string, nlohmann::json>& yamls) {
  auto& cassandra = cluster.spec.k8ssandra.cassandra;
  if (!cassandra || cassandra->datacenters.empty()) return Fail("the cluster resource has no datacenter for the JVM options");
  auto& config = cassandra->datacenters.front().config;
  // The missing levels are created even if no option is found later, so the resource then carries
  // an empty jvmOptions.
  if (!config) config.emplace();
  if (!config->jvmOptions) config->jvmOptions.emplace();
  apis::JvmOptions& options = *config->jvmOptions;

  std::map<std::string_view, const apis::JvmOptionField*> by_key;
  for (const auto& row : apis::JvmOptionFields()) by_key[row.option_key] = &row;

  // The map goes through its keys in text order, and a later document overwrites an option set by
  // an earlier one: "jvm11-server-options" comes before "jvm8-server-options", so the latter wins.
  for (const auto& [file_key, document] : yamls) {
    if (!IsJvmServerOptionsKey(file_key) || !document.is_object()) continue;
    for (const auto& [option, value] : document.items()) {
      auto row = by_key.find(option);
      if (row == by_key.end()) continue;
      auto context = fmt::format("option \"{}\" in \"{}\" of ConfigMap cass-config", option, file_key);
      // Even a JSON number or boolean is refused, as the conversions below start from text.
      if (!value.is_string()) return Failf("{}: must be a text value, got {}", context, value.type_name());
      const std::string text = value.get<std::string>();
      Result<void> set = std::visit(
          [&](auto member) -> Result<void> {
            using T = typename std::remove_reference_t<decltype(options.*member)>::value_type;
            if constexpr (std::is_same_v<T, bool>) {
              options.*member = TRY(parseBool(text));
            } else if constexpr (std::is_same_v<T, int64_t>) {
              options.*member = TRY(parseInt(text));
            } else if constexpr (std::is_same_v<T, apis::Quantity>) {
              options.*member = TRY(apis::Quantity::Parse(text));
            } else {
              options.*member = text;
            }
            return {};
          },
          row->second->field);
      // A failed TRY leaves only the lambda, so its error has to be passed on here, with the
      // option and document added.
      if (!set) return FailWrap(context, set.error());
    }
  }
  return {};
}

}  // namespace lumadm::migrate::config
