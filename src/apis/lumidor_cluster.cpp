/*
 * Reads and writes the LumidorCluster custom resource as JSON and holds the small operations on
 * its spec and status. ParseLumidorCluster descends through the read functions, each wrapping its
 * object in a Reader and passing the first error up; the to_json overloads build the same tree on
 * the way out. Records with an extra member keep the keys that have no field and write them back,
 * so these survive a load and save. JvmOptionFields is the one key table both directions share;
 * the other keys are spelled in reader and writer alike and must match.
 */
#include "apis/lumidor_cluster.h"

#include <chrono>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "util/json.h"
#include "util/names.h"

namespace lumadm::apis {
namespace {

using nlohmann::json;

// --- writing: members are left out when empty -------------------------------

void put(json& j, const char* k, const std::string& v) {
  // An empty string and a missing key read back the same, so nothing is lost. Writers that must
  // show a key even when it is empty assign to j directly.
  if (!v.empty()) j[k] = v;
}
template <typename T>
void put(json& j, const char* k, const std::vector<T>& v) {
  if (!v.empty()) j[k] = v;
}
template <typename T>
void put(json& j, const char* k, const std::optional<T>& v) {
  // Presence decides, not the value: a set false, 0 or empty string is written. This matters for
  // auth, where IsAuthEnabled takes a missing value as true, so an explicit false has to reach the
  // JSON.
  if (v) j[k] = *v;
}
void putNumber(json& j, const char* k, int64_t v) {
  // For plain integers whose 0 means unset, such as port. Where 0 is a real value the field needs
  // std::optional and put.
  if (v != 0) j[k] = v;
}
void putFlag(json& j, const char* k, bool v) {
  if (v) j[k] = v;
}
// A record member: left out when it equals its empty value.
template <typename T>
void putRecord(json& j, const char* k, const T& v) {
  // Relies on T's operator== covering each field: a record that sets only a field left out of the
  // comparison would vanish from the output.
  if (!(v == T{})) j[k] = v;
}
void putMap(json& j, const char* k, const std::map<std::string, std::string>& v) {
  if (!v.empty()) j[k] = v;
}
// Unknown members first, so that the typed ones win.
json withExtra(const json& extra) { return extra.is_object() ? extra : json::object(); }

// --- reading: a wrong type is an error naming the member ---------------------

using lumadm::json::Reader;

// Record hands a nested reader the member's value together with its path, so an error deep in the
// template names the full route. Each inner Reader r shadows the outer one and covers just its own
// object.
Result<Certs> readCerts(const json& j, const std::string& path) {
  Certs c;
  Reader r{j, path};
  TRY(r.Flag("createCerts", c.createCerts));
  TRY(r.Record("certTemplate", c.certTemplate, [](const json& t, const std::string& p) -> Result<CertificateSpec> {
    CertificateSpec s;
    Reader r{t, p};
    TRY(r.Any("subject", s.subject));
    TRY(r.Text("literalSubject", s.literalSubject));
    TRY(r.Text("commonName", s.commonName));
    TRY(r.Text("duration", s.duration));
    TRY(r.Text("renewBefore", s.renewBefore));
    TRY(r.Texts("dnsNames", s.dnsNames));
    TRY(r.Texts("ipAddresses", s.ipAddresses));
    TRY(r.Texts("uris", s.uris));
    TRY(r.Texts("emailAddresses", s.emailAddresses));
    TRY(r.Objects("otherNames", s.otherNames));
    TRY(r.Text("secretName", s.secretName));
    TRY(r.Any("secretTemplate", s.secretTemplate));
    TRY(r.Any("keystores", s.keystores));
    TRY(r.Record("issuerRef", s.issuerRef, [](const json& i, const std::string& ip) -> Result<IssuerRef> {
      IssuerRef ref;
      Reader r{i, ip};
      TRY(r.Text("name", ref.name));
      TRY(r.Text("kind", ref.kind));
      TRY(r.Text("group", ref.group));
      return ref;
    }));
    TRY(r.Flag("isCA", s.isCA));
    TRY(r.Texts("usages", s.usages));
    TRY(r.Any("privateKey", s.privateKey));
    TRY(r.Flag("encodeUsagesInRequest", s.encodeUsagesInRequest));
    TRY(r.Integer("revisionHistoryLimit", s.revisionHistoryLimit));
    TRY(r.Objects("additionalOutputFormats", s.additionalOutputFormats));
    TRY(r.Any("nameConstraints", s.nameConstraints));
    return s;
  }));
  return c;
}

// Shared by the internode and management API parts, which both have enabled and certs. E appears
// only in the return type, so readSpec has to name it when passing the function.
template <typename E>
Result<E> readEncryptionPart(const json& j, const std::string& path) {
  E e;
  Reader r{j, path};
  TRY(r.Flag("enabled", e.enabled));
  TRY(r.Record("certs", e.certs, readCerts));
  return e;
}

Result<DataApi> readDataApi(const json& j, const std::string& path) {
  DataApi d;
  Reader r{j, path};
  TRY(r.Flag("enabled", d.enabled));
  TRY(r.Record("containerImage", d.containerImage, [](const json& i, const std::string& p) -> Result<ContainerImage> {
    ContainerImage c;
    Reader r{i, p};
    TRY(r.Text("registry", c.registry));
    TRY(r.Text("repository", c.repository));
    TRY(r.Text("name", c.name));
    TRY(r.Text("tag", c.tag));
    TRY(r.Text("pullPolicy", c.pullPolicy));
    TRY(r.Any("pullSecretRef", c.pullSecretRef));
    return c;
  }));
  TRY(r.Integer("replicas", d.replicas));
  TRY(r.Any("resources", d.resources));
  TRY(r.Objects("tolerations", d.tolerations));
  TRY(r.Any("affinity", d.affinity));
  TRY(r.Any("podSecurityContext", d.podSecurityContext));
  TRY(r.Any("containerSecurityContext", d.containerSecurityContext));
  TRY(r.Text("serviceAccount", d.serviceAccount));
  TRY(r.Objects("env", d.env));
  TRY(r.Integer("port", d.port));
  TRY(r.Text("driverConfig", d.driverConfig));
  return d;
}

// Driven by the JvmOptionFields table instead of one line per key. Each row holds a pointer to a
// member, and the visitor picks the read call by that member's type at compile time. A new option
// of an existing type therefore needs a member and a row, but no change here.
Result<JvmOptions> readJvmOptions(const json& j, const std::string& path) {
  JvmOptions o;
  Reader r{j, path};
  for (const auto& row : JvmOptionFields()) {
    std::string key(row.json_name);
    const char* k = key.c_str();
    TRY(std::visit(
        [&](auto member) -> Result<void> {
          using T = std::remove_reference_t<decltype(o.*member)>;
          if constexpr (std::is_same_v<T, std::optional<bool>>) return r.Flag(k, o.*member);
          else if constexpr (std::is_same_v<T, std::optional<int64_t>>) return r.Integer(k, o.*member);
          else if constexpr (std::is_same_v<T, std::optional<std::string>>) return r.Text(k, o.*member);
          else {
            // The remaining type is Quantity, which JSON carries as text. Reading into a local
            // first leaves the member unset when the key is missing, so only a present value is
            // parsed. A parse failure gets the member's path in front.
            std::optional<std::string> text;
            TRY(r.Text(k, text));
            if (text) {
              auto q = Quantity::Parse(*text);
              if (!q) return Failf("{}: {}", r.At(k), q.error().message);
              o.*member = *q;
            }
            return {};
          }
        },
        row.field));
    r.Known(key);
  }
  TRY(r.Texts("additionalJvmServerOptions", o.additionalJvmServerOptions));
  TRY(r.Texts("additionalJvm8ServerOptions", o.additionalJvm8ServerOptions));
  TRY(r.Texts("additionalJvm11ServerOptions", o.additionalJvm11ServerOptions));
  // Taken last, after the table rows and the three lists, so that extra holds just the keys no
  // field has claimed. The same order holds in the other readers that fill an extra.
  o.extra = r.Rest();
  return o;
}

// Metadata, config and the datacenter each keep their own extra, so an unknown key found under
// config is written back under config and not one level up.
Result<CassandraDatacenterTemplate> readDatacenter(const json& j, const std::string& path) {
  CassandraDatacenterTemplate dc;
  Reader r{j, path};
  TRY(r.Record("metadata", dc.metadata, [](const json& m, const std::string& p) -> Result<EmbeddedObjectMeta> {
    EmbeddedObjectMeta meta;
    Reader r{m, p};
    TRY(r.Text("name", meta.name));
    TRY(r.Text("namespace", meta.namespace_));
    meta.extra = r.Rest();
    return meta;
  }));
  TRY(r.Text("datacenterName", dc.datacenterName));
  TRY(r.Integer("size", dc.size));
  TRY(r.Record("config", dc.config, [](const json& c, const std::string& p) -> Result<DatacenterConfig> {
    DatacenterConfig cfg;
    Reader r{c, p};
    TRY(r.Any("cassandraYaml", cfg.cassandraYaml));
    TRY(r.Any("kelvaYaml", cfg.kelvaYaml));
    TRY(r.Record("jvmOptions", cfg.jvmOptions, readJvmOptions));
    cfg.extra = r.Rest();
    return cfg;
  }));
  dc.extra = r.Rest();
  return dc;
}

Result<CassandraClusterTemplate> readCassandra(const json& j, const std::string& path) {
  CassandraClusterTemplate c;
  Reader r{j, path};
  TRY(r.Text("clusterName", c.clusterName));
  TRY(r.Text("serverType", c.serverType));
  TRY(r.Text("serverVersion", c.serverVersion));
  TRY(r.Record("storageConfig", c.storageConfig, [](const json& s, const std::string& p) -> Result<StorageConfig> {
    StorageConfig sc;
    Reader r{s, p};
    TRY(r.Any("cassandraDataVolumeClaimSpec", sc.cassandraDataVolumeClaimSpec));
    sc.extra = r.Rest();
    return sc;
  }));
  TRY(r.Records("racks", c.racks, [](const json& k, const std::string& p) -> Result<Rack> {
    Rack rack;
    Reader r{k, p};
    TRY(r.Text("name", rack.name));
    TRY(r.TextMap("nodeAffinityLabels", rack.nodeAffinityLabels));
    rack.extra = r.Rest();
    return rack;
  }));
  TRY(r.Record("networking", c.networking, [](const json& n, const std::string& p) -> Result<Networking> {
    Networking net;
    Reader r{n, p};
    TRY(r.Flag("hostNetwork", net.hostNetwork));
    net.extra = r.Rest();
    return net;
  }));
  TRY(r.Record("podSecurityContext", c.podSecurityContext,
               [](const json& s, const std::string& p) -> Result<PodSecurityContext> {
                 PodSecurityContext sc;
                 Reader r{s, p};
                 TRY(r.Integer("runAsUser", sc.runAsUser));
                 TRY(r.Integer("runAsGroup", sc.runAsGroup));
                 TRY(r.Integer("fsGroup", sc.fsGroup));
                 sc.extra = r.Rest();
                 return sc;
               }));
  TRY(r.Record("superuserSecretRef", c.superuserSecretRef, [](const json& s, const std::string& p) -> Result<SecretRef> {
    SecretRef ref;
    Reader r{s, p};
    TRY(r.Text("name", ref.name));
    return ref;
  }));
  TRY(r.Records("datacenters", c.datacenters, readDatacenter));
  c.extra = r.Rest();
  return c;
}

Result<LumidorClusterSpec> readSpec(const json& j, const std::string& path) {
  LumidorClusterSpec s;
  Reader r{j, path};
  TRY(r.Record("k8ssandra", s.k8ssandra, [](const json& k, const std::string& p) -> Result<K8ssandraClusterSpec> {
    K8ssandraClusterSpec ks;
    Reader r{k, p};
    // Read without a default: unset stays unset, and IsAuthEnabled applies the default later. A
    // save therefore does not add a value the input never had.
    TRY(r.Flag("auth", ks.auth));
    TRY(r.Record("cassandra", ks.cassandra, readCassandra));
    TRY(r.Text("secretsProvider", ks.secretsProvider));
    ks.extra = r.Rest();
    return ks;
  }));
  TRY(r.Flag("createIssuer", s.createIssuer));
  TRY(r.Record("encryption", s.encryption, [](const json& e, const std::string& p) -> Result<Encryption> {
    Encryption enc;
    Reader r{e, p};
    TRY(r.Record("internodeEncryption", enc.internodeEncryption, readEncryptionPart<InternodeEncryption>));
    TRY(r.Record("managementApiAuthEncryption", enc.managementApiAuthEncryption,
                 readEncryptionPart<ManagementApiEncryption>));
    return enc;
  }));
  TRY(r.Record("dataApi", s.dataApi, readDataApi));
  return s;
}

Result<LumidorClusterStatus> readStatus(const json& j, const std::string& path) {
  LumidorClusterStatus s;
  Reader r{j, path};
  TRY(r.Records("conditions", s.conditions, [](const json& c, const std::string& p) -> Result<Condition> {
    Condition cond;
    Reader r{c, p};
    TRY(r.Text("type", cond.type));
    TRY(r.Text("status", cond.status));
    TRY(r.Integer("observedGeneration", cond.observedGeneration));
    TRY(r.Text("lastTransitionTime", cond.lastTransitionTime));
    TRY(r.Text("reason", cond.reason));
    TRY(r.Text("message", cond.message));
    return cond;
  }));
  TRY(r.Integer("observedGeneration", s.observedGeneration));
  return s;
}

std::string nowRFC3339() {
  // Cutting the time to whole seconds matters for the format, since %S prints fractions for a
  // finer clock. system_clock counts in UTC, which the literal Z states.
  return fmt::format("{:%Y-%m-%dT%H:%M:%SZ}", std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()));
}

}  // namespace

