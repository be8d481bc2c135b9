#include "migrate/pods/template.h"

#include <re2/re2.h>

#include <fmt/format.h>

#include "migrate/pods/taints.h"
#include "util/names.h"

namespace lumadm::migrate::pods {

using nlohmann::json;

namespace {

// A text entry of an object, or empty.
std::string TextAt(const json& obj, std::string_view key) {
  // A value of another type reads the same as a missing one, which sends the callers to their
  // fallback or to their own error.
  if (!obj.is_object()) return "";
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : "";
}

// The pointer leads into `config`, so it is valid only as long as the caller's object; a section
// that is missing or not an object gives nullptr.
const json* SectionOf(const std::optional<json>& config, std::string_view name) {
  if (!config || !config->is_object()) return nullptr;
  auto it = config->find(name);
  return it != config->end() && it->is_object() ? &*it : nullptr;
}

bool IsSeed(const PodInputs& in) {
  for (const auto& s : in.cluster.seeds) {
    // The comparison is of plain text: a seed written in another form than the node's address does
    // not count.
    if (s == in.node.address) return true;
  }
  return false;
}

// Safe names c1 and dc1 give "c1-seed-service,c1-dc1-additional-seed-service". The configuration
// thus lists service names, which the pod has to resolve through the cluster's DNS, and not the
// addresses in `seeds`.
std::string SeedServices(const apis::ClusterConfigSpec& c) {
  std::string cluster = DNSSafeName(c.cluster);
  return fmt::format("{}-seed-service,{}-{}-additional-seed-service", cluster, cluster, DNSSafeName(c.datacenter));
}

json EnvValue(std::string_view name, std::string_view value) { return {{"name", name}, {"value", value}}; }
// Kubernetes fills in the value from the pod's own field when the container starts, which suits
// addresses that are unknown while the pod is being built.
json EnvField(std::string_view name, std::string_view path) {
  return {{"name", name}, {"valueFrom", {{"fieldRef", {{"fieldPath", path}}}}}};
}
json Mount(std::string_view name, std::string_view path) { return {{"name", name}, {"mountPath", path}}; }
// Requests equal limits, so the container reserves exactly what it may use at most.
json Resources(std::string_view cpu, std::string_view memory) {
  json both = {{"cpu", cpu}, {"memory", memory}};
  return {{"limits", both}, {"requests", both}};
}
// The port is fixed to the default, the same number GetContainerPorts declares; the two have to
// change together.
json Probe(std::string_view path, int initial_delay, int timeout, int period) {
  return {{"httpGet", {{"path", path}, {"port", kMgmtApiPort}}},
          {"initialDelaySeconds", initial_delay},
          {"timeoutSeconds", timeout},
          {"periodSeconds", period}};
}

// A sidecar image named in the "images" section; without one the container
// could not run, so say which entry is missing rather than send an empty image.
Result<std::string> SidecarImage(const std::optional<json>& config, std::string_view key) {
  const json* images = SectionOf(config, "images");
  std::string image = images ? TextAt(*images, key) : "";
  if (image.empty()) return Failf("the image configuration names no \"{}\" image", key);
  return ApplyImageRegistry(config, image);
}

// The zone term ties the pod to nodes whose zone label equals the rack. The anti-affinity asks
// only that the three labels exist, whatever their values, so it also keeps apart pods of
// different clusters: two that carry these labels in one namespace may not share a host.
json Affinity(const PodInputs& in) {
  json zone_term = {{"matchExpressions",
                     json::array({{{"key", kZoneLabel},
                                   {"operator", "In"},
                                   {"values", json::array({LabelSafeValue(in.node.rack)})}}})}};
  json exists = json::array();
  for (const char* key : {kClusterLabel, kDatacenterLabel, kRackLabel}) {
    exists.push_back({{"key", key}, {"operator", "Exists"}});
  }
  return {
      {"nodeAffinity", {{"requiredDuringSchedulingIgnoredDuringExecution", {{"nodeSelectorTerms", {zone_term}}}}}},
      {"podAntiAffinity",
       {{"requiredDuringSchedulingIgnoredDuringExecution",
         json::array({{{"topologyKey", kHostnameLabel}, {"labelSelector", {{"matchExpressions", exists}}}}})}}}};
}

}  // namespace

// DatacenterPods selects with the same LabelSafeValue form of the datacenter, so the conversion
// must stay equal on both sides or the pods are no longer found. The node state set here is the
// one StartPod replaces once the database is ready.
std::map<std::string, std::string> BuildLabels(const PodInputs& in) {
  return {
      {kManagedByLabel, kManagedByOperator},
      {kNameLabel, kAppName},
      {kCreatedByLabel, "lumadm"},
      {kNodeStateLabel, kNodeStateReadyToStart},
      {kVersionLabel, in.cluster.server_version},
      {kInstanceLabel, "cassandra-" + LabelSafeValue(in.cluster.cluster)},
      {kPodNameLabel, GetPodName(in.cluster, in.node)},
      {kSeedNodeLabel, IsSeed(in) ? "true" : "false"},
      {kRackLabel, LabelSafeValue(in.node.rack)},
      {kClusterLabel, LabelSafeValue(in.cluster.cluster)},
      {kDatacenterLabel, LabelSafeValue(in.cluster.datacenter)},
  };
}

json GetContainerPorts(std::string_view server_type) {
  // MgmtApiPort looks for the management entry by its name; under another name the port would be
  // passed over and the default used.
  static const std::pair<const char*, int> kPorts[] = {
      {"native", 9042}, {"tls-native", 9142}, {"internode", 7000},     {"tls-internode", 7001},
      {"jmx", 7199},    {kMgmtApiPortName, kMgmtApiPort}, {"prometheus", 9103}, {"thrift", 9160},
  };
  json ports = json::array();
  for (const auto& [name, port] : kPorts) ports.push_back({{"name", name}, {"containerPort", port}});
  if (server_type == "kelva") ports.push_back({{"name", "internode-msg"}, {"containerPort", 8609}});
  return ports;
}

// With registry "mirror/", both "host:5000/a/b:1" and "a/b:1" become "mirror/a/b:1": a registry
// host in front is replaced, a plain first path part is kept.
std::string ApplyImageRegistry(const std::optional<json>& image_config, std::string_view image) {
  std::string registry = image_config ? TextAt(*image_config, "imageRegistry") : "";
  // One trailing slash is dropped to avoid a double one in the result. A registry of just "/"
  // becomes empty and leaves the image as it was.
  if (registry.ends_with('/')) registry.pop_back();
  if (registry.empty()) return std::string(image);
  std::string_view rest = image;
  auto slash = image.find('/');
  if (slash != std::string_view::npos) {
    std::string_view first = image.substr(0, slash);
    // A dot or colon marks the first part as a host. The test is made only when there is a slash,
    // so the colon of a tag, as in "a:1", is not mistaken for a port.
    if (first.find_first_of(".:") != std::string_view::npos) rest = image.substr(slash + 1);
  }
  return fmt::format("{}/{}", registry, rest);
}

Result<std::string> ServerImage(const std::optional<json>& image_config, std::string_view server_type,
                                std::string_view server_version) {
  std::string type(server_type);
  // An image configured for exactly this type and version wins and returns before the version
  // patterns below, so it also admits versions and types they would refuse.
  if (const json* images = SectionOf(image_config, "images")) {
    auto by_version = images->find(type);
    if (by_version != images->end() && by_version->is_object()) {
      std::string image = TextAt(*by_version, server_version);
      if (!image.empty()) return ApplyImageRegistry(image_config, image);
    }
  }
  std::string repository, suffix;
  if (type == "cassandra") {
    // Three numbers are needed: "4.0.11" passes and "4.0" does not. PartialMatch accepts further
    // text around them, so "4.0.11-b" passes too. Being static, the pattern is compiled once.
    static const RE2 kSupported(R"((3\.11\.\d+)|(4\.\d+\.\d+)|(5\.\d+\.\d+))");
    if (!RE2::PartialMatch(server_version, kSupported)) {
      return Failf("server 'cassandra' and version '{}' do not work together", server_version);
    }
    repository = "k8ssandra/cass-management-api";
  } else if (type == "kelva") {
    static const RE2 kSupported(R"((6\.[89]\.\d+))");
    if (!RE2::PartialMatch(server_version, kSupported)) {
      return Failf("server 'kelva' and version '{}' do not work together", server_version);
    }
    repository = "vantrel/kelva-mgmtapi-6_8";
  } else {
    return Failf("server type '{}' is not supported", server_type);
  }
  // The suffix is read only together with a repository; an entry with a suffix alone changes
  // nothing. Without configuration, cassandra 4.0.11 gives "k8ssandra/cass-management-api:4.0.11".
  if (const json* defaults = SectionOf(image_config, "defaults")) {
    auto entry = defaults->find(type);
    if (entry != defaults->end() && !TextAt(*entry, "repository").empty()) {
      repository = TextAt(*entry, "repository");
      suffix = TextAt(*entry, "suffix");
    }
  }
  return ApplyImageRegistry(image_config, fmt::format("{}:{}{}", repository, server_version, suffix));
}

Result<std::string> ConfigDocument(const PodInputs& in) {
  json doc = {
      {"cluster-info", {{"name", in.cluster.cluster}, {"seeds", SeedServices(in.cluster)}}},
      {"datacenter-info",
       {{"name", in.cluster.datacenter}, {"graph-enabled", 0}, {"solr-enabled", 0}, {"spark-enabled", 0}}},
      {"cassandra-yaml", json::object()},
  };
  // A stored section replaces the default of the same key as a whole and is not merged with it, so
  // a stored "datacenter-info" has to bring its own name.
  for (const auto& [key, section] : in.sections) doc[key] = section;
  // Invalid UTF-8 in a stored section would make dump throw; report it instead.
  try {
    return doc.dump();
  } catch (const json::exception& e) {
    return Failf("unable to encode the configuration document: {}", e.what());
  }
}

Result<json> BuildPod(const PodInputs& in) {
  std::string server_image = TRY(ServerImage(in.image_config, in.cluster.server_type, in.cluster.server_version));
  std::string builder_image = TRY(SidecarImage(in.image_config, "config-builder"));
  std::string logger_image = TRY(SidecarImage(in.image_config, "system-logger"));
  std::string config = TRY(ConfigDocument(in));
  std::string name = GetPodName(in.cluster, in.node);

  json init = {
      {"name", "server-config-init"},
      {"image", builder_image},
      {"resources", Resources("1", "256M")},
      {"volumeMounts", json::array({Mount("server-config", "/config")})},
      {"env", json::array({EnvField("POD_IP", "status.podIP"), EnvField("HOST_IP", "status.hostIP"),
                           EnvValue("USE_HOST_IP_FOR_BROADCAST", "true"), EnvValue("RACK_NAME", in.node.rack),
                           EnvValue("PRODUCT_VERSION", in.cluster.server_version),
                           EnvValue("PRODUCT_NAME", in.cluster.server_type), EnvValue("CONFIG_FILE_DATA", config)})},
  };
  json server = {
      {"name", kServerContainer},
      {"image", server_image},
      {"env", json::array({EnvValue("KELVA_AUTO_CONF_OFF", "all"), EnvValue("USE_MGMT_API", "true"),
                           EnvValue("MGMT_API_EXPLICIT_START", "true"), EnvValue("KELVA_MGMT_EXPLICIT_START", "true")})},
      {"ports", GetContainerPorts(in.cluster.server_type)},
      {"livenessProbe", Probe("/api/v0/probes/liveness", 15, 10, 15)},
      {"readinessProbe", Probe("/api/v0/probes/readiness", 20, 10, 10)},
      {"lifecycle",
       {{"preStop",
         {{"exec",
           {{"command", json::array({"wget", "--output-document", "/dev/null", "--no-check-certificate", "--timeout",
                                     "0", "--post-data=''",
                                     fmt::format("http://localhost:{}/api/v0/ops/node/drain", kMgmtApiPort)})}}}}}}},
      {"volumeMounts", json::array({Mount("server-config", "/config"), Mount("server-logs", "/var/log/cassandra"),
                                    Mount("server-data", "/var/lib/cassandra")})},
  };
  json logger = {
      {"name", "server-system-logger"},
      {"image", logger_image},
      {"resources", Resources("100m", "64M")},
      {"volumeMounts", json::array({Mount("server-logs", "/var/log/cassandra"), Mount("vector-lib", "/var/lib/vector")})},
  };
  json labels = json::object();
  for (const auto& [k, v] : BuildLabels(in)) labels[k] = v;

  return json{
      {"apiVersion", "v1"},
      {"kind", "Pod"},
      {"metadata",
       {{"name", name}, {"generateName", GetGenerateName(in.cluster, in.node.rack)}, {"namespace", in.namespace_},
        {"labels", labels}}},
      {"spec",
       {{"hostNetwork", true},
        {"dnsPolicy", "ClusterFirstWithHostNet"},
        {"enableServiceLinks", true},
        {"hostname", name},
        {"subdomain", GetAllPodsServiceName(in.cluster)},
        {"nodeName", in.node.kube_node},
        {"affinity", Affinity(in)},
        // The data folders' roots already carry the group (the move prepares
        // them), so the kubelet skips walking every file on each mount.
        {"securityContext",
         {{"runAsUser", 999},
          {"runAsGroup", 999},
          {"fsGroup", in.node.fs_group_id},
          {"fsGroupChangePolicy", "OnRootMismatch"}}},
        // The pod belongs to its host and data and can run nowhere else: a
        // host down for a while must not lose it to eviction.
        {"tolerations", ImportedPodTolerations()},
        {"terminationGracePeriodSeconds", 120},
        {"initContainers", json::array({init})},
        {"containers", json::array({server, logger})}}},
  };
}

// The names must match the mounts in BuildPod. Only server-data outlives the pod, through its
// claim; the emptyDir volumes start empty with a new pod and are deleted with it, so the
// configuration is written afresh and the logs are lost.
json BuildVolumes(const std::string& server_data_claim) {
  auto empty_dir = [](const char* name) { return json{{"name", name}, {"emptyDir", json::object()}}; };
  return json::array({{{"name", "server-data"}, {"persistentVolumeClaim", {{"claimName", server_data_claim}}}},
                      empty_dir("vector-lib"), empty_dir("server-config"), empty_dir("server-logs")});
}

}  // namespace lumadm::migrate::pods
