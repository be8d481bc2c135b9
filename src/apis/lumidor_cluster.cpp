#include "apis/lumidor_cluster.h"

#include <chrono>
#include <cstdio>
#include <set>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "util/json.h"
#include "util/names.h"

namespace lumadm::apis {
namespace {

using nlohmann::json;

// --- writing: members are left out when empty -------------------------------

void put(json& j, const char* k, const std::string& v) {
  if (!v.empty()) j[k] = v;
}
template <typename T>
void put(json& j, const char* k, const std::vector<T>& v) {
  if (!v.empty()) j[k] = v;
}
template <typename T>
void put(json& j, const char* k, const std::optional<T>& v) {
  if (v) j[k] = *v;
}
void putNumber(json& j, const char* k, int64_t v) {
  if (v != 0) j[k] = v;
}
void putFlag(json& j, const char* k, bool v) {
  if (v) j[k] = v;
}
// A record member: left out when it equals its empty value.
template <typename T>
void putRecord(json& j, const char* k, const T& v) {
  if (!(v == T{})) j[k] = v;
}
void putMap(json& j, const char* k, const std::map<std::string, std::string>& v) {
  if (!v.empty()) j[k] = v;
}
// Unknown members first, so that the typed ones win.
json withExtra(const json& extra) { return extra.is_object() ? extra : json::object(); }

// --- reading: a wrong type is an error naming the member ---------------------

struct Reader {
  const json& j;
  std::string path;
  std::set<std::string> known;

  const json* find(const char* k) {
    known.insert(k);
    auto it = j.find(k);
    if (it == j.end() || it->is_null()) return nullptr;
    return &*it;
  }
  std::string at(const char* k) const { return path.empty() ? k : path + "." + k; }
  Error wrong(const char* k, const char* want, const json& v) const {
    return Error{fmt::format("{}: must be {}, got {}", at(k), want, v.type_name())};
  }