// The table that readJvmOptions and the JvmOptions writer loop over, built on the first call and
// kept until exit, so the reference stays valid. A row holds the JSON key, the member's name as
// text and the pointer to the member; reader and writer use the first and the last. Keys must be
// kept letter for letter: some have dashes and some underscores, as in jmx-port and max_heap_size,
// and they can differ from the member, as max_heap_size does from heap_max_size.
const std::vector<JvmOptionField>& JvmOptionFields() {
  static const std::vector<JvmOptionField> fields = {
      {"agent_lib_jdwp", "debug_listen_remote_debuggers", &JvmOptions::debug_listen_remote_debuggers},
      {"always_pre_touch", "vm_always_pre_touch", &JvmOptions::vm_always_pre_touch},
      {"cassandra_available_processors", "cassandra_available_processors", &JvmOptions::cassandra_available_processors},
      {"cassandra_disable_auth_caches_remote_configuration", "cassandra_disable_auth_caches_remote_configuration", &JvmOptions::cassandra_disable_auth_caches_remote_configuration},
      {"cassandra_expiration_date_overflow_policy", "cassandra_expiration_date_overflow_policy", &JvmOptions::cassandra_expiration_date_overflow_policy},
      {"cassandra_force_default_indexing_page_size", "cassandra_force_default_indexing_page_size", &JvmOptions::cassandra_force_default_indexing_page_size},
      {"cassandra_max_hint_ttl", "cassandra_max_hint_ttl_seconds", &JvmOptions::cassandra_max_hint_ttl_seconds},
      {"cassandra_metrics_reporter_config_file", "cassandra_metrics_reporter_config_file", &JvmOptions::cassandra_metrics_reporter_config_file},
      {"cassandra_ring_delay_ms", "cassandra_ring_delay_ms", &JvmOptions::cassandra_ring_delay_ms},
      {"cassandra_triggers_dir", "cassandra_triggers_directory", &JvmOptions::cassandra_triggers_directory},
      {"cassandra_write_survey", "cassandra_write_survey", &JvmOptions::cassandra_write_survey},
      {"conc_gc_threads", "gc_g1_conc_threads", &JvmOptions::gc_g1_conc_threads},
      {"crash_on_out_of_memory_error", "vm_crash_on_out_of_memory_error", &JvmOptions::vm_crash_on_out_of_memory_error},
      {"debug-non-safepoints", "debug_non_safepoints", &JvmOptions::debug_non_safepoints},
      {"enable_assertions", "vm_enable_assertions", &JvmOptions::vm_enable_assertions},
      {"exit_on_out_of_memory_error", "vm_exit_on_out_of_memory_error", &JvmOptions::vm_exit_on_out_of_memory_error},
      {"flight_recorder", "debug_enable_flight_recorder", &JvmOptions::debug_enable_flight_recorder},
      {"g1r_set_updating_pause_time_percent", "gc_g1_rset_updating_pause_time_percent", &JvmOptions::gc_g1_rset_updating_pause_time_percent},
      {"garbage_collector", "gc", &JvmOptions::gc},
      {"guaranteed-safepoint-interval", "vm_guaranteed_safepoint_interval_ms", &JvmOptions::vm_guaranteed_safepoint_interval_ms},
      {"heap_dump_on_out_of_memory_error", "vm_heap_dump_on_out_of_memory_error", &JvmOptions::vm_heap_dump_on_out_of_memory_error},
      {"initial_heap_size", "heap_initial_size", &JvmOptions::heap_initial_size},
      {"initiating_heap_occupancy_percent", "gc_g1_initiating_heap_occupancy_percent", &JvmOptions::gc_g1_initiating_heap_occupancy_percent},
      {"io_netty_eventloop_maxpendingtasks", "netty_eventloop_maxpendingtasks", &JvmOptions::netty_eventloop_maxpendingtasks},
      {"io_netty_try_reflection_set_accessible", "netty_try_reflection_set_accessible", &JvmOptions::netty_try_reflection_set_accessible},
      {"java_net_prefer_ipv4_stack", "vm_prefer_ipv4", &JvmOptions::vm_prefer_ipv4},
      {"jdk_attach_allow_attach_self", "jdk_allow_attach_self", &JvmOptions::jdk_allow_attach_self},
      {"jdk_nio_maxcachedbuffersize", "nio_maxcachedbuffersize", &JvmOptions::nio_maxcachedbuffersize},
      {"jmx-connection-type", "jmx_connection_type", &JvmOptions::jmx_connection_type},
      {"jmx-port", "jmx_port", &JvmOptions::jmx_port},
      {"jmx-remote-ssl", "jmx_remote_ssl", &JvmOptions::jmx_remote_ssl},
      {"jmx-remote-ssl-opts", "jmx_remote_ssl_opts", &JvmOptions::jmx_remote_ssl_opts},
      {"jmx-remote-ssl-require-client-auth", "jmx_remote_ssl_require_client_auth", &JvmOptions::jmx_remote_ssl_require_client_auth},
      {"log_compilation", "debug_log_compilation", &JvmOptions::debug_log_compilation},
      {"max_gc_pause_millis", "gc_g1_max_gc_pause_ms", &JvmOptions::gc_g1_max_gc_pause_ms},
      {"max_heap_size", "heap_max_size", &JvmOptions::heap_max_size},
      {"page-align-direct-memory", "nio_align_direct_memory", &JvmOptions::nio_align_direct_memory},
      {"parallel_gc_threads", "gc_g1_parallel_threads", &JvmOptions::gc_g1_parallel_threads},
      {"per_thread_stack_size", "vm_per_thread_stack_size", &JvmOptions::vm_per_thread_stack_size},
      {"perf_disable_shared_mem", "vm_disable_perf_shared_mem", &JvmOptions::vm_disable_perf_shared_mem},
      {"preserve-frame-pointer", "debug_preserve_frame_pointer", &JvmOptions::debug_preserve_frame_pointer},
      {"print_heap_histogram_on_out_of_memory_error", "vm_print_heap_histogram_on_out_of_memory_error", &JvmOptions::vm_print_heap_histogram_on_out_of_memory_error},
      {"resize_tlb", "vm_resize_tlab", &JvmOptions::vm_resize_tlab},
      {"restrict-contended", "debug_disable_contended_annotations", &JvmOptions::debug_disable_contended_annotations},
      {"string_table_size", "vm_string_table_size", &JvmOptions::vm_string_table_size},
      {"unlock-diagnostic-vm-options", "debug_unlock_diagnostic_vm_options", &JvmOptions::debug_unlock_diagnostic_vm_options},
      {"unlock_commercial_features", "debug_unlock_commercial_features", &JvmOptions::debug_unlock_commercial_features},
      {"use-biased-locking", "vm_disable_biased_locking", &JvmOptions::vm_disable_biased_locking},
      {"use_numa", "vm_use_numa", &JvmOptions::vm_use_numa},
      {"use_thread_priorities", "vm_enable_thread_priorities", &JvmOptions::vm_enable_thread_priorities},
      {"use_tlb", "vm_use_tlab", &JvmOptions::vm_use_tlab},
  };
  return fields;
}

