#include "migrate/pods/template.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace lumadm::migrate::pods {
namespace {

using nlohmann::json;
using ::testing::HasSubstr;

// Holds one example of each way to name an image: a plain string, an entry for an exact version,
// and a default made of repository and suffix. Version 6.8.99 therefore resolves to the custom
// image, while 6.8.25 falls through to the default and becomes lumidor/kelva-mgmt-api:6.8.25-ubi.
// There is no imageRegistry key, so a test that needs one adds it to its copy.
json ImageConfig() {
  return json::parse(R"({
    "apiVersion": "config.k8ssandra.io/v1beta1", "kind": "ImageConfig",
    "images": {"system-logger": "lumidor/system-logger:v1.19.0", "config-builder": "lumidor/config-builder:1.0.8",
               "kelva": {"6.8.99": "private.example.com/kelva:custom"}},
    "defaults": {"kelva": {"repository": "lumidor/kelva-mgmt-api", "suffix": "-ubi"}}
  })");
}

// The space in "Test Cluster" is deliberate input: the same name must come out as "testcluster" in
// object names, "TestCluster" in label values and unchanged in the configuration document, so
// mixing up the three forms fails a test.
PodInputs Inputs() {
  PodInputs in;
  in.namespace_ = "import";
  in.cluster = {.cluster = "Test Cluster", .server_type = "kelva", .server_version = "6.8.25", .datacenter = "dc1"};
  in.cluster.seeds = {"10.0.0.1", "10.0.0.3"};
  // The group 1234 differs from the fixed user and group 999, so an fsGroup taken from the wrong
  // place shows up.
  in.node = {.address = "10.0.0.2", .host_id = "h2", .rack = "rack1", .ordinal = "0", .kube_node = "db-host-2",
             .fs_group_id = 1234};
  in.cluster.node_infos = {in.node};
  in.sections = {{"cassandra-yaml", {{"num_tokens", 16}, {"cluster_name", "Test Cluster"}}},
                 {"jvm-server-options", {{"max_heap_size", "4G"}}}};
  in.image_config = ImageConfig();
  return in;
}