  Result<void> text(const char* k, std::string& out) {
    if (auto* v = find(k)) {
      if (!v->is_string()) return std::unexpected(wrong(k, "a string", *v));
      out = v->get<std::string>();
    }
    return {};
  }
  Result<void> text(const char* k, std::optional<std::string>& out) {
    if (auto* v = find(k)) {
      if (!v->is_string()) return std::unexpected(wrong(k, "a string", *v));
      out = v->get<std::string>();
    }
    return {};
  }
  Result<void> flag(const char* k, std::optional<bool>& out) {
    if (auto* v = find(k)) {
      if (!v->is_boolean()) return std::unexpected(wrong(k, "a boolean", *v));
      out = v->get<bool>();
    }
    return {};
  }
  Result<void> flag(const char* k, bool& out) {
    std::optional<bool> o;
    TRY(flag(k, o));
    out = o.value_or(false);
    return {};
  }
  template <typename I>
  Result<void> integer(const char* k, I& out) {
    if (auto* v = find(k)) {
      if (!v->is_number_integer()) return std::unexpected(wrong(k, "an integer", *v));
      if (v->is_number_unsigned() ? v->get<uint64_t>() > uint64_t(std::numeric_limits<I>::max())
                                  : (v->get<int64_t>() < int64_t(std::numeric_limits<I>::min()) ||
                                     v->get<int64_t>() > int64_t(std::numeric_limits<I>::max())))
        return Failf("{}: {} is out of range", at(k), v->dump());
      out = static_cast<I>(v->get<int64_t>());
    }
    return {};
  }
  template <typename I>
  Result<void> integer(const char* k, std::optional<I>& out) {
    if (find(k)) {
      I v{};
      TRY(integer(k, v));
      out = v;
    }
    return {};
  }
  Result<void> any(const char* k, std::optional<json>& out) {
    if (auto* v = find(k)) out = *v;
    return {};
  }
  Result<void> objects(const char* k, std::vector<json>& out) {
    if (auto* v = find(k)) {
      if (!v->is_array()) return std::unexpected(wrong(k, "a list", *v));
      out.assign(v->begin(), v->end());
    }
    return {};
  }
  Result<void> texts(const char* k, std::vector<std::string>& out) {
    if (auto* v = find(k)) {
      if (!v->is_array()) return std::unexpected(wrong(k, "a list", *v));
      for (size_t i = 0; i < v->size(); ++i) {
        if (!(*v)[i].is_string()) return Failf("{}[{}]: must be a string, got {}", at(k), i, (*v)[i].type_name());
        out.push_back((*v)[i].get<std::string>());
      }
    }
    return {};
  }
  Result<void> textMap(const char* k, std::map<std::string, std::string>& out) {
    if (auto* v = find(k)) {
      if (!v->is_object()) return std::unexpected(wrong(k, "an object", *v));
      for (const auto& [key, val] : v->items()) {
        if (!val.is_string()) return Failf("{}.{}: must be a string, got {}", at(k), key, val.type_name());
        out[key] = val.get<std::string>();
      }
    }
    return {};
  }
  template <typename T, typename F>
  Result<void> record(const char* k, T& out, F read) {
    if (auto* v = find(k)) {
      if (!v->is_object()) return std::unexpected(wrong(k, "an object", *v));
      out = TRY(read(*v, at(k)));
    }
    return {};
  }
  template <typename T, typename F>
  Result<void> record(const char* k, std::optional<T>& out, F read) {
    if (auto* v = find(k)) {
      if (!v->is_object()) return std::unexpected(wrong(k, "an object", *v));
      out = TRY(read(*v, at(k)));
    }
    return {};
  }
  template <typename T, typename F>
  Result<void> records(const char* k, std::vector<T>& out, F read) {
    if (auto* v = find(k)) {
      if (!v->is_array()) return std::unexpected(wrong(k, "a list", *v));
      for (size_t i = 0; i < v->size(); ++i) {
        std::string p = fmt::format("{}[{}]", at(k), i);
        if (!(*v)[i].is_object()) return Failf("{}: must be an object, got {}", p, (*v)[i].type_name());
        out.push_back(TRY(read((*v)[i], p)));
      }
    }
    return {};
  }
  json rest() const {
    json extra = json::object();
    for (const auto& [k, v] : j.items())
      if (!known.count(k)) extra[k] = v;
    return extra;
  }
};

Result<Certs> readCerts(const json& j, const std::string& path) {
  Certs c;
  Reader r{j, path};
  TRY(r.flag("createCerts", c.createCerts));
  TRY(r.record("certTemplate", c.certTemplate, [](const json& t, const std::string& p) -> Result<CertificateSpec> {
    CertificateSpec s;
    Reader r{t, p};
    TRY(r.any("subject", s.subject));
    TRY(r.text("literalSubject", s.literalSubject));
    TRY(r.text("commonName", s.commonName));
    TRY(r.text("duration", s.duration));
    TRY(r.text("renewBefore", s.renewBefore));
    TRY(r.texts("dnsNames", s.dnsNames));
    TRY(r.texts("ipAddresses", s.ipAddresses));
    TRY(r.texts("uris", s.uris));
    TRY(r.texts("emailAddresses", s.emailAddresses));
    TRY(r.objects("otherNames", s.otherNames));
    TRY(r.text("secretName", s.secretName));
    TRY(r.any("secretTemplate", s.secretTemplate));
    TRY(r.any("keystores", s.keystores));
    TRY(r.record("issuerRef", s.issuerRef, [](const json& i, const std::string& ip) -> Result<IssuerRef> {
      IssuerRef ref;
      Reader r{i, ip};
      TRY(r.text("name", ref.name));
      TRY(r.text("kind", ref.kind));
      TRY(r.text("group", ref.group));
      return ref;
    }));
    TRY(r.flag("isCA", s.isCA));
    TRY(r.texts("usages", s.usages));
    TRY(r.any("privateKey", s.privateKey));
    TRY(r.flag("encodeUsagesInRequest", s.encodeUsagesInRequest));
    TRY(r.integer("revisionHistoryLimit", s.revisionHistoryLimit));
    TRY(r.objects("additionalOutputFormats", s.additionalOutputFormats));
    TRY(r.any("nameConstraints", s.nameConstraints));
    return s;
  }));
  return c;
}

template <typename E>
Result<E> readEncryptionPart(const json& j, const std::string& path) {
  E e;
  Reader r{j, path};
  TRY(r.flag("enabled", e.enabled));
  TRY(r.record("certs", e.certs, readCerts));
  return e;
}

Result<DataApi> readDataApi(const json& j, const std::string& path) {
  DataApi d;
  Reader r{j, path};
  TRY(r.flag("enabled", d.enabled));
  TRY(r.record("containerImage", d.containerImage, [](const json& i, const std::string& p) -> Result<ContainerImage> {
    ContainerImage c;
    Reader r{i, p};
    TRY(r.text("registry", c.registry));
    TRY(r.text("repository", c.repository));
    TRY(r.text("name", c.name));
    TRY(r.text("tag", c.tag));
    TRY(r.text("pullPolicy", c.pullPolicy));
    TRY(r.any("pullSecretRef", c.pullSecretRef));
    return c;
  }));
  TRY(r.integer("replicas", d.replicas));
  TRY(r.any("resources", d.resources));
  TRY(r.objects("tolerations", d.tolerations));
  TRY(r.any("affinity", d.affinity));
  TRY(r.any("podSecurityContext", d.podSecurityContext));
  TRY(r.any("containerSecurityContext", d.containerSecurityContext));
  TRY(r.text("serviceAccount", d.serviceAccount));
  TRY(r.objects("env", d.env));
  TRY(r.integer("port", d.port));
  TRY(r.text("driverConfig", d.driverConfig));
  return d;
}

Result<JvmOptions> readJvmOptions(const json& j, const std::string& path) {
  JvmOptions o;
  Reader r{j, path};
  for (const auto& row : JvmOptionFields()) {
    std::string key(row.json_name);
    const char* k = key.c_str();
    TRY(std::visit(
        [&](auto member) -> Result<void> {
          using T = std::remove_reference_t<decltype(o.*member)>;
          if constexpr (std::is_same_v<T, std::optional<bool>>) return r.flag(k, o.*member);
          else if constexpr (std::is_same_v<T, std::optional<int64_t>>) return r.integer(k, o.*member);
          else if constexpr (std::is_same_v<T, std::optional<std::string>>) return r.text(k, o.*member);
          else {
            std::optional<std::string> text;
            TRY(r.text(k, text));
            if (text) {
              auto q = Quantity::Parse(*text);
              if (!q) return Failf("{}: {}", r.at(k), q.error().message);
              o.*member = *q;
            }
            return {};
          }
        },
        row.field));
    r.known.insert(key);
  }
  TRY(r.texts("additionalJvmServerOptions", o.additionalJvmServerOptions));
  TRY(r.texts("additionalJvm8ServerOptions", o.additionalJvm8ServerOptions));
  TRY(r.texts("additionalJvm11ServerOptions", o.additionalJvm11ServerOptions));
  o.extra = r.rest();
  return o;
}

Result<CassandraDatacenterTemplate> readDatacenter(const json& j, const std::string& path) {
  CassandraDatacenterTemplate dc;
  Reader r{j, path};
  TRY(r.record("metadata", dc.metadata, [](const json& m, const std::string& p) -> Result<EmbeddedObjectMeta> {
    EmbeddedObjectMeta meta;
    Reader r{m, p};
    TRY(r.text("name", meta.name));
    TRY(r.text("namespace", meta.namespace_));
    meta.extra = r.rest();
    return meta;
  }));
  TRY(r.text("datacenterName", dc.datacenterName));
  TRY(r.integer("size", dc.size));
  TRY(r.record("config", dc.config, [](const json& c, const std::string& p) -> Result<DatacenterConfig> {
    DatacenterConfig cfg;
    Reader r{c, p};
    TRY(r.any("cassandraYaml", cfg.cassandraYaml));
    TRY(r.any("kelvaYaml", cfg.kelvaYaml));
    TRY(r.record("jvmOptions", cfg.jvmOptions, readJvmOptions));
    cfg.extra = r.rest();
    return cfg;
  }));
  dc.extra = r.rest();
  return dc;
}

Result<CassandraClusterTemplate> readCassandra(const json& j, const std::string& path) {
  CassandraClusterTemplate c;
  Reader r{j, path};
  TRY(r.text("clusterName", c.clusterName));
  TRY(r.text("serverType", c.serverType));
  TRY(r.text("serverVersion", c.serverVersion));
  TRY(r.record("storageConfig", c.storageConfig, [](const json& s, const std::string& p) -> Result<StorageConfig> {
    StorageConfig sc;
    Reader r{s, p};
    TRY(r.any("cassandraDataVolumeClaimSpec", sc.cassandraDataVolumeClaimSpec));
    sc.extra = r.rest();
    return sc;
  }));
  TRY(r.records("racks", c.racks, [](const json& k, const std::string& p) -> Result<Rack> {
    Rack rack;
    Reader r{k, p};
    TRY(r.text("name", rack.name));
    TRY(r.textMap("nodeAffinityLabels", rack.nodeAffinityLabels));
    rack.extra = r.rest();
    return rack;
  }));
  TRY(r.record("networking", c.networking, [](const json& n, const std::string& p) -> Result<Networking> {
    Networking net;
    Reader r{n, p};
    TRY(r.flag("hostNetwork", net.hostNetwork));
    net.extra = r.rest();
    return net;
  }));
  TRY(r.record("podSecurityContext", c.podSecurityContext,
               [](const json& s, const std::string& p) -> Result<PodSecurityContext> {
                 PodSecurityContext sc;
                 Reader r{s, p};
                 TRY(r.integer("runAsUser", sc.runAsUser));
                 TRY(r.integer("runAsGroup", sc.runAsGroup));
                 TRY(r.integer("fsGroup", sc.fsGroup));
                 sc.extra = r.rest();
                 return sc;
               }));
  TRY(r.record("superuserSecretRef", c.superuserSecretRef, [](const json& s, const std::string& p) -> Result<SecretRef> {
    SecretRef ref;
    Reader r{s, p};
    TRY(r.text("name", ref.name));
    return ref;
  }));
  TRY(r.records("datacenters", c.datacenters, readDatacenter));
  c.extra = r.rest();
  return c;
}

Result<LumidorClusterSpec> readSpec(const json& j, const std::string& path) {
  LumidorClusterSpec s;
  Reader r{j, path};
  TRY(r.record("k8ssandra", s.k8ssandra, [](const json& k, const std::string& p) -> Result<K8ssandraClusterSpec> {
    K8ssandraClusterSpec ks;
    Reader r{k, p};
    TRY(r.flag("auth", ks.auth));
    TRY(r.record("cassandra", ks.cassandra, readCassandra));
    TRY(r.text("secretsProvider", ks.secretsProvider));
    ks.extra = r.rest();
    return ks;
  }));
  TRY(r.flag("createIssuer", s.createIssuer));
  TRY(r.record("encryption", s.encryption, [](const json& e, const std::string& p) -> Result<Encryption> {
    Encryption enc;
    Reader r{e, p};
    TRY(r.record("internodeEncryption", enc.internodeEncryption, readEncryptionPart<InternodeEncryption>));
    TRY(r.record("managementApiAuthEncryption", enc.managementApiAuthEncryption,
                 readEncryptionPart<ManagementApiEncryption>));
    return enc;
  }));
  TRY(r.record("dataApi", s.dataApi, readDataApi));
  return s;
}

Result<LumidorClusterStatus> readStatus(const json& j, const std::string& path) {
  LumidorClusterStatus s;
  Reader r{j, path};
  TRY(r.records("conditions", s.conditions, [](const json& c, const std::string& p) -> Result<Condition> {
    Condition cond;
    Reader r{c, p};
    TRY(r.text("type", cond.type));
    TRY(r.text("status", cond.status));
    TRY(r.integer("observedGeneration", cond.observedGeneration));
    TRY(r.text("lastTransitionTime", cond.lastTransitionTime));
    TRY(r.text("reason", cond.reason));
    TRY(r.text("message", cond.message));
    return cond;
  }));
  TRY(r.integer("observedGeneration", s.observedGeneration));
  return s;
}

WebhookLogger& webhookLogger() {
  static WebhookLogger logger = [](const std::string& message,
                                   const std::vector<std::pair<std::string, std::string>>& pairs) {
    std::string line = "INFO lumidorcluster-webhook " + message;
    for (const auto& [k, v] : pairs) line += fmt::format(" {}={}", k, v);
    std::fprintf(stderr, "%s\n", line.c_str());
  };
  return logger;
}

std::string nowRFC3339() {
  return fmt::format("{:%Y-%m-%dT%H:%M:%SZ}", std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()));
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) out += (i ? std::string(sep) : "") + parts[i];
  return out;
}