// --- JSON out ----------------------------------------------------------------

void to_json(json& j, const IssuerRef& r) {
  j = json{{"name", r.name}};
  put(j, "kind", r.kind);
  put(j, "group", r.group);
}

void to_json(json& j, const CertificateSpec& c) {
  j = json::object();
  put(j, "subject", c.subject);
  put(j, "literalSubject", c.literalSubject);
  put(j, "commonName", c.commonName);
  put(j, "duration", c.duration);
  put(j, "renewBefore", c.renewBefore);
  put(j, "dnsNames", c.dnsNames);
  put(j, "ipAddresses", c.ipAddresses);
  put(j, "uris", c.uris);
  put(j, "emailAddresses", c.emailAddresses);
  put(j, "otherNames", c.otherNames);
  // secretName and issuerRef are written whether set or not. A wholly unset template does not show
  // up as a stub with an empty name, because Certs passes it through putRecord, which drops it.
  j["secretName"] = c.secretName;
  put(j, "secretTemplate", c.secretTemplate);
  put(j, "keystores", c.keystores);
  j["issuerRef"] = c.issuerRef;
  // A false isCA leaves no key, while encodeUsagesInRequest below is optional and keeps an
  // explicit false.
  putFlag(j, "isCA", c.isCA);
  put(j, "usages", c.usages);
  put(j, "privateKey", c.privateKey);
  put(j, "encodeUsagesInRequest", c.encodeUsagesInRequest);
  put(j, "revisionHistoryLimit", c.revisionHistoryLimit);
  put(j, "additionalOutputFormats", c.additionalOutputFormats);
  put(j, "nameConstraints", c.nameConstraints);
}