// Every field of the pod, by path, with the value it must have.
TEST(BuildPod, EveryFieldAsSpecified) {
  auto pod = BuildPod(Inputs());
  ASSERT_TRUE(pod) << pod.error().message;
  json env_field_pod_ip = {{"name", "POD_IP"}, {"valueFrom", {{"fieldRef", {{"fieldPath", "status.podIP"}}}}}};
  json env_field_host_ip = {{"name", "HOST_IP"}, {"valueFrom", {{"fieldRef", {{"fieldPath", "status.hostIP"}}}}}};
  struct Case {
    const char* path;
    json want;
  } cases[] = {
      {"/apiVersion", "v1"},
      {"/kind", "Pod"},
      {"/metadata/name", "testcluster-dc1-rack1-sts-0"},
      {"/metadata/generateName", "testcluster-dc1-rack1-sts-"},
      {"/metadata/namespace", "import"},
      {"/metadata/labels",
       {{"app.kubernetes.io/managed-by", "cass-operator"},
        {"app.kubernetes.io/name", "cassandra"},
        {"app.kubernetes.io/created-by", "lumadm"},
        {"cassandra.vantrel.com/node-state", "Ready-to-Start"},
        {"app.kubernetes.io/version", "6.8.25"},
        {"app.kubernetes.io/instance", "cassandra-TestCluster"},
        {"statefulset.kubernetes.io/pod-name", "testcluster-dc1-rack1-sts-0"},
        {"cassandra.vantrel.com/seed-node", "false"},
        {"cassandra.vantrel.com/rack", "rack1"},
        {"cassandra.vantrel.com/cluster", "TestCluster"},
        {"cassandra.vantrel.com/datacenter", "dc1"}}},
      {"/spec/hostNetwork", true},
      {"/spec/dnsPolicy", "ClusterFirstWithHostNet"},
      {"/spec/enableServiceLinks", true},
      {"/spec/hostname", "testcluster-dc1-rack1-sts-0"},
      {"/spec/subdomain", "testcluster-dc1-all-pods-service"},
      {"/spec/nodeName", "db-host-2"},
      {"/spec/securityContext",
       {{"runAsUser", 999}, {"runAsGroup", 999}, {"fsGroup", 1234}, {"fsGroupChangePolicy", "OnRootMismatch"}}},
      // Never evicted from its host: no tolerationSeconds.
      {"/spec/tolerations",
       json::array({{{"key", "node.kubernetes.io/not-ready"}, {"operator", "Exists"}, {"effect", "NoExecute"}},
                    {{"key", "node.kubernetes.io/unreachable"}, {"operator", "Exists"}, {"effect", "NoExecute"}}})},
      {"/spec/terminationGracePeriodSeconds", 120},
      {"/spec/affinity/nodeAffinity/requiredDuringSchedulingIgnoredDuringExecution/nodeSelectorTerms",
       json::parse(R"([{"matchExpressions":[{"key":"topology.kubernetes.io/zone","operator":"In","values":["rack1"]}]}])")},
      {"/spec/affinity/podAntiAffinity/requiredDuringSchedulingIgnoredDuringExecution",
       json::parse(R"([{"topologyKey":"kubernetes.io/hostname","labelSelector":{"matchExpressions":[
          {"key":"cassandra.vantrel.com/cluster","operator":"Exists"},
          {"key":"cassandra.vantrel.com/datacenter","operator":"Exists"},
          {"key":"cassandra.vantrel.com/rack","operator":"Exists"}]}}])")},
      // Init container.
      {"/spec/initContainers/0/name", "server-config-init"},
      {"/spec/initContainers/0/image", "lumidor/config-builder:1.0.8"},
      {"/spec/initContainers/0/resources",
       json::parse(R"({"limits":{"cpu":"1","memory":"256M"},"requests":{"cpu":"1","memory":"256M"}})")},
      {"/spec/initContainers/0/volumeMounts", json::parse(R"([{"name":"server-config","mountPath":"/config"}])")},
      {"/spec/initContainers/0/env/0", env_field_pod_ip},
      {"/spec/initContainers/0/env/1", env_field_host_ip},
      {"/spec/initContainers/0/env/2", {{"name", "USE_HOST_IP_FOR_BROADCAST"}, {"value", "true"}}},
      {"/spec/initContainers/0/env/3", {{"name", "RACK_NAME"}, {"value", "rack1"}}},
      {"/spec/initContainers/0/env/4", {{"name", "PRODUCT_VERSION"}, {"value", "6.8.25"}}},
      {"/spec/initContainers/0/env/5", {{"name", "PRODUCT_NAME"}, {"value", "kelva"}}},
      {"/spec/initContainers/0/env/6/name", "CONFIG_FILE_DATA"},
      // Server container.
      {"/spec/containers/0/name", "cassandra"},
      {"/spec/containers/0/image", "lumidor/kelva-mgmt-api:6.8.25-ubi"},
      {"/spec/containers/0/env", json::parse(R"([{"name":"KELVA_AUTO_CONF_OFF","value":"all"},
          {"name":"USE_MGMT_API","value":"true"},{"name":"MGMT_API_EXPLICIT_START","value":"true"},
          {"name":"KELVA_MGMT_EXPLICIT_START","value":"true"}])")},
      {"/spec/containers/0/livenessProbe",
       json::parse(R"({"httpGet":{"path":"/api/v0/probes/liveness","port":8080},"initialDelaySeconds":15,
          "timeoutSeconds":10,"periodSeconds":15})")},
      {"/spec/containers/0/readinessProbe",
       json::parse(R"({"httpGet":{"path":"/api/v0/probes/readiness","port":8080},"initialDelaySeconds":20,
          "timeoutSeconds":10,"periodSeconds":10})")},
      {"/spec/containers/0/lifecycle/preStop/exec/command",
       json::parse(R"(["wget","--output-document","/dev/null","--no-check-certificate","--timeout","0",
          "--post-data=''","http://localhost:8080/api/v0/ops/node/drain"])")},
      {"/spec/containers/0/volumeMounts",
       json::parse(R"([{"name":"server-config","mountPath":"/config"},
          {"name":"server-logs","mountPath":"/var/log/cassandra"},{"name":"server-data","mountPath":"/var/lib/cassandra"}])")},
      // Logger container.
      {"/spec/containers/1/name", "server-system-logger"},
      {"/spec/containers/1/image", "lumidor/system-logger:v1.19.0"},
      {"/spec/containers/1/resources",
       json::parse(R"({"limits":{"cpu":"100m","memory":"64M"},"requests":{"cpu":"100m","memory":"64M"}})")},
      {"/spec/containers/1/volumeMounts",
       json::parse(R"([{"name":"server-logs","mountPath":"/var/log/cassandra"},
          {"name":"vector-lib","mountPath":"/var/lib/vector"}])")},
  };
  for (const auto& c : cases) {
    json::json_pointer p(c.path);
    ASSERT_TRUE(pod->contains(p)) << c.path;
    EXPECT_EQ(pod->at(p), c.want) << c.path;
  }
  // Nothing beyond the listed fields.
  EXPECT_FALSE(pod->at(json::json_pointer("/metadata")).contains("annotations"));
  EXPECT_EQ(pod->at(json::json_pointer("/spec/containers")).size(), 2u);
  EXPECT_EQ(pod->at(json::json_pointer("/spec/initContainers")).size(), 1u);
  for (const char* unset : {"volumes", "serviceAccountName", "restartPolicy"}) {
    EXPECT_FALSE(pod->at(json::json_pointer("/spec")).contains(unset)) << unset;
  }
  for (const char* unset : {"command", "args", "resources"}) {
    EXPECT_FALSE(pod->at(json::json_pointer("/spec/containers/0")).contains(unset)) << unset;
  }
  EXPECT_FALSE(pod->at(json::json_pointer("/spec/initContainers/0")).contains("command"));
}

