// LumidorCluster: the platform's own resource for one managed cluster. It
// wraps the cluster description of the datacenter operator and adds the
// platform's settings (certificate issuer, encryption, data API).
//
// Records are plain values: copying one copies every nested list, map and
// optional value, so a copy is a deep copy. Optional booleans and numbers are
// std::optional, because absent and false (or zero) mean different things.
// Members of the operator's description that lumadm never fills are carried
// through untouched in `extra`.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "apis/quantity.h"
#include "util/error.h"

namespace lumadm::apis {

inline constexpr std::string_view kLumidorGroup = "lumidor.vantrel.com";
inline constexpr std::string_view kLumidorVersion = "v1beta2";
inline constexpr std::string_view kLumidorAPIVersion = "lumidor.vantrel.com/v1beta2";
inline constexpr std::string_view kLumidorClusterKind = "LumidorCluster";
inline constexpr std::string_view kLumidorClusterListKind = "LumidorClusterList";
inline constexpr std::string_view kLumidorClusterResource = "lumidorclusters";

using LumidorConditionType = std::string;

// --- certificates and encryption -------------------------------------------

struct IssuerRef {
  std::string name;  // always written
  std::string kind;
  std::string group;
  bool operator==(const IssuerRef&) const = default;
};

// The certificate request, under the certificate manager's own keys. Nested
// records of that manager are kept as JSON.
struct CertificateSpec {
  std::optional<nlohmann::json> subject;
  std::string literalSubject;
  std::string commonName;
  std::optional<std::string> duration;
  std::optional<std::string> renewBefore;
  std::vector<std::string> dnsNames;
  std::vector<std::string> ipAddresses;
  std::vector<std::string> uris;
  std::vector<std::string> emailAddresses;
  std::vector<nlohmann::json> otherNames;
  std::string secretName;  // always written
  std::optional<nlohmann::json> secretTemplate;
  std::optional<nlohmann::json> keystores;
  IssuerRef issuerRef;  // always written
  bool isCA = false;
  std::vector<std::string> usages;
  std::optional<nlohmann::json> privateKey;
  std::optional<bool> encodeUsagesInRequest;
  std::optional<int32_t> revisionHistoryLimit;
  std::vector<nlohmann::json> additionalOutputFormats;
  std::optional<nlohmann::json> nameConstraints;
  bool operator==(const CertificateSpec&) const = default;
};

struct Certs {
  std::optional<bool> createCerts;
  CertificateSpec certTemplate;
  bool operator==(const Certs&) const = default;
};

struct InternodeEncryption {
  std::optional<bool> enabled;
  Certs certs;
  bool operator==(const InternodeEncryption&) const = default;
};

struct ManagementApiEncryption {
  std::optional<bool> enabled;
  Certs certs;
  bool operator==(const ManagementApiEncryption&) const = default;
};

struct Encryption {
  InternodeEncryption internodeEncryption;
  ManagementApiEncryption managementApiAuthEncryption;
  bool operator==(const Encryption&) const = default;
};

// --- data API ----------------------------------------------------------------

struct ContainerImage {
  std::string registry;
  std::string repository;
  std::string name;
  std::string tag;
  std::string pullPolicy;
  std::optional<nlohmann::json> pullSecretRef;
  bool operator==(const ContainerImage&) const = default;
};

struct DataApi {
  bool enabled = false;
  std::optional<ContainerImage> containerImage;
  std::optional<int32_t> replicas;
  std::optional<nlohmann::json> resources;
  std::vector<nlohmann::json> tolerations;
  std::optional<nlohmann::json> affinity;
  std::optional<nlohmann::json> podSecurityContext;
  std::optional<nlohmann::json> containerSecurityContext;
  std::string serviceAccount;
  std::vector<nlohmann::json> env;
  int32_t port = 0;
  std::string driverConfig;
  bool operator==(const DataApi&) const = default;
};

// --- the operator's cluster description (the parts lumadm fills) ------------

// Typed JVM options of a datacenter. Every field is optional; only those set
// are written.
struct JvmOptions {
  std::optional<bool> debug_listen_remote_debuggers;
  std::optional<bool> vm_always_pre_touch;
  std::optional<int64_t> cassandra_available_processors;
  std::optional<bool> cassandra_disable_auth_caches_remote_configuration;
  std::optional<std::string> cassandra_expiration_date_overflow_policy;
  std::optional<bool> cassandra_force_default_indexing_page_size;
  std::optional<int64_t> cassandra_max_hint_ttl_seconds;
  std::optional<std::string> cassandra_metrics_reporter_config_file;
  std::optional<int64_t> cassandra_ring_delay_ms;
  std::optional<std::string> cassandra_triggers_directory;
  std::optional<bool> cassandra_write_survey;
  std::optional<int64_t> gc_g1_conc_threads;
  std::optional<bool> vm_crash_on_out_of_memory_error;
  std::optional<bool> debug_non_safepoints;
  std::optional<bool> vm_enable_assertions;
  std::optional<bool> vm_exit_on_out_of_memory_error;
  std::optional<bool> debug_enable_flight_recorder;
  std::optional<int64_t> gc_g1_rset_updating_pause_time_percent;
  std::optional<std::string> gc;
  std::optional<int64_t> vm_guaranteed_safepoint_interval_ms;
  std::optional<bool> vm_heap_dump_on_out_of_memory_error;
  std::optional<Quantity> heap_initial_size;
  std::optional<int64_t> gc_g1_initiating_heap_occupancy_percent;
  std::optional<int64_t> netty_eventloop_maxpendingtasks;
  std::optional<bool> netty_try_reflection_set_accessible;
  std::optional<bool> vm_prefer_ipv4;
  std::optional<bool> jdk_allow_attach_self;
  std::optional<Quantity> nio_maxcachedbuffersize;
  std::optional<std::string> jmx_connection_type;
  std::optional<int64_t> jmx_port;
  std::optional<bool> jmx_remote_ssl;
  std::optional<std::string> jmx_remote_ssl_opts;
  std::optional<bool> jmx_remote_ssl_require_client_auth;
  std::optional<bool> debug_log_compilation;
  std::optional<int64_t> gc_g1_max_gc_pause_ms;
  std::optional<Quantity> heap_max_size;
  std::optional<bool> nio_align_direct_memory;
  std::optional<int64_t> gc_g1_parallel_threads;
  std::optional<Quantity> vm_per_thread_stack_size;
  std::optional<bool> vm_disable_perf_shared_mem;
  std::optional<bool> debug_preserve_frame_pointer;
  std::optional<bool> vm_print_heap_histogram_on_out_of_memory_error;
  std::optional<bool> vm_resize_tlab;
  std::optional<bool> debug_disable_contended_annotations;
  std::optional<Quantity> vm_string_table_size;
  std::optional<bool> debug_unlock_diagnostic_vm_options;
  std::optional<bool> debug_unlock_commercial_features;
  std::optional<bool> vm_disable_biased_locking;
  std::optional<bool> vm_use_numa;
  std::optional<bool> vm_enable_thread_priorities;
  std::optional<bool> vm_use_tlab;
  std::vector<std::string> additionalJvmServerOptions;
  std::vector<std::string> additionalJvm8ServerOptions;
  std::vector<std::string> additionalJvm11ServerOptions;
  nlohmann::json extra = nlohmann::json::object();
  bool operator==(const JvmOptions&) const = default;
};

// One row of the option key -> field table: the key as the configuration
// copy stores it, the field's JSON name, and the field.
struct JvmOptionField {
  std::string_view option_key;
  std::string_view json_name;
  std::variant<std::optional<bool> JvmOptions::*, std::optional<int64_t> JvmOptions::*,
               std::optional<Quantity> JvmOptions::*, std::optional<std::string> JvmOptions::*>
      field;
};
const std::vector<JvmOptionField>& JvmOptionFields();

struct DatacenterConfig {
  std::optional<nlohmann::json> cassandraYaml;
  std::optional<nlohmann::json> kelvaYaml;
  std::optional<JvmOptions> jvmOptions;
  nlohmann::json extra = nlohmann::json::object();
  bool operator==(const DatacenterConfig&) const = default;
};

struct EmbeddedObjectMeta {
  std::string name;
  std::string namespace_;  // "namespace"
  nlohmann::json extra = nlohmann::json::object();
  bool operator==(const EmbeddedObjectMeta&) const = default;
};

struct CassandraDatacenterTemplate {
  EmbeddedObjectMeta metadata;
  std::string datacenterName;
  int32_t size = 0;  // always written
  std::optional<DatacenterConfig> config;
  nlohmann::json extra = nlohmann::json::object();
  bool operator==(const CassandraDatacenterTemplate&) const = default;
};

struct Rack {
  std::string name;
  std::map<std::string, std::string> nodeAffinityLabels;
  nlohmann::json extra = nlohmann::json::object();
  bool operator==(const Rack&) const = default;
};

struct StorageConfig {
  std::optional<nlohmann::json> cassandraDataVolumeClaimSpec;  // a claim spec
  nlohmann::json extra = nlohmann::json::object();
  bool operator==(const StorageConfig&) const = default;
};

struct Networking {
  std::optional<bool> hostNetwork;
  nlohmann::json extra = nlohmann::json::object();
  bool operator==(const Networking&) const = default;
};

struct PodSecurityContext {
  std::optional<int64_t> runAsUser;
  std::optional<int64_t> runAsGroup;
  std::optional<int64_t> fsGroup;
  nlohmann::json extra = nlohmann::json::object();
  bool operator==(const PodSecurityContext&) const = default;
};

struct SecretRef {
  std::string name;
  bool operator==(const SecretRef&) const = default;
};

struct CassandraClusterTemplate {
  std::string clusterName;
  std::string serverType;
  std::string serverVersion;
  std::optional<StorageConfig> storageConfig;
  std::vector<Rack> racks;
  std::optional<Networking> networking;
  std::optional<PodSecurityContext> podSecurityContext;
  std::optional<SecretRef> superuserSecretRef;
  std::vector<CassandraDatacenterTemplate> datacenters;
  nlohmann::json extra = nlohmann::json::object();
  bool operator==(const CassandraClusterTemplate&) const = default;
};

struct K8ssandraClusterSpec {
  std::optional<bool> auth;
  std::optional<CassandraClusterTemplate> cassandra;
  std::string secretsProvider;
  nlohmann::json extra = nlohmann::json::object();
  bool operator==(const K8ssandraClusterSpec&) const = default;
};

// --- the resource ------------------------------------------------------------

struct LumidorClusterSpec {
  K8ssandraClusterSpec k8ssandra;  // always written
  std::optional<bool> createIssuer;
  Encryption encryption;
  std::optional<DataApi> dataApi;
  bool operator==(const LumidorClusterSpec&) const = default;