void to_json(json& j, const Certs& c) {
  j = json::object();
  put(j, "createCerts", c.createCerts);
  putRecord(j, "certTemplate", c.certTemplate);
}

// Writer twin of readEncryptionPart. Unset certs leave out their key, and a part equal to its
// default is dropped as a whole by the putRecord calls for Encryption.
template <typename E>
json encryptionPart(const E& e) {
  json j = json::object();
  put(j, "enabled", e.enabled);
  putRecord(j, "certs", e.certs);
  return j;
}
void to_json(json& j, const InternodeEncryption& e) { j = encryptionPart(e); }
void to_json(json& j, const ManagementApiEncryption& e) { j = encryptionPart(e); }

void to_json(json& j, const Encryption& e) {
  j = json::object();
  putRecord(j, "internodeEncryption", e.internodeEncryption);
  putRecord(j, "managementApiAuthEncryption", e.managementApiAuthEncryption);
}

void to_json(json& j, const ContainerImage& c) {
  j = json::object();
  put(j, "registry", c.registry);
  put(j, "repository", c.repository);
  put(j, "name", c.name);
  put(j, "tag", c.tag);
  put(j, "pullPolicy", c.pullPolicy);
  put(j, "pullSecretRef", c.pullSecretRef);
}

void to_json(json& j, const DataApi& d) {
  j = json::object();
  // A plain bool, so disabled leaves no key. The spec holds dataApi as an optional, so a present
  // one with nothing set is written as an empty object and not dropped.
  putFlag(j, "enabled", d.enabled);
  put(j, "containerImage", d.containerImage);
  put(j, "replicas", d.replicas);
  put(j, "resources", d.resources);
  put(j, "tolerations", d.tolerations);
  put(j, "affinity", d.affinity);
  put(j, "podSecurityContext", d.podSecurityContext);
  put(j, "containerSecurityContext", d.containerSecurityContext);
  put(j, "serviceAccount", d.serviceAccount);
  put(j, "env", d.env);
  putNumber(j, "port", d.port);
  put(j, "driverConfig", d.driverConfig);
}