TEST(BuildPod, ConfigurationDocumentIsCompactSortedAndCarriesTheStoredSections) {
  auto pod = BuildPod(Inputs());
  ASSERT_TRUE(pod) << pod.error().message;
  std::string doc = pod->at(json::json_pointer("/spec/initContainers/0/env/6/value"));
  // Compared as text, so spacing and key order count too. The builder code adds cluster-info and
  // datacenter-info, which sort in between the stored sections. The cluster name stays as stored,
  // while the seed service names use the name-safe form.
  EXPECT_EQ(doc,
            R"({"cassandra-yaml":{"cluster_name":"Test Cluster","num_tokens":16},)"
            R"("cluster-info":{"name":"Test Cluster","seeds":"testcluster-seed-service,testcluster-dc1-additional-seed-service"},)"
            R"("datacenter-info":{"graph-enabled":0,"name":"dc1","solr-enabled":0,"spark-enabled":0},)"
            R"("jvm-server-options":{"max_heap_size":"4G"}})");

  PodInputs bare = Inputs();
  bare.sections.clear();
  // The cassandra-yaml section is written as an empty object even when nothing was stored for it.
  EXPECT_THAT(*ConfigDocument(bare), HasSubstr(R"("cassandra-yaml":{})"));
}

TEST(BuildPod, SeedLabelFollowsTheRecordedSeeds) {
  PodInputs in = Inputs();
  EXPECT_EQ(BuildLabels(in).at(kSeedNodeLabel), "false");
  in.node.address = "10.0.0.3";
  EXPECT_EQ(BuildLabels(in).at(kSeedNodeLabel), "true");
  in.node.address = "10.0.0.30";  // a prefix of no seed, and no seed a prefix of it
  EXPECT_EQ(BuildLabels(in).at(kSeedNodeLabel), "false");
}

