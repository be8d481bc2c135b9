/*
 * Checks the typed option tables of two server options files, and the matcher that reads them,
 * against row copies kept here. CheckRows turns each row into one option line, parses it and
 * compares the answer, the stored row and finally the table size, so the copy and the builder's
 * table must agree in both directions. The case table of the Parse test then covers what generated
 * lines cannot reach: boolean spellings, values that contain "=", options belonging to another
 * file's table, and files without a table.
 */
#include "migrate/config/jvm_tables.h"

#include <gtest/gtest.h>

namespace lumadm::migrate::config {
namespace {

// One expected table row, filled by position, so the order option, key, type, default matters in
// the lists below. The type also decides how CheckRows writes the test line, and an empty def
// means the option has no default.
struct Row {
  std::string option, key, type, def;
};

// The builder's tables as published, one line per row.
const std::vector<Row> kTableA = {
    {"-XX:+UnlockDiagnosticVMOptions", "unlock-diagnostic-vm-options", "boolean", "true"},
    {"-Dcassandra.available_processors", "cassandra_available_processors", "int", ""},
    {"-Dcassandra.config", "cassandra_config_directory", "string", ""},
    {"-Dcassandra.initial_token", "cassandra_initial_token", "string", ""},
    {"-Dcassandra.join_ring", "cassandra_join_ring", "boolean", "true"},
    {"-Dcassandra.load_ring_state", "cassandra_load_ring_state", "boolean", "true"},
    {"-Dcassandra.metricsReporterConfigFile", "cassandra_metrics_reporter_config_file", "string", ""},
    {"-Dcassandra.replace_address", "cassandra_replace_address", "string", ""},
    {"-Dkelva.consistent_replace", "kelva_consistent_replace", "string", ""},
    {"-Dkelva.consistent_replace.parallelism", "kelva_consistent_replace_parallelism", "string", ""},
    {"-Dkelva.consistent_replace.retries", "kelva_consistent_replace_retries", "string", ""},
    {"-Dkelva.consistent_replace.whitelist", "kelva_consistent_replace_whitelist", "string", ""},
    {"-Dcassandra.replayList", "cassandra_replay_list", "string", ""},
    {"-Dcassandra.ring_delay_ms", "cassandra_ring_delay_ms", "int", ""},
    {"-Dcassandra.triggers_dir", "cassandra_triggers_dir", "string", ""},
    {"-Dcassandra.write_survey", "cassandra_write_survey", "boolean", "false"},
    {"-Dcassandra.disable_auth_caches_remote_configuration", "cassandra_disable_auth_caches_remote_configuration", "boolean", "false"},
    {"-Dcassandra.force_default_indexing_page_size", "cassandra_force_default_indexing_page_size", "boolean", "false"},
    {"-Dcassandra.maxHintTTL", "cassandra_max_hint_ttl", "string", ""},
    {"-XX:+UseThreadPriorities", "use_thread_priorities", "boolean", "true"},
    {"-XX:+HeapDumpOnOutOfMemoryError", "heap_dump_on_out_of_memory_error", "boolean", "true"},
    {"-Xss", "per_thread_stack_size", "string", "256k"},
    {"-XX:StringTableSize", "string_table_size", "string", "1000003"},
    {"-XX:+AlwaysPreTouch", "always_pre_touch", "boolean", "true"},
    {"-XX:+UseTLAB", "use_tlb", "boolean", "true"},
    {"-XX:+ResizeTLAB", "resize_tlb", "boolean", "true"},
    {"-XX:+UseNUMA", "use_numa", "boolean", "true"},
    {"-XX:+PerfDisableSharedMem", "perf_disable_shared_mem", "boolean", "true"},
    {"-Djava.net.preferIPv4Stack", "java_net_prefer_ipv4_stack", "boolean", "true"},
    {"-Dsun.nio.PageAlignDirectMemory", "page-align-direct-memory", "boolean", "true"},
    {"-XX:-RestrictContended", "restrict-contended", "boolean", "true"},
    {"-XX:GuaranteedSafepointInterval", "guaranteed-safepoint-interval", "string", "300000"},
    {"-XX:-UseBiasedLocking", "use-biased-locking", "boolean", "true"},
    {"-XX:+DebugNonSafepoints", "debug-non-safepoints", "boolean", "true"},
    {"-XX:+PreserveFramePointer", "preserve-frame-pointer", "boolean", "true"},
    {"-XX:+UnlockCommercialFeatures", "unlock_commercial_features", "boolean", "false"},
    {"-XX:+FlightRecorder", "flight_recorder", "boolean", "false"},
    {"-XX:+LogCompilation", "log_compilation", "boolean", "false"},
    {"-Xms", "initial_heap_size", "string", ""},
    {"-Xmx", "max_heap_size", "string", ""},
    {"-Djdk.nio.maxCachedBufferSize", "jdk_nio_maxcachedbuffersize", "int", "1048576"},
    {"-Dcassandra.expiration_date_overflow_policy", "cassandra_expiration_date_overflow_policy", "string", ""},
    {"-Dio.netty.eventLoop.maxPendingTasks", "io_netty_eventloop_maxpendingtasks", "int", "65536"},
    {"-XX:+CrashOnOutOfMemoryError", "crash_on_out_of_memory_error", "boolean", "false"},
    {"-XX:MaxDirectMemorySize", "max_direct_memory", "string", ""},
    {"-Dcassandra.printHeapHistogramOnOutOfMemoryError", "print_heap_histogram_on_out_of_memory_error", "boolean", "false"},
    {"-XX:+ExitOnOutOfMemoryError", "exit_on_out_of_memory_error", "boolean", "false"},
};

// Two rows are easy to misread. "-XX:ThreadPriorityPolicy" is typed boolean, so its number form
// "=42" is no match, as the Parse cases show. The "-Xloggc:" row holds the whole text including
// the path, so a log at another path, such as /tmp/gc.log, is an untyped option.
const std::vector<Row> kTableB = {
    {"-XX:ThreadPriorityPolicy", "thread_priority_policy_42", "boolean", "true"},
    {"-Xmn", "heap_size_young_generation", "string", ""},
    {"-XX:SurvivorRatio", "survivor_ratio", "int", "8"},
    {"-XX:MaxTenuringThreshold", "max_tenuring_threshold", "int", "1"},
    {"-XX:CMSInitiatingOccupancyFraction", "cms_initiating_occupancy_fraction", "int", "75"},
    {"-XX:CMSWaitDuration", "cms_wait_duration", "int", "10000"},
    {"-XX:G1RSetUpdatingPauseTimePercent", "g1r_set_updating_pause_time_percent", "int", "5"},
    {"-XX:MaxGCPauseMillis", "max_gc_pause_millis", "int", "500"},
    {"-XX:InitiatingHeapOccupancyPercent", "initiating_heap_occupancy_percent", "int", ""},
    {"-XX:ParallelGCThreads", "parallel_gc_threads", "int", ""},
    {"-XX:ConcGCThreads", "conc_gc_threads", "int", ""},
    {"-XX:+PrintGCDetails", "print_gc_details", "boolean", "true"},
    {"-XX:+PrintGCDateStamps", "print_gc_date_stamps", "boolean", "true"},
    {"-XX:+PrintHeapAtGC", "print_heap_at_gc", "boolean", "true"},
    {"-XX:+PrintTenuringDistribution", "print_tenuring_distribution", "boolean", "true"},
    {"-XX:+PrintGCApplicationStoppedTime", "print_gc_application_stopped_time", "boolean", "true"},
    {"-XX:+PrintPromotionFailure", "print_promotion_failure", "boolean", "true"},
    {"-XX:+UseGCLogFileRotation", "use_gc_log_file_rotation", "boolean", "true"},
    {"-XX:PrintFLSStatistics", "print_flss_statistics", "boolean", "false"},
    {"-Xloggc:/var/log/cassandra/gc.log", "log_gc", "boolean", "false"},
    {"-XX:NumberOfGCLogFiles", "number_of_gc_log_files", "int", "10"},
    {"-XX:GCLogFileSize", "gc_log_file_size", "string", "10M"},
};

// Every row is found under its option, whether written bare or with a value,
// and answers its key, type-driven value and default.
void CheckRows(const std::string& file, const std::vector<Row>& rows) {
  // One matcher serves every row of the file; Parse is const and fills a fresh result, so the
  // order of the rows does not matter.
  auto m = MetadataMatcher::NewMetadataMatcher(file);
  for (const auto& r : rows) {
    // These four take their value directly after the name, with no "=": "-Xss" becomes "-Xss7m". A
    // new option of this kind in a table has to be added here too, or its line would be built as
    // "=17".
    bool prefix = r.option == "-Xss" || r.option == "-Xms" || r.option == "-Xmx" || r.option == "-Xmn";
    // Boolean rows are written bare and all remaining ones get a value, for example
    // "-XX:StringTableSize=17". Neither 17 nor 7m is a default in the two tables, so a matcher
    // that answered the default instead of the written value would fail.
    std::string line = prefix ? r.option + "7m" : r.type == "boolean" ? r.option : r.option + "=17";
    // A bare boolean flag reads as "true" whatever its default is: "-XX:+FlightRecorder" gives
    // "true" although its default is "false".
    std::string want = prefix ? "7m" : r.type == "boolean" ? "true" : "17";
    auto got = m.Parse(line);
    // Expectations that carry on after a failure, so one run lists every wrong row; file and line
    // in the message identify it.
    EXPECT_EQ(got.key, r.key) << file << " " << line;
    EXPECT_EQ(got.value, want) << file << " " << line;
    EXPECT_EQ(got.default_value, r.def) << file << " " << line;
    // Compares the stored row itself, because Parse does not reveal every type: an int value is
    // handed back unchecked, just like a string. at() throws when the option is not in the table,
    // which ends this test at that row.
    EXPECT_EQ(TableFor(ConfigKey(file)).table->at(r.option), (Metadata{r.key, r.type, r.def})) << r.option;
  }
  // The loop proves that each listed row is in the table; equal sizes then rule out extra ones.
  // This relies on distinct options in the list, since a row listed twice would count twice here
  // but once in the map.
  EXPECT_EQ(TableFor(ConfigKey(file)).table->size(), rows.size()) << file << " has rows that are not published";
}

// The file name is given with its dot, as on disk; ConfigKey turns "jvm-server.options" into the
// key "jvm-server-options" that selects the table.
TEST(OptionTables, TableARows) { CheckRows("jvm-server.options", kTableA); }
TEST(OptionTables, TableBRows) { CheckRows("jvm8-server.options", kTableB); }

// Boolean values are normalised: "FALSE" and "0" give "false", "T" gives "true", while "no" or
// nothing after "=" makes the whole line untyped. Int values are not checked, so "abc" comes back
// as written. A value stops at a second "=", so "=a=b" yields "a".
TEST(MetadataMatcher, Parse) {
  // An empty key expects value and default to be empty as well, the sign on which parseJVMOptions
  // keeps the raw line as an additional option. A value equal to its default is still returned in
  // full, because leaving it out is the caller's decision.
  struct Case {
    std::string file, line, key, value, def;
  } cases[] = {
      {"jvm-server.options", "-Xss256k", "per_thread_stack_size", "256k", "256k"},
      {"jvm-server.options", "-Xss512k", "per_thread_stack_size", "512k", "256k"},
      {"jvm-server.options", "-Xss", "per_thread_stack_size", "", "256k"},
      {"jvm-server.options", "-Xms8G", "initial_heap_size", "8G", ""},
      {"jvm-server.options", "-XX:+UseNUMA", "use_numa", "true", "true"},
      {"jvm-server.options", "-XX:+UnlockCommercialFeatures", "unlock_commercial_features", "true", "false"},
      {"jvm-server.options", "-Dcassandra.join_ring=false", "cassandra_join_ring", "false", "true"},
      {"jvm-server.options", "-Dcassandra.join_ring=FALSE", "cassandra_join_ring", "false", "true"},
      {"jvm-server.options", "-Dcassandra.join_ring=T", "cassandra_join_ring", "true", "true"},
      {"jvm-server.options", "-Dcassandra.join_ring=0", "cassandra_join_ring", "false", "true"},
      {"jvm-server.options", "-Dcassandra.join_ring=no", "", "", ""},
      {"jvm-server.options", "-Dcassandra.join_ring=", "", "", ""},
      {"jvm-server.options", "-Dcassandra.ring_delay_ms=abc", "cassandra_ring_delay_ms", "abc", ""},
      {"jvm-server.options", "-Dcassandra.metricsReporterConfigFile=a=b", "cassandra_metrics_reporter_config_file", "a", ""},
      {"jvm-server.options", "-Dcassandra.config", "cassandra_config_directory", "", ""},
      {"jvm-server.options", "-XX:+UseBiasedLocking", "", "", ""},
      {"jvm-server.options", "-XX:-UseBiasedLocking", "use-biased-locking", "true", "true"},
      {"jvm-server.options", "-Xmn800M", "", "", ""},
      {"jvm-server.options", "-XX:+UseG1GC", "", "", ""},
      {"jvm8-server.options", "-Xmn800M", "heap_size_young_generation", "800M", ""},
      {"jvm8-server.options", "-XX:MaxGCPauseMillis=500", "max_gc_pause_millis", "500", "500"},
      {"jvm8-server.options", "-XX:MaxGCPauseMillis=300", "max_gc_pause_millis", "300", "500"},
      {"jvm8-server.options", "-XX:ThreadPriorityPolicy=42", "", "", ""},
      {"jvm8-server.options", "-Xloggc:/var/log/cassandra/gc.log", "log_gc", "true", "false"},
      {"jvm8-server.options", "-Xloggc:/tmp/gc.log", "", "", ""},
      {"jvm8-server.options", "-Xss512k", "", "", ""},
      {"jvm11-server.options", "-XX:MaxGCPauseMillis=300", "", "", ""},
      {"jvm17-server.options", "-Xmx4G", "", "", ""},
  };
  // The matcher is chosen anew for each case since the file differs. The same line can change its
  // meaning with it: "-Xmn800M" is typed for jvm8-server.options and untyped for
  // jvm-server.options, and the jvm11 and jvm17 files have no typed options at all.
  for (const auto& c : cases) {
    auto got = MetadataMatcher::NewMetadataMatcher(c.file).Parse(c.line);
    EXPECT_EQ(got.key, c.key) << c.file << " " << c.line;
    EXPECT_EQ(got.value, c.value) << c.file << " " << c.line;
    EXPECT_EQ(got.default_value, c.def) << c.file << " " << c.line;
  }
}

}  // namespace
}  // namespace lumadm::migrate::config