  // auth when set; true when absent.
  bool IsAuthEnabled() const;
  // True exactly when secretsProvider is "external".
  bool UseExternalSecrets() const;
};

struct Condition {
  std::string type;
  std::string status;
  int64_t observedGeneration = 0;
  std::string lastTransitionTime;  // RFC 3339
  std::string reason;
  std::string message;
  bool operator==(const Condition&) const = default;
};

struct LumidorClusterStatus {
  std::vector<Condition> conditions;
  int64_t observedGeneration = 0;
  bool operator==(const LumidorClusterStatus&) const = default;

  // Makes `type` the one true condition; other types turn "False" with an
  // empty message. Returns whether the condition of `type` changed.
  bool SetCondition(const LumidorConditionType& type);
  void SetConditionMessage(const LumidorConditionType& type, const std::string& message);
  std::optional<Condition> GetCondition(const LumidorConditionType& type) const;
};

struct LumidorCluster {
  nlohmann::json metadata = nlohmann::json::object();
  LumidorClusterSpec spec;
  LumidorClusterStatus status;
  bool operator==(const LumidorCluster&) const = default;

  std::string Name() const;
  std::string Namespace() const;
  // The Cassandra cluster name: the template's clusterName when set, else the
  // object name; SanitizedName is the same as an object name part.
  std::string ClusterName() const;
  std::string SanitizedName() const;
  bool GenerationChanged() const;
};

// JSON in and out. Absent optional values stay absent; k8ssandra, a
// certificate's secretName and issuerRef are always written.
void to_json(nlohmann::json& j, const LumidorCluster& c);
void to_json(nlohmann::json& j, const JvmOptions& o);
void to_json(nlohmann::json& j, const CertificateSpec& c);
// Reads outside input; the error names the member that was wrong.
Result<LumidorCluster> ParseLumidorCluster(const nlohmann::json& j);

}  // namespace lumadm::apis
