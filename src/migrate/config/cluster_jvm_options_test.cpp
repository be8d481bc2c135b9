/*
 * Runs GenerateJvmOptions over tables of option documents and compares what lands in the first
 * datacenter's jvmOptions. One helper builds a cluster with a single empty datacenter, the other
 * reads the result back through the cluster's JSON form, so field names and value types are
 * checked together. Failing input is checked by its full message, and the document names the
 * translation accepts are checked on their own.
 */
#include "migrate/config/cluster_jvm_options.h"

#include <gtest/gtest.h>

namespace lumadm::migrate::config {
namespace {

using nlohmann::json;

// The datacenter is needed even for cases that write nothing, because the translation fails on a
// cluster without one.
apis::LumidorCluster withOneDatacenter() {
  apis::LumidorCluster c;
  c.spec.k8ssandra.cassandra.emplace().datacenters.emplace_back();
  return c;
}

// An absent jvmOptions reads as an empty object, so a case that expects no change can compare
// against json::object(). The value is returned as a copy, since the JSON it comes from is a
// temporary.
json jvmOptionsOf(const apis::LumidorCluster& c) {
  return json(c)["spec"]["k8ssandra"]["cassandra"]["datacenters"][0]["config"].value("jvmOptions", json::object());
}

TEST(GenerateJvmOptionsTest, ConvertsEachKind) {
  struct Case {
    const char* file;
    const char* key;
    json value;
    json want;  // the jvmOptions record written
  };
  // Each expected value is the whole record, so an extra field fails a case too. The buffer size
  // shows the decimal suffix: 2048000 / 1000 gives "2048k", where division by 1024 would give
  // 2000.
  const Case cases[] = {
      {"jvm-server-options", "max_heap_size", "8G", {{"heap_max_size", "8G"}}},
      {"jvm-server-options", "initial_heap_size", "512M", {{"heap_initial_size", "512M"}}},
      {"jvm-server-options", "string_table_size", "1000003", {{"vm_string_table_size", "1000003"}}},
      {"jvm-server-options", "per_thread_stack_size", "256k", {{"vm_per_thread_stack_size", "256k"}}},
      {"jvm-server-options", "jdk_nio_maxcachedbuffersize", "2048000", {{"nio_maxcachedbuffersize", "2048k"}}},
      {"jvm-server-options", "use-biased-locking", "true", {{"vm_disable_biased_locking", true}}},
      {"jvm-server-options", "use_numa", "F", {{"vm_use_numa", false}}},
      {"jvm-server-options", "cassandra_ring_delay_ms", "-30000", {{"cassandra_ring_delay_ms", -30000}}},
      {"jvm-server-options", "cassandra_max_hint_ttl", "+3600", {{"cassandra_max_hint_ttl_seconds", 3600}}},
      {"jvm-server-options", "cassandra_triggers_dir", "/etc/triggers", {{"cassandra_triggers_directory", "/etc/triggers"}}},
      {"jvm8-server-options", "max_gc_pause_millis", "300", {{"gc_g1_max_gc_pause_ms", 300}}},
      // A key is translated whichever document holds it.
      {"jvm11-server-options", "garbage_collector", "G1GC", {{"gc", "G1GC"}}},
      {"jvm-server-options", "jmx-port", "7199", {{"jmx_port", 7199}}},
      // Keys outside the table change nothing.
      {"jvm8-server-options", "heap_size_young_generation", "800M", json::object()},
      {"jvm8-server-options", "survivor_ratio", "4", json::object()},
      {"jvm-server-options", "cassandra_join_ring", "false", json::object()},
      // Only JVM option documents are read.
      {"cassandra-yaml", "max_heap_size", "8G", json::object()},
  };
  for (const auto& c : cases) {
    auto cluster = withOneDatacenter();
    // The list under additional-jvm-opts goes along in every case and must neither appear in the
    // record nor fail for not being text.
    std::map<std::string, json> views = {{c.file, {{c.key, c.value}, {"additional-jvm-opts", {"-Dx=1"}}}}};
    auto r = GenerateJvmOptions(cluster, views);
    ASSERT_TRUE(r.has_value()) << c.key << ": " << r.error().message;
    EXPECT_EQ(jvmOptionsOf(cluster), c.want) << c.file << " " << c.key;
  }
}

TEST(GenerateJvmOptionsTest, BadValuesEndTheTranslation) {
  struct Case {
    const char* key;
    json value;
    const char* message;
  };
  // Each row breaks a different rule: not a number, beyond the 64-bit limit of
  // 9223372036854775807, a boolean spelling that is not accepted, a lowercase "g" the quantity
  // pattern lacks, and a JSON number where text is required.
  const Case cases[] = {
      {"cassandra_ring_delay_ms", "abc",
       "option \"cassandra_ring_delay_ms\" in \"jvm-server-options\" of ConfigMap cass-config: parsing \"abc\": "
       "invalid syntax"},
      {"cassandra_ring_delay_ms", "99999999999999999999",
       "option \"cassandra_ring_delay_ms\" in \"jvm-server-options\" of ConfigMap cass-config: parsing "
       "\"99999999999999999999\": value out of range"},
      {"use_numa", "yes",
       "option \"use_numa\" in \"jvm-server-options\" of ConfigMap cass-config: parsing \"yes\": invalid syntax"},
      {"max_heap_size", "8g",
       "option \"max_heap_size\" in \"jvm-server-options\" of ConfigMap cass-config: invalid quantity \"8g\": "
       "quantities must match the regular expression '^([+-]?[0-9.]+)([eEinumkKMGTP]*[-+]?[0-9]*)$'"},
      {"max_gc_pause_millis", 300,
       "option \"max_gc_pause_millis\" in \"jvm-server-options\" of ConfigMap cass-config: must be a text value, got "
       "number"},
  };
  for (const auto& c : cases) {
    auto cluster = withOneDatacenter();
    auto r = GenerateJvmOptions(cluster, {{"jvm-server-options", {{c.key, c.value}}}});
    ASSERT_FALSE(r.has_value()) << c.key;
    EXPECT_EQ(r.error().message, c.message);
  }
}

TEST(GenerateJvmOptionsTest, NoJvmDocumentsLeaveTheRecordEmpty) {
  auto cluster = withOneDatacenter();
  ASSERT_TRUE(GenerateJvmOptions(cluster, {{"cassandra-yaml", {{"num_tokens", 16}}}}).has_value());
  EXPECT_EQ(jvmOptionsOf(cluster), json::object());
  // Without a datacenter the call fails even when there is nothing to translate.
  apis::LumidorCluster none;
  EXPECT_FALSE(GenerateJvmOptions(none, {}).has_value());
}

TEST(GenerateJvmOptionsTest, JvmServerOptionsKeys) {
  for (const char* k : {"jvm-server-options", "jvm8-server-options", "jvm11-server-options", "jvm17-server-options"})
    EXPECT_TRUE(IsJvmServerOptionsKey(k)) << k;
  // The last two names begin like the accepted ones, so a test on the "jvm" prefix alone would let
  // them through.
  for (const char* k : {"cassandra-yaml", "kelva-yaml", "jvm-options", "jvm-clients-options"})
    EXPECT_FALSE(IsJvmServerOptionsKey(k)) << k;
}

}  // namespace
}  // namespace lumadm::migrate::config