TEST(BuildPod, NamesFromUnsafeRecordValues) {
  PodInputs in = Inputs();
  in.cluster.datacenter = "DC_East 1";
  in.node.rack = "Rack 1";
  in.node.ordinal = "2";
  auto pod = BuildPod(in);
  ASSERT_TRUE(pod) << pod.error().message;
  // In names "DC_East 1" becomes "dc-east" and "Rack 1" becomes "rack": lower case, a hyphen for
  // the underscore, and no trailing " 1". A digit that is attached, as in "rack1", is kept.
  EXPECT_EQ(pod->at(json::json_pointer("/metadata/name")), "testcluster-dc-east-rack-sts-2");
  // The ~1 is the JSON pointer escape for the slash inside the label key. Label values follow a
  // milder rule than names: case and underscore stay, and the space is dropped.
  EXPECT_EQ(pod->at(json::json_pointer("/metadata/labels/cassandra.vantrel.com~1datacenter")), "DC_East1");
  EXPECT_EQ(pod->at(json::json_pointer("/metadata/labels/cassandra.vantrel.com~1rack")), "Rack1");
  // The builder gets the rack as stored.
  EXPECT_EQ(pod->at(json::json_pointer("/spec/initContainers/0/env/3/value")), "Rack 1");
  // The zone is matched against a node label, and a Kubernetes label value cannot contain a space,
  // so the selector takes the label form and not the stored "Rack 1".
  EXPECT_EQ(pod->at(json::json_pointer("/spec/affinity/nodeAffinity/requiredDuringSchedulingIgnoredDuringExecution/"
                                       "nodeSelectorTerms/0/matchExpressions/0/values/0")),
            "Rack1");
  // An empty ordinal gives the prefix alone (the StatefulSet template's case).
  in.node.ordinal = "";
  EXPECT_EQ(GetPodName(in.cluster, in.node), "testcluster-dc-east-rack-sts-");
}

TEST(BuildPod, PortsByServerType) {
  json cassandra = GetContainerPorts("cassandra");
  json want = json::parse(R"([{"name":"native","containerPort":9042},{"name":"tls-native","containerPort":9142},
      {"name":"internode","containerPort":7000},{"name":"tls-internode","containerPort":7001},
      {"name":"jmx","containerPort":7199},{"name":"mgmt-api-http","containerPort":8080},
      {"name":"prometheus","containerPort":9103},{"name":"thrift","containerPort":9160}])");
  EXPECT_EQ(cassandra, want);
  // Array comparison depends on order, so the additional port must come after the shared ones.
  want.push_back({{"name", "internode-msg"}, {"containerPort", 8609}});
  EXPECT_EQ(GetContainerPorts("kelva"), want);
}

TEST(BuildPod, ServerImage) {
  // Has neither a server entry nor defaults, which forces the built-in image names. For kelva the
  // built-in repository carries the first two version parts, so 6.8.25 gives the ending
  // 6_8:6.8.25.
  json no_defaults = json::parse(R"({"images":{"config-builder":"b","system-logger":"l"}})");
  json with_registry = ImageConfig();
  // The trailing slash must not be doubled when the registry is joined to the image path.
  with_registry["imageRegistry"] = "registry.local:5000/";
  // The rows fix the order of lookup: an exact version entry wins, even for 7.0.0 with no default
  // present, then the configured default, then the built-in name. The registry is applied to the
  // image found, including one from an exact entry.
  struct Case {
    const char* name;
    std::optional<json> config;
    const char* type;
    const char* version;
    const char* want;  // image, or the error text
    bool ok;
  } cases[] = {
      {"built-in cassandra", no_defaults, "cassandra", "4.1.5", "k8ssandra/cass-management-api:4.1.5", true},
      {"built-in kelva", no_defaults, "kelva", "6.8.25", "vantrel/kelva-mgmtapi-6_8:6.8.25", true},
      {"no configuration", std::nullopt, "cassandra", "3.11.17", "k8ssandra/cass-management-api:3.11.17", true},
      {"defaults with suffix", ImageConfig(), "kelva", "6.8.25", "lumidor/kelva-mgmt-api:6.8.25-ubi", true},
      {"exact version entry", ImageConfig(), "kelva", "6.8.99", "private.example.com/kelva:custom", true},
      {"entry wins over support check", json::parse(R"({"images":{"kelva":{"7.0.0":"x/kelva:7"}}})"), "kelva",
       "7.0.0", "x/kelva:7", true},
      {"registry replaces a registry part", with_registry, "kelva", "6.8.99", "registry.local:5000/kelva:custom", true},
      {"registry put in front", with_registry, "kelva", "6.8.25", "registry.local:5000/lumidor/kelva-mgmt-api:6.8.25-ubi",
       true},
      {"cassandra 3.0 unsupported", no_defaults, "cassandra", "3.0.29",
       "server 'cassandra' and version '3.0.29' do not work together", false},
      {"kelva 6.7 unsupported", no_defaults, "kelva", "6.7.3", "server 'kelva' and version '6.7.3' do not work together",
       false},
      {"unknown type", no_defaults, "scylla", "5.2.0", "server type 'scylla' is not supported", false},
  };
  for (const auto& c : cases) {
    auto got = ServerImage(c.config, c.type, c.version);
    if (c.ok) {
      ASSERT_TRUE(got) << c.name << ": " << got.error().message;
      EXPECT_EQ(*got, c.want) << c.name;
    } else {
      // Asserted before error() is read, since a result that succeeded has no error to compare.
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().message, c.want) << c.name;
    }
  }
}