Result<void> validateCluster(const LumidorCluster& c) {
  if (!c.spec.k8ssandra.cassandra) return {};  // no datacenters to check
  for (const auto& dc : c.spec.k8ssandra.cassandra->datacenters) {
    auto violations = DNS1035LabelViolations(dc.metadata.name);
    if (!violations.empty())
      return Failf(
          "invalid DC name (you might want to use .spec.k8ssandra.cassandra.datacenterName to override the name used "
          "in Cassandra): {}",
          join(violations, ", "));
  }
  // validateDcNamespaces
  for (const auto& dc : c.spec.k8ssandra.cassandra->datacenters) {
    if (!dc.metadata.namespace_.empty() && dc.metadata.namespace_ != c.Namespace())
      return Failf("dc {} namespace {} does not match LumidorCluster namespace {}", dc.metadata.name,
                   dc.metadata.namespace_, c.Namespace());
  }
  return {};
}

std::vector<std::string> datacenterNames(const LumidorCluster& c) {
  std::vector<std::string> names;
  if (c.spec.k8ssandra.cassandra)
    for (const auto& dc : c.spec.k8ssandra.cassandra->datacenters) names.push_back(dc.metadata.name);
  return names;
}

}  // namespace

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
  j["secretName"] = c.secretName;
  put(j, "secretTemplate", c.secretTemplate);
  put(j, "keystores", c.keystores);
  j["issuerRef"] = c.issuerRef;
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
  j = withExtra(o.extra);
  for (const auto& row : JvmOptionFields()) {
    std::string key(row.json_name);
    std::visit(
        [&](auto member) {
          const auto& v = o.*member;
          if (!v) return;
          using T = std::remove_cvref_t<decltype(*v)>;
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
  j = withExtra(s.extra);
  put(j, "runAsUser", s.runAsUser);
  put(j, "runAsGroup", s.runAsGroup);
  put(j, "fsGroup", s.fsGroup);
}

void to_json(json& j, const SecretRef& s) { j = json{{"name", s.name}}; }

void to_json(json& j, const CassandraClusterTemplate& c) {
  j = withExtra(c.extra);
  put(j, "clusterName", c.clusterName);
  put(j, "serverType", c.serverType);
  put(j, "serverVersion", c.serverVersion);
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
  j["metadata"] = c.metadata.is_object() ? c.metadata : json::object();
  j["spec"] = c.spec;
  putRecord(j, "status", c.status);
}

Result<LumidorCluster> ParseLumidorCluster(const json& j) {
  if (!j.is_object()) return Failf("LumidorCluster: must be an object, got {}", j.type_name());
  LumidorCluster c;
  Reader r{j, ""};
  if (auto* m = r.find("metadata")) {
    if (!m->is_object()) return std::unexpected(r.wrong("metadata", "an object", *m));
    c.metadata = *m;
  }
  TRY(r.record("spec", c.spec, readSpec));
  TRY(r.record("status", c.status, readStatus));
  return c;
}

// --- operations --------------------------------------------------------------

bool LumidorClusterSpec::IsAuthEnabled() const { return k8ssandra.auth.value_or(true); }
bool LumidorClusterSpec::UseExternalSecrets() const { return k8ssandra.secretsProvider == "external"; }

bool LumidorClusterStatus::SetCondition(const LumidorConditionType& type) {
  Condition fresh{type, "True", 0, nowRFC3339(), type, type};
  bool found = false, changed = false;
  for (auto& c : conditions) {
    if (c.type == type) {
      found = true;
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

void LumidorClusterStatus::SetConditionMessage(const LumidorConditionType& type, const std::string& message) {
  for (auto& c : conditions)
    if (c.type == type) {
      c.message = message;
      return;
    }
}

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
  if (spec.k8ssandra.cassandra && !spec.k8ssandra.cassandra->clusterName.empty())
    return spec.k8ssandra.cassandra->clusterName;
  return Name();
}

std::string LumidorCluster::SanitizedName() const { return DNSSafeName(ClusterName()); }

bool LumidorCluster::GenerationChanged() const {
  const json* g = lumadm::json::Member(metadata, "generation");
  int64_t generation = g != nullptr && g->is_number_integer() ? g->get<int64_t>() : 0;
  return status.observedGeneration < generation;
}

void LumidorCluster::Default() const {
  webhookLogger()("LumidorCluster default values", {{"LumidorCluster", Name()}});
}

Result<std::vector<std::string>> LumidorCluster::ValidateCreate() const {
  webhookLogger()("validate LumidorCluster create", {{"LumidorCluster", Name()}});
  TRY(validateCluster(*this));
  return std::vector<std::string>{};
}

Result<std::vector<std::string>> LumidorCluster::ValidateUpdate(const json& old_object) const {
  if (lumadm::json::StringOr(old_object, "kind") != kLumidorClusterKind)
    return Failf("expected a LumidorCluster but got a {}",
                 old_object.is_object() ? lumadm::json::StringOr(old_object, "kind", "object without kind")
                                        : std::string(old_object.type_name()));
  auto old_cluster = ParseLumidorCluster(old_object);
  if (!old_cluster) return FailWrap("old LumidorCluster", old_cluster.error());
  auto new_names = datacenterNames(*this);
  auto old_names = datacenterNames(*old_cluster);
  auto missing = [](const std::vector<std::string>& from, const std::vector<std::string>& in) {
    for (const auto& n : from)
      if (std::find(in.begin(), in.end(), n) == in.end()) return true;
    return false;
  };
  if (missing(old_names, new_names) && missing(new_names, old_names))
    return Fail("renaming, as well as adding and removing DCs at the same time is prohibited as it can cause data loss");
  TRY(validateCluster(*this));
  return std::vector<std::string>{};
}

Result<std::vector<std::string>> LumidorCluster::ValidateDelete() const {
  webhookLogger()("validate LumidorCluster delete", {{"name", Name()}});
  return std::vector<std::string>{};
}

std::vector<std::string> DNS1035LabelViolations(std::string_view text) {
  std::vector<std::string> errs;
  if (text.size() > 63) errs.push_back("must be no more than 63 characters");
  bool matches = !text.empty() && text.front() >= 'a' && text.front() <= 'z' &&
                 ((text.back() >= 'a' && text.back() <= 'z') || (text.back() >= '0' && text.back() <= '9'));
  for (char c : text)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) matches = false;
  if (!matches)
    errs.push_back(
        "a DNS-1035 label must consist of lower case alphanumeric characters or '-', start with an alphabetic "
        "character, and end with an alphanumeric character (e.g. 'my-name',  or 'abc-123', regex used for "
        "validation is '[a-z]([-a-z0-9]*[a-z0-9])?')");
  return errs;
}

void SetWebhookLogger(WebhookLogger logger) { webhookLogger() = std::move(logger); }

}  // namespace lumadm::apis