void to_json(json& j, const JvmOptions& o) {
  // Starting from extra and then assigning the fields lets a typed value replace an extra one of
  // the same name. Merging extra in afterwards could undo changes made through the fields.
  j = withExtra(o.extra);
  for (const auto& row : JvmOptionFields()) {
    std::string key(row.json_name);
    std::visit(
        [&](auto member) {
          const auto& v = o.*member;
          // Unset options write no key; a set false or 0 still does.
          if (!v) return;
          using T = std::remove_cvref_t<decltype(*v)>;
          // A Quantity goes out as text, the form readJvmOptions parses; the other types become a
          // native JSON boolean, number or string.
          if constexpr (std::is_same_v<T, Quantity>) j[key] = v->String();
          else j[key] = *v;
        },
        row.field);
  }
  put(j, "additionalJvmServerOptions", o.additionalJvmServerOptions);
  put(j, "additionalJvm8ServerOptions", o.additionalJvm8ServerOptions);
  put(j, "additionalJvm11ServerOptions", o.additionalJvm11ServerOptions);
}

void to_json(json& j, const DatacenterConfig& c) {
  j = withExtra(c.extra);
  put(j, "cassandraYaml", c.cassandraYaml);
  put(j, "kelvaYaml", c.kelvaYaml);
  put(j, "jvmOptions", c.jvmOptions);
}

