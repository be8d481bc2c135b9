/*
 * Turns one line of a JVM options file into a configuration key, a value and a default. The file
 * name, with its dots replaced, selects a pair of tables: rows by option name, and the prefixes of
 * options whose value follows without "=". A matcher holds pointers to that pair, and Parse tries
 * the prefixes before it splits at "=" and looks the name up exactly. A line that fits no row
 * gives an empty result instead of an error, and a file without tables gives that for every line.
 */
#include "migrate/config/jvm_tables.h"

#include <algorithm>
#include <optional>

namespace lumadm::migrate::config {

namespace {

// Each row maps an option name to its key, its type and its default as text. The name is matched
// whole, including the sign: "-XX:+UseNUMA" has a row, "-XX:-UseNUMA" finds none.
const OptionTable& JvmServerTable() {
  // Static, because matchers keep a pointer to the table for as long as they live.
  static const OptionTable table = {
      {"-XX:+UnlockDiagnosticVMOptions", {"unlock-diagnostic-vm-options", "boolean", "true"}},
      {"-Dcassandra.available_processors", {"cassandra_available_processors", "int", ""}},
      {"-Dcassandra.config", {"cassandra_config_directory", "string", ""}},
      {"-Dcassandra.initial_token", {"cassandra_initial_token", "string", ""}},
      {"-Dcassandra.join_ring", {"cassandra_join_ring", "boolean", "true"}},
      {"-Dcassandra.load_ring_state", {"cassandra_load_ring_state", "boolean", "true"}},
      {"-Dcassandra.metricsReporterConfigFile", {"cassandra_metrics_reporter_config_file", "string", ""}},
      {"-Dcassandra.replace_address", {"cassandra_replace_address", "string", ""}},
      {"-Dkelva.consistent_replace", {"kelva_consistent_replace", "string", ""}},
      {"-Dkelva.consistent_replace.parallelism", {"kelva_consistent_replace_parallelism", "string", ""}},
      {"-Dkelva.consistent_replace.retries", {"kelva_consistent_replace_retries", "string", ""}},
      {"-Dkelva.consistent_replace.whitelist", {"kelva_consistent_replace_whitelist", "string", ""}},
      {"-Dcassandra.replayList", {"cassandra_replay_list", "string", ""}},
      {"-Dcassandra.ring_delay_ms", {"cassandra_ring_delay_ms", "int", ""}},
      {"-Dcassandra.triggers_dir", {"cassandra_triggers_dir", "string", ""}},
      {"-Dcassandra.write_survey", {"cassandra_write_survey", "boolean", "false"}},
      {"-Dcassandra.disable_auth_caches_remote_configuration",
       {"cassandra_disable_auth_caches_remote_configuration", "boolean", "false"}},
      {"-Dcassandra.force_default_indexing_page_size",
       {"cassandra_force_default_indexing_page_size", "boolean", "false"}},
      {"-Dcassandra.maxHintTTL", {"cassandra_max_hint_ttl", "string", ""}},
      {"-XX:+UseThreadPriorities", {"use_thread_priorities", "boolean", "true"}},
      {"-XX:+HeapDumpOnOutOfMemoryError", {"heap_dump_on_out_of_memory_error", "boolean", "true"}},
      {"-Xss", {"per_thread_stack_size", "string", "256k"}},
      {"-XX:StringTableSize", {"string_table_size", "string", "1000003"}},
      {"-XX:+AlwaysPreTouch", {"always_pre_touch", "boolean", "true"}},
      {"-XX:+UseTLAB", {"use_tlb", "boolean", "true"}},
      {"-XX:+ResizeTLAB", {"resize_tlb", "boolean", "true"}},
      {"-XX:+UseNUMA", {"use_numa", "boolean", "true"}},
      {"-XX:+PerfDisableSharedMem", {"perf_disable_shared_mem", "boolean", "true"}},
      {"-Djava.net.preferIPv4Stack", {"java_net_prefer_ipv4_stack", "boolean", "true"}},
      {"-Dsun.nio.PageAlignDirectMemory", {"page-align-direct-memory", "boolean", "true"}},
      {"-XX:-RestrictContended", {"restrict-contended", "boolean", "true"}},
      {"-XX:GuaranteedSafepointInterval", {"guaranteed-safepoint-interval", "string", "300000"}},
      {"-XX:-UseBiasedLocking", {"use-biased-locking", "boolean", "true"}},
      {"-XX:+DebugNonSafepoints", {"debug-non-safepoints", "boolean", "true"}},
      {"-XX:+PreserveFramePointer", {"preserve-frame-pointer", "boolean", "true"}},
      {"-XX:+UnlockCommercialFeatures", {"unlock_commercial_features", "boolean", "false"}},
      {"-XX:+FlightRecorder", {"flight_recorder", "boolean", "false"}},
      {"-XX:+LogCompilation", {"log_compilation", "boolean", "false"}},
      {"-Xms", {"initial_heap_size", "string", ""}},
      {"-Xmx", {"max_heap_size", "string", ""}},
      {"-Djdk.nio.maxCachedBufferSize", {"jdk_nio_maxcachedbuffersize", "int", "1048576"}},
      {"-Dcassandra.expiration_date_overflow_policy", {"cassandra_expiration_date_overflow_policy", "string", ""}},
      {"-Dio.netty.eventLoop.maxPendingTasks", {"io_netty_eventloop_maxpendingtasks", "int", "65536"}},
      {"-XX:+CrashOnOutOfMemoryError", {"crash_on_out_of_memory_error", "boolean", "false"}},
      {"-XX:MaxDirectMemorySize", {"max_direct_memory", "string", ""}},
      {"-Dcassandra.printHeapHistogramOnOutOfMemoryError",
       {"print_heap_histogram_on_out_of_memory_error", "boolean", "false"}},
      {"-XX:+ExitOnOutOfMemoryError", {"exit_on_out_of_memory_error", "boolean", "false"}},
  };
  return table;
}

// The "-Xloggc:" row holds a full path in its name, so only that very path matches; having no "=",
// it reads as "true". "-XX:PrintFLSStatistics=1" also gives "true", through ParseBool.
const OptionTable& Jvm8ServerTable() {
  static const OptionTable table = {
      {"-XX:ThreadPriorityPolicy", {"thread_priority_policy_42", "boolean", "true"}},
      {"-Xmn", {"heap_size_young_generation", "string", ""}},
      {"-XX:SurvivorRatio", {"survivor_ratio", "int", "8"}},
      {"-XX:MaxTenuringThreshold", {"max_tenuring_threshold", "int", "1"}},
      {"-XX:CMSInitiatingOccupancyFraction", {"cms_initiating_occupancy_fraction", "int", "75"}},
      {"-XX:CMSWaitDuration", {"cms_wait_duration", "int", "10000"}},
      {"-XX:G1RSetUpdatingPauseTimePercent", {"g1r_set_updating_pause_time_percent", "int", "5"}},
      {"-XX:MaxGCPauseMillis", {"max_gc_pause_millis", "int", "500"}},
      {"-XX:InitiatingHeapOccupancyPercent", {"initiating_heap_occupancy_percent", "int", ""}},
      {"-XX:ParallelGCThreads", {"parallel_gc_threads", "int", ""}},
      {"-XX:ConcGCThreads", {"conc_gc_threads", "int", ""}},
      {"-XX:+PrintGCDetails", {"print_gc_details", "boolean", "true"}},
      {"-XX:+PrintGCDateStamps", {"print_gc_date_stamps", "boolean", "true"}},
      {"-XX:+PrintHeapAtGC", {"print_heap_at_gc", "boolean", "true"}},
      {"-XX:+PrintTenuringDistribution", {"print_tenuring_distribution", "boolean", "true"}},
      {"-XX:+PrintGCApplicationStoppedTime", {"print_gc_application_stopped_time", "boolean", "true"}},
      {"-XX:+PrintPromotionFailure", {"print_promotion_failure", "boolean", "true"}},
      {"-XX:+UseGCLogFileRotation", {"use_gc_log_file_rotation", "boolean", "true"}},
      {"-XX:PrintFLSStatistics", {"print_flss_statistics", "boolean", "false"}},
      {"-Xloggc:/var/log/cassandra/gc.log", {"log_gc", "boolean", "false"}},
      {"-XX:NumberOfGCLogFiles", {"number_of_gc_log_files", "int", "10"}},
      {"-XX:GCLogFileSize", {"gc_log_file_size", "string", "10M"}},
  };
  return table;
}

// Gives files without a table something to point at, so the parser can dereference both pointers
// without a null test.
const OptionTable& EmptyTable() {
  static const OptionTable table;
  return table;
}

// In "-Xmx4G" the value touches the name, so the exact lookup would search for "-Xmx4G" and miss.
// An entry here works only if the same text is also a row in the table.
const std::vector<std::string>& JvmServerPrefixes() {
  static const std::vector<std::string> p = {"-Xss", "-Xms", "-Xmx"};
  return p;
}
// "-Xmn" needs its own list because its row is in the JVM 8 table alone.
const std::vector<std::string>& Jvm8ServerPrefixes() {
  static const std::vector<std::string> p = {"-Xmn"};
  return p;
}
const std::vector<std::string>& NoPrefixes() {
  static const std::vector<std::string> p;
  return p;
}

// The builder's boolean reading: the usual spellings of true and false.
std::optional<bool> ParseBool(std::string_view s) {
  // Whole texts are compared, so "yes", "tRUE" and the empty text match neither list.
  for (auto t : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (s == t) return true;
  }
  for (auto f : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (s == f) return false;
  }
  // No value at all, so that Parse can tell unreadable text from a plain false.
  return std::nullopt;
}

}  // namespace

// "jvm8-server.options" becomes "jvm8-server-options". Every dot is replaced, not just the one
// before the extension.
std::string ConfigKey(std::string_view file_name) {
  std::string key(file_name);
  std::replace(key.begin(), key.end(), '.', '-');
  return key;
}

// The key must match exactly. Any other one, such as "jvm11-server-options", gets the empty pair.
// The pointers refer to function-local statics, so they stay valid until the program ends and the
// caller does not own them.
OptionTableSet TableFor(std::string_view config_key) {
  if (config_key == "jvm-server-options") return {&JvmServerTable(), &JvmServerPrefixes()};
  if (config_key == "jvm8-server-options") return {&Jvm8ServerTable(), &Jvm8ServerPrefixes()};
  return {&EmptyTable(), &NoPrefixes()};
}

// Expects a bare file name: a leading folder would stay in the key and select the empty pair.
MetadataMatcher MetadataMatcher::NewMetadataMatcher(std::string_view file_name) {
  return MetadataMatcher(TableFor(ConfigKey(file_name)));
}

// "-Xmx4G" gives key "max_heap_size", value "4G" and an empty default. When nothing matches, out
// is left untouched.
bool MetadataMatcher::prefixParser(std::string_view line, ParsedOption& out) const {
  for (const auto& prefix : *prefixMatcher) {
    if (!line.starts_with(prefix)) continue;
    auto it = metaMap->find(prefix);
    // A prefix without a row is passed over rather than dereferenced.
    if (it == metaMap->end()) continue;
    out = {it->second.Key, std::string(line.substr(prefix.size())), it->second.DefaultValueString};
    return true;
  }
  return false;
}

// The line must begin with the option itself, as nothing is trimmed here. An unknown option and an
// unreadable boolean both come back as an empty result.
ParsedOption MetadataMatcher::Parse(std::string_view line) const {
  ParsedOption out;
  if (prefixParser(line, out)) return out;

  auto eq = line.find('=');
  // Without "=", eq is npos and the name is the whole line.
  std::string_view name = line.substr(0, eq);
  auto it = metaMap->find(name);
  if (it == metaMap->end()) return {};
  const Metadata& row = it->second;

  std::string value;
  if (eq == std::string_view::npos) {
    // The presence of a bare boolean flag is its value: "-XX:+AlwaysPreTouch" reads as "true".
    // Other types get an empty value, not their default.
    value = row.BuilderType == "boolean" ? "true" : "";
  } else {
    std::string_view rest = line.substr(eq + 1);
    // The value ends at a second "=", if there is one: "-Dcassandra.replayList=a=b" gives "a".
    value = std::string(rest.substr(0, rest.find('=')));
    if (row.BuilderType == "boolean") {
      // Brings the spellings down to two: "-Dcassandra.join_ring=0" gives "false" and "=T" gives
      // "true". With "=maybe" the whole line counts as not recognised.
      auto b = ParseBool(value);
      if (!b) return {};
      value = *b ? "true" : "false";
    }
  }
  // The default travels beside the value and is neither substituted for it nor compared with it
  // here.
  return {row.Key, value, row.DefaultValueString};
}

}  // namespace lumadm::migrate::config