TEST(BuildPod, RegistryRule) {
  // The part before the first slash counts as a registry in the rows where it has a dot or a port,
  // and is then replaced: localhost:5000/x:1 becomes reg.example.com/x:1. In lumidor/x:1 that part
  // is a plain repository path, so the registry goes in front and the path is kept. An empty
  // registry leaves the image as it was.
  struct Case {
    const char* registry;
    const char* image;
    const char* want;
  } cases[] = {
      {"", "docker.io/lumidor/x:1", "docker.io/lumidor/x:1"},
      {"/", "lumidor/x:1", "lumidor/x:1"},  // only the slash: no registry
      {"reg.example.com/", "docker.io/lumidor/x:1", "reg.example.com/lumidor/x:1"},
      {"reg.example.com", "localhost:5000/x:1", "reg.example.com/x:1"},
      {"reg.example.com", "lumidor/x:1", "reg.example.com/lumidor/x:1"},
      {"reg.example.com", "busybox", "reg.example.com/busybox"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ApplyImageRegistry(json{{"imageRegistry", c.registry}}, c.image), c.want) << c.registry << " " << c.image;
  }
}

TEST(BuildPod, Failures) {
  PodInputs in = Inputs();
  // The image configuration does have a kelva default, yet the version is still refused: unlike an
  // exact version entry, a default does not bypass the support check.
  in.cluster.server_version = "6.0.1";
  EXPECT_EQ(BuildPod(in).error().message, "server 'kelva' and version '6.0.1' do not work together");

  in = Inputs();
  // The server image can still be resolved here, so the error comes from the init container's
  // image alone.
  in.image_config->at("images").erase("config-builder");
  EXPECT_EQ(BuildPod(in).error().message, "the image configuration names no \"config-builder\" image");

  // Invalid UTF-8 copied from a host file: an error, not an exception.
  in = Inputs();
  // The byte 0xff cannot occur in UTF-8. The JSON library stores such a string without complaint
  // and throws by default when it is written out, so the failure has to be caught at encoding and
  // turned into an error result.
  in.sections["cassandra-yaml"]["cluster_name"] = std::string("bad\xff");
  auto bad = BuildPod(in);
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().message, HasSubstr("unable to encode the configuration document"));
}

TEST(BuildPod, FsGroupZeroIsKept) {
  PodInputs in = Inputs();
  // Zero is a real group ID, root's, so it must not be treated as "not set" and left out.
  in.node.fs_group_id = 0;
  EXPECT_EQ(BuildPod(in)->at(json::json_pointer("/spec/securityContext/fsGroup")), 0);
}

TEST(BuildVolumes, ServerDataClaimAndThreeEmptyDirs) {
  // These names have to match the volumeMounts in the pod, or Kubernetes rejects it. The init and
  // server containers share server-config, and the server and logger share server-logs. An
  // emptyDir is deleted with its pod, so the database files are the part kept on a claim, whose
  // name is used exactly as passed.
  EXPECT_EQ(BuildVolumes("server-data-testcluster-dc1-rack1-sts-0"),
            json::parse(R"([{"name":"server-data","persistentVolumeClaim":{"claimName":"server-data-testcluster-dc1-rack1-sts-0"}},
                {"name":"vector-lib","emptyDir":{}},{"name":"server-config","emptyDir":{}},{"name":"server-logs","emptyDir":{}}])"));
}

}  // namespace
}  // namespace lumadm::migrate::pods