void to_json(json& j, const EmbeddedObjectMeta& m) {
  j = withExtra(m.extra);
  put(j, "name", m.name);
  put(j, "namespace", m.namespace_);
}

void to_json(json& j, const CassandraDatacenterTemplate& dc) {
  j = withExtra(dc.extra);
  putRecord(j, "metadata", dc.metadata);
  put(j, "datacenterName", dc.datacenterName);
  // Written even at 0, so a datacenter of size 0 can be told from one whose size is missing.
  j["size"] = dc.size;
  put(j, "config", dc.config);
}

void to_json(json& j, const Rack& r) {
  j = withExtra(r.extra);
  j["name"] = r.name;
  putMap(j, "nodeAffinityLabels", r.nodeAffinityLabels);
}

void to_json(json& j, const StorageConfig& s) {
  j = withExtra(s.extra);
  put(j, "cassandraDataVolumeClaimSpec", s.cassandraDataVolumeClaimSpec);
}

void to_json(json& j, const Networking& n) {
  j = withExtra(n.extra);
  put(j, "hostNetwork", n.hostNetwork);
}

void to_json(json& j, const PodSecurityContext& s) {
  // The ids below are optional because 0 is root and must differ from unset. An fsGroup of 0 is
  // therefore written, unlike fsgroupId in the cluster configuration record.
  j = withExtra(s.extra);
  put(j, "runAsUser", s.runAsUser);
  put(j, "runAsGroup", s.runAsGroup);
  put(j, "fsGroup", s.fsGroup);
}

// The inner pair makes this an object with one key; a single level of braces would give a
// two-element array.
void to_json(json& j, const SecretRef& s) { j = json{{"name", s.name}}; }

void to_json(json& j, const CassandraClusterTemplate& c) {
  j = withExtra(c.extra);
  put(j, "clusterName", c.clusterName);
  put(j, "serverType", c.serverType);
  put(j, "serverVersion", c.serverVersion);
  // The optional records here, such as this one and networking, are written when present even if
  // they are empty. The racks and datacenters lists lose their key when they have no elements.
  put(j, "storageConfig", c.storageConfig);
  put(j, "racks", c.racks);
  put(j, "networking", c.networking);
  put(j, "podSecurityContext", c.podSecurityContext);
  put(j, "superuserSecretRef", c.superuserSecretRef);
  put(j, "datacenters", c.datacenters);
}

void to_json(json& j, const K8ssandraClusterSpec& k) {
  j = withExtra(k.extra);
  put(j, "auth", k.auth);
  put(j, "cassandra", k.cassandra);
  put(j, "secretsProvider", k.secretsProvider);
}

void to_json(json& j, const LumidorClusterSpec& s) {
  j = json::object();
  // Written even when nothing in it is set, unlike the three members below.
  j["k8ssandra"] = s.k8ssandra;
  put(j, "createIssuer", s.createIssuer);
  putRecord(j, "encryption", s.encryption);
  put(j, "dataApi", s.dataApi);
}

void to_json(json& j, const Condition& c) {
  j = json::object();
  put(j, "type", c.type);
  put(j, "status", c.status);
  putNumber(j, "observedGeneration", c.observedGeneration);
  put(j, "lastTransitionTime", c.lastTransitionTime);
  put(j, "reason", c.reason);
  put(j, "message", c.message);
}

void to_json(json& j, const LumidorClusterStatus& s) {
  j = json::object();
  put(j, "conditions", s.conditions);
  putNumber(j, "observedGeneration", s.observedGeneration);
}

void to_json(json& j, const LumidorCluster& c) {
  j = json{{"apiVersion", kLumidorAPIVersion}, {"kind", kLumidorClusterKind}};
  // metadata and spec appear in every written object, with null metadata turned into an empty
  // object. status appears only once something in it is set.
  j["metadata"] = c.metadata.is_object() ? c.metadata : json::object();
  j["spec"] = c.spec;
  putRecord(j, "status", c.status);
}

Result<LumidorCluster> ParseLumidorCluster(const json& j) {
  if (!j.is_object()) return Failf("LumidorCluster: must be an object, got {}", j.type_name());
  LumidorCluster c;
  // The base path is empty because this is the root object. Metadata stays JSON, so labels,
  // annotations and resourceVersion are carried along without fields of their own.
  Reader r{j, ""};
  TRY(r.Object("metadata", c.metadata));
  TRY(r.Record("spec", c.spec, readSpec));
  TRY(r.Record("status", c.status, readStatus));
  return c;
}

// --- operations --------------------------------------------------------------

bool LumidorClusterSpec::IsAuthEnabled() const { return k8ssandra.auth.value_or(true); }
// An exact, case-sensitive match; an unset provider gives false.
bool LumidorClusterSpec::UseExternalSecrets() const { return k8ssandra.secretsProvider == "external"; }

// Makes type the one condition that is True: every other entry turns False and loses its message,
// so the loop must run to the end. The result tells whether type itself was added or switched on.
// With A True and B False, SetCondition for B leaves A False and B True and returns true; a second
// call returns false.
bool LumidorClusterStatus::SetCondition(const LumidorConditionType& type) {
  // The values are positional and depend on the order of Condition's members. Reason and message
  // both start out as the type name.
  Condition fresh{type, "True", 0, nowRFC3339(), type, type};
  bool found = false, changed = false;
  for (auto& c : conditions) {
    if (c.type == type) {
      found = true;
      // An entry that is already True is left alone, which keeps its message and transition time;
      // replacing it on each call would reset both.
      if (c.status != "True") {
        c = fresh;
        changed = true;
      }
    } else {
      c.status = "False";
      c.message.clear();
    }
  }
  if (!found) {
    conditions.push_back(fresh);
    return true;
  }
  return changed;
}

// Changes only the text, and does nothing when the condition is not in the list. Call it after
// SetCondition, since switching a condition on replaces the whole entry, including a message set
// earlier.
void LumidorClusterStatus::SetConditionMessage(const LumidorConditionType& type, const std::string& message) {
  for (auto& c : conditions)
    if (c.type == type) {
      c.message = message;
      return;
    }
}

// Returns a copy, so edits to it do not reach the status. nullopt means the condition is not in
// the list, which differs from one whose status is False.
std::optional<Condition> LumidorClusterStatus::GetCondition(const LumidorConditionType& type) const {
  for (const auto& c : conditions)
    if (c.type == type) return c;
  return std::nullopt;
}

std::string LumidorCluster::Name() const { return lumadm::json::StringOr(metadata, "name"); }
std::string LumidorCluster::Namespace() const {
  return lumadm::json::StringOr(metadata, "namespace");
}

std::string LumidorCluster::ClusterName() const {
  // cassandra is optional, so it is tested before its name is read. An object demo without a
  // clusterName gives demo; with clusterName Prod East it gives Prod East.
  if (spec.k8ssandra.cassandra && !spec.k8ssandra.cassandra->clusterName.empty())
    return spec.k8ssandra.cassandra->clusterName;
  return Name();
}

// Built from ClusterName and not from Name, so the result follows clusterName when that is set and
// can differ from the object's own name.
std::string LumidorCluster::SanitizedName() const { return DNSSafeName(ClusterName()); }

bool LumidorCluster::GenerationChanged() const {
  const json* g = lumadm::json::Member(metadata, "generation");
  // A missing or non-integer generation counts as 0, so an object without one and with
  // observedGeneration 0 reports no change. With generation 3 and observedGeneration 2 the result
  // is true; once the status holds 3 it is false.
  int64_t generation = g != nullptr && g->is_number_integer() ? g->get<int64_t>() : 0;
  return status.observedGeneration < generation;
}

}  // namespace lumadm::apis
