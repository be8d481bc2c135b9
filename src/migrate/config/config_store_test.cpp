// The configuration's Kubernetes side against kubesim, with real kubectl and an
// independent YAML reader checking what was stored.
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "console/testing.h"
#include "migrate/config/config_store.h"
#include "sim/host/host.h"
#include "tests/support/kubesim.h"
#include "util/process.h"

namespace lumadm::migrate::config {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using json = nlohmann::json;

// The system-logger image is the value the loading cases compare against.
constexpr const char* kImageConfig =
    "apiVersion: config.k8ssandra.io/v1beta1\n"
    "kind: ImageConfig\n"
    "metadata:\n  name: image-config\n"
    "images:\n  system-logger: \"k8ssandra/system-logger:v1.19.0\"\n  config-builder: \"datastax/cass-config-builder:1.0-ubi8\"\n"
    "  kelva:\n    \"6.8.25\": \"registry.example/kelva-server:6.8.25\"\n"
    "defaults:\n  cassandra:\n    repository: \"k8ssandra/cass-management-api\"\n  kelva:\n    repository: \"vantrel/kelva-server\"\n    suffix: \"-ubi8\"\n";

// The quoted settings are text that YAML 1.1 reads as something else when written plain: true and
// yes become booleans, and 0123 becomes the octal number 83. The last two settings are a real
// boolean and a real number, which must not turn into text.
json Description(const std::string& cluster_name) {
  return {{"cluster_name", cluster_name},
          {"cassandra_yaml", {{"text_flag", "true"}, {"zip_code", "0123"}, {"answer", "yes"}, {"real_flag", true}, {"ratio", 0.5}}},
          {"jvm_server_options", {"-Xmx8G", "-XX:+UseG1GC"}},
          {"nodes",
           {{{"address", "10.0.0.1"}, {"host_id", "11111111-1111-4111-8111-111111111111"}},
            {{"address", "10.0.0.2"}, {"host_id", "22222222-2222-4222-8222-222222222222"}}}}};
}

// Gives each test its own simulated cluster and scratch directory. The client works in "import",
// while image configurations are put into "lumidor", the namespace the store reads them from.
class KubeStore : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name keep tests that run at the same time out of each other's files.
    dir_ = fs::path(::testing::TempDir()) /
           ("kstore-" + std::to_string(::getpid()) + "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    // Over TLS with the administrator's token, as a kubeconfig would connect.
    ASSERT_TRUE(server_.Start({.server = {}, .namespaces = {"import", "lumidor"}}));
    kubeconfig_ = server_.Kubeconfig("import");
  }
  void TearDown() override {
    server_.Stop();
    fs::remove_all(dir_);
  }

  // Writes straight into the simulator, not through the client under test. A failed ASSERT here
  // leaves only this helper, and the calling test goes on.
  void AddImageConfig(const std::string& name, const std::string& text = kImageConfig) {
    json cm = {{"apiVersion", "v1"},
               {"kind", "ConfigMap"},
               {"metadata", {{"name", name}, {"namespace", "lumidor"}}},
               {"data", {{"image_config.yaml", text}}}};
    ASSERT_TRUE(server_->Create(cm));
  }

  // A simulated host for a cluster of that name; returns its home.
  std::string Host(const std::string& name, const std::string& cluster) {
    // The stream is a temporary, so the file is written out and closed at the end of this
    // statement, before CreateHost reads it.
    std::ofstream(dir_ / (name + ".json")) << Description(cluster).dump();
    auto h = simhost::CreateHost({.description = (dir_ / (name + ".json")).string(), .root = (dir_ / name).string(), .node = 0});
    // EXPECT is used because ASSERT needs a function that returns void. After a failure the caller
    // gets an empty home.
    EXPECT_TRUE(h) << h.error().message;
    return h ? h->home : "";
  }

  // Goes through the real command so that the check does not depend on the client that wrote the
  // data. If it cannot be run, the failure is recorded and the text is empty, on which a caller's
  // json::parse throws.
  std::string Kubectl(const std::vector<std::string>& args) {
    std::vector<std::string> argv{std::string(LUMADM_SOURCE_DIR) + "/tools/kubectl", "--kubeconfig", kubeconfig_};
    argv.insert(argv.end(), args.begin(), args.end());
    auto run = util::RunProcess({.argv = argv});
    EXPECT_TRUE(run && run->ok()) << "kubectl failed";
    return run ? run->out : "";
  }

  // What a YAML 1.1 reader other than ours makes of a stored text.
  json ReadElsewhere(const std::string& yaml) {
    std::string file = (dir_ / "stored.yaml").string();
    std::ofstream(file) << yaml;
    auto run = util::RunProcess(
        {.argv = {"python3", "-c", "import json,sys,yaml; print(json.dumps(yaml.safe_load(open(sys.argv[1]))))", file}});
    EXPECT_TRUE(run && run->ok()) << "python3 yaml failed";
    return run ? json::parse(run->out) : json();
  }

  fs::path dir_;
  ::lumadm::testing::KubeSim server_;
  std::string kubeconfig_;
  // Has to stay below server_, which must be constructed before its client() is called. The
  // reference is bound before SetUp starts the server.
  kube::Client& client_ = server_.client();
};

TEST_F(KubeStore, FirstRunStoresSecondRunLoads) {
  AddImageConfig("k8ssandra-cass-operator-manager-config");
  // The two hosts differ in cluster name, so the name found in a view tells which host it came
  // from.
  const std::string home1 = Host("host1", "Prod Cluster");
  const std::string home2 = Host("host2", "Other Cluster");

  console::ScopedCapture capture;
  auto dirs1 = FindConfigDirectories("", "", home1);
  ASSERT_TRUE(dirs1) << dirs1.error().message;
  ConfigStore store(client_);
  auto first = store.ParseConfigs(*dirs1);
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_THAT(capture.Out(), HasSubstr("Parsed and stored Cassandra configuration files to Kubernetes"));
  // The hosts are created as node 0 of the description, and the one seed expected is that node's
  // address.
  EXPECT_THAT(first->seeds, ElementsAre("10.0.0.1"));
  EXPECT_EQ(first->yamls, first->localYamls) << "the storing run has one view";

  json cm = json::parse(Kubectl({"get", "configmap", "cass-config", "-n", "import", "-o", "json"}));
  std::vector<std::string> keys;
  for (const auto& [k, _] : cm["data"].items()) keys.push_back(k);
  // JSON objects iterate in key order, so this fixes the exact set of entries.
  // "jvm-server-options" sorts before "jvm11-server-options" because '-' comes before '1'.
  EXPECT_THAT(keys, ElementsAre("cassandra-yaml", "jvm-server-options", "jvm11-server-options", "jvm8-server-options",
                                "kelva-yaml"));
  json cass = ReadElsewhere(cm["data"]["cassandra-yaml"].get<std::string>());
  EXPECT_EQ(cass["cluster_name"], "Prod Cluster");
  // Had the writer left these three unquoted, the other reader would return true, 83 and true here
  // instead of text.
  EXPECT_EQ(cass["text_flag"], "true");
  EXPECT_EQ(cass["zip_code"], "0123");
  EXPECT_EQ(cass["answer"], "yes");
  EXPECT_EQ(cass["real_flag"], true);
  EXPECT_EQ(cass["ratio"], 0.5);
  EXPECT_EQ(cass["num_tokens"], 256);
  EXPECT_TRUE(cass["key_cache_size_in_mb"].is_null());
  // The seed provider, the listen address and the CDC directory must not reach the copy that other
  // hosts load. The seeds travel separately, in Configs::seeds.
  EXPECT_FALSE(cass.contains("seed_provider"));
  EXPECT_FALSE(cass.contains("listen_address"));
  EXPECT_FALSE(cass.contains("cdc_raw_directory"));
  // The description's -Xmx8G comes back as the named option max_heap_size, while the collector
  // flag has stayed in the list of additional options.
  EXPECT_EQ(ReadElsewhere(cm["data"]["jvm-server-options"].get<std::string>()),
            json({{"max_heap_size", "8G"},
                  {"additional-jvm-opts", {"-Dcassandra.jmx.local.port=7199", "-XX:+UseG1GC"}}}));
  // The API server gives an object a new resource version when it changes, so an equal version
  // later proves that nothing was written in between.
  const std::string version = cm["metadata"]["resourceVersion"];

  // Drops the first run's output, so the next match can only come from the second run.
  capture.Clear();
  auto dirs2 = FindConfigDirectories("", "", home2);
  ASSERT_TRUE(dirs2) << dirs2.error().message;
  // A new store on the same client remembers nothing, so whatever it knows of the first host came
  // from the cluster.
  auto second = ConfigStore(client_).ParseConfigs(*dirs2);
  ASSERT_TRUE(second) << second.error().message;
  EXPECT_THAT(capture.Out(), HasSubstr("Loaded all the Cassandra configuration files"));
  // The stored view keeps the first host's name although this run read the second host's files,
  // which show up only in the local view.
  EXPECT_EQ(second->yamls.at("cassandra-yaml")["cluster_name"], "Prod Cluster");
  EXPECT_EQ(second->yamls.at("cassandra-yaml")["text_flag"], "true");
  EXPECT_EQ(second->localYamls.at("cassandra-yaml")["cluster_name"], "Other Cluster");
  json after = json::parse(Kubectl({"get", "configmap", "cass-config", "-n", "import", "-o", "json"}));
  EXPECT_EQ(after["metadata"]["resourceVersion"], version) << "a later run never rewrites the stored copy";

  // Without host directories only the stored view is filled. It holds the five entries listed
  // above.
  auto commit = ConfigStore(client_).ParseConfigs(std::nullopt);
  ASSERT_TRUE(commit) << commit.error().message;
  EXPECT_TRUE(commit->localYamls.empty());
  EXPECT_EQ(commit->yamls.size(), 5u);
}

// A first init that stored the copy without cassandra.yaml (the file was
// empty, and the run then failed) is completed by the rerun after the fix;
// what an administrator changed or removed since stays as it is.
TEST_F(KubeStore, ARerunCompletesWhatAFailedRunLeftMissing) {
  AddImageConfig("k8ssandra-cass-operator-manager-config");
  const std::string home = Host("host1", "Prod Cluster");
  const std::string yaml = home + "/resources/cassandra/conf/cassandra.yaml";
  std::string original;
  {
    // The inner block closes this stream before the file is truncated below.
    std::ifstream in(yaml);
    std::stringstream ss;
    ss << in.rdbuf();
    original = ss.str();
  }
  // Opening with trunc is enough to empty the file. It still exists, so the run meets an empty
  // document, not a missing one.
  std::ofstream(yaml, std::ios::trunc).flush();
  auto dirs = FindConfigDirectories("", "", home);
  ASSERT_TRUE(dirs) << dirs.error().message;
  console::ScopedCapture capture;
  // The map is still empty, so this run takes the storing path and complete_missing has no effect
  // yet.
  auto first = ConfigStore(client_).ParseConfigs(*dirs, true);
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_TRUE(first->seeds.empty());
  auto stored = [&] { return json::parse(Kubectl({"get", "configmap", "cass-config", "-n", "import", "-o", "json"})); };
  json cm = stored();
  EXPECT_FALSE(cm["data"].contains("cassandra-yaml"));
  // cassandra-yaml is missing from the annotation as well as from the data. That is what marks it
  // as never stored and lets the rerun add it.
  EXPECT_EQ(cm["metadata"]["annotations"][kStoredKeysAnnotation],
            "jvm-server-options,jvm11-server-options,jvm8-server-options,kelva-yaml");

  // The administrator edits one entry and drops another.
  cm["data"]["kelva-yaml"] = "edited: true\n";
  // Only the data entry goes; the annotation still lists the key, and this tells a removal on
  // purpose from an entry that was never stored.
  cm["data"].erase("jvm8-server-options");
  ASSERT_TRUE(server_->Put(cm));
  std::ofstream(yaml, std::ios::trunc) << original;

  // import add never writes the copy.
  const std::string before = stored()["metadata"]["resourceVersion"];
  // The host now has a full cassandra.yaml that the copy lacks, so only the false flag keeps this
  // run from writing it.
  ASSERT_TRUE(ConfigStore(client_).ParseConfigs(*dirs, false));
  EXPECT_EQ(stored()["metadata"]["resourceVersion"], before);

  capture.Clear();
  auto again = ConfigStore(client_).ParseConfigs(*dirs, true);
  ASSERT_TRUE(again) << again.error().message;
  // Only one name may follow: kelva-yaml is present, though edited, and jvm8-server-options is
  // still listed as stored.
  EXPECT_THAT(capture.Out(), HasSubstr("Stored the missing Cassandra configuration entries to Kubernetes: cassandra-yaml"));
  EXPECT_THAT(again->seeds, ElementsAre("10.0.0.1"));
  EXPECT_EQ(again->yamls.at("cassandra-yaml")["cluster_name"], "Prod Cluster");
  json after = stored();
  EXPECT_EQ(ReadElsewhere(after["data"]["cassandra-yaml"].get<std::string>())["cluster_name"], "Prod Cluster");
  EXPECT_EQ(after["data"]["kelva-yaml"], "edited: true\n");
  EXPECT_FALSE(after["data"].contains("jvm8-server-options"));
  // The new key joins the four from before. jvm8-server-options stays listed although its entry is
  // gone, so later runs keep respecting the removal.
  EXPECT_EQ(after["metadata"]["annotations"][kStoredKeysAnnotation],
            "cassandra-yaml,jvm-server-options,jvm11-server-options,jvm8-server-options,kelva-yaml");

  // Complete now: a further run changes nothing.
  capture.Clear();
  // Every local document is now either in the map or listed as stored, so nothing is missing and
  // no update is sent.
  ASSERT_TRUE(ConfigStore(client_).ParseConfigs(*dirs, true));
  EXPECT_THAT(capture.Out(), Not(HasSubstr("missing")));
  EXPECT_EQ(stored()["metadata"]["resourceVersion"], after["metadata"]["resourceVersion"]);
}

TEST_F(KubeStore, StoredValueThatIsNotYamlIsAnError) {
  // Needed although the test is about another map: the image configuration is loaded before
  // entries are decoded, and without it the run would end on that error.
  AddImageConfig("cass-operator-manager-config");
  // The entry is an unclosed YAML list. As the map is not empty, the run decodes it and does not
  // replace it with host files.
  ASSERT_TRUE(server_->Create({{"apiVersion", "v1"},
                               {"kind", "ConfigMap"},
                               {"metadata", {{"name", "cass-config"}, {"namespace", "import"}}},
                               {"data", {{"cassandra-yaml", "a: [1"}}}}));
  auto r = ConfigStore(client_).ParseConfigs(std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message, HasSubstr("cassandra-yaml"));
  EXPECT_THAT(r.error().message, HasSubstr("yaml: "));
}

TEST_F(KubeStore, ImageConfig) {
  // In the listing case "b-" is created before "a-" and yet "a-" is expected, so the order of the
  // listing decides and not the order of creation. The failing rows cover text that is not YAML, a
  // foreign kind, and fields of the wrong type.
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> config_maps;  // in "lumidor"
    std::string error;  // empty: loaded
    std::string system_logger;
  } cases[] = {
      {"none", {{"unrelated", kImageConfig}}, "unable to find ImageConfig", ""},
      {"one", {{"k8ssandra-cass-operator-manager-config", kImageConfig}}, "", "k8ssandra/system-logger:v1.19.0"},
      {"first_in_listing_wins",
       {{"b-cass-operator-manager-config", kImageConfig},
        {"a-cass-operator-manager-config",
         "apiVersion: config.k8ssandra.io/v1beta1\nkind: ImageConfig\nimages:\n  system-logger: first\n"}},
       "", "first"},
      {"not_yaml", {{"cass-operator-manager-config", "images: [x"}}, "could not decode file into runtime.Object: yaml: ", ""},
      {"wrong_kind", {{"cass-operator-manager-config", "apiVersion: v1\nkind: ConfigMap\n"}},
       "could not decode file into runtime.Object: no kind \"ConfigMap\" is registered for version \"v1\"", ""},
      {"kind_not_text", {{"cass-operator-manager-config", "apiVersion: config.k8ssandra.io/v1beta1\nkind: [ImageConfig]\n"}},
       "could not decode file into runtime.Object: the image configuration: \"kind\" is an array, not a string", ""},
      {"images_not_a_mapping",
       {{"cass-operator-manager-config", "apiVersion: config.k8ssandra.io/v1beta1\nkind: ImageConfig\nimages: [a]\n"}},
       "could not decode file into runtime.Object: the image configuration: \"images\" is an array, not an object", ""},
  };
  for (const auto& c : cases) {
    // The cases share one server, so the maps of the previous case are removed first; otherwise an
    // older match could be found instead.
    json existing = server_->List("v1", "ConfigMap", "lumidor").value();
    for (const auto& item : existing["items"]) {
      ASSERT_TRUE(server_->Delete("v1", "ConfigMap", "lumidor", item["metadata"]["name"]));
    }
    for (const auto& [name, text] : c.config_maps) AddImageConfig(name, text);
    ConfigStore store(client_);
    auto r = store.InitImageConfig();
    if (!c.error.empty()) {
      ASSERT_FALSE(r) << c.name;
      EXPECT_THAT(r.error().message, HasSubstr(c.error)) << c.name;
      continue;
    }
    ASSERT_TRUE(r) << c.name << ": " << r.error().message;
    // Points into the store, so it may be used only while the store lives.
    const json* config = store.ImageConfig();
    ASSERT_TRUE(config) << c.name;
    EXPECT_EQ((*config)["images"]["system-logger"], c.system_logger) << c.name;

    // Loaded once per run: a second call asks the cluster nothing.
    server_->ClearRequests();
    ASSERT_TRUE(store.InitImageConfig()) << c.name;
    EXPECT_TRUE(server_->Requests().empty()) << c.name;
  }
}

TEST_F(KubeStore, SuperuserSecret) {
  ConfigStore store(client_);
  auto* p = &store;
  auto missing = p->Superuser();
  ASSERT_FALSE(missing);
  // The "not found" kind has to survive the way up through Superuser, so that a caller can tell a
  // missing Secret from other failures.
  EXPECT_TRUE(IsNotFound(missing.error()));

  // Starts from a Secret with an old user name, no password and two foreign entries, so the store
  // has to change, add and remove in one call.
  ASSERT_TRUE(server_->Create({{"apiVersion", "v1"},
                               {"kind", "Secret"},
                               {"metadata", {{"name", "cass-config-superuser"}, {"namespace", "import"}}},
                               {"data", {{"username", "b2xk"}, {"extra", "eA=="}, {"other", "eQ=="}}}}));
  // Non-ASCII letters, dollar signs, a space and a colon must come back byte for byte.
  ASSERT_TRUE(p->StoreSecret("admin", "pä$$ word:1"));
  json secret = json::parse(Kubectl({"get", "secret", "cass-config-superuser", "-n", "import", "-o", "json"}));
  std::vector<std::string> keys;
  for (const auto& [k, _] : secret["data"].items()) keys.push_back(k);
  // The foreign entries are gone: storing replaces the data instead of merging into it.
  EXPECT_THAT(keys, ElementsAre("password", "username"));
  auto creds = p->Superuser();
  ASSERT_TRUE(creds) << creds.error().message;
  EXPECT_EQ(creds->first, "admin");
  EXPECT_EQ(creds->second, "pä$$ word:1");

  // Fresh namespace: created with both entries.
  ASSERT_TRUE(server_->Delete("v1", "Secret", "import", "cass-config-superuser"));
  // An empty password is a valid value and must read back as empty text, not as an error.
  ASSERT_TRUE(p->StoreSecret("u", ""));
  auto again = p->Superuser();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->first, "u");
  EXPECT_EQ(again->second, "");
}

// Entries the API server holds as text, answered as another type: refused,
// naming them, where they were read as empty before (an image configuration
// "without a kind", a superuser without a password).
TEST_F(KubeStore, WronglyTypedEntriesAreRefused) {
  // The replies are written out by hand as raw bodies, to give the store entries of types that the
  // server would not hold.
  struct Case {
    const char* name;
    const char* path;
    const char* body;
    const char* error;
  } cases[] = {
      {"image configuration", "/api/v1/namespaces/lumidor/configmaps",
       R"({"kind":"ConfigMapList","items":[{"metadata":{"name":"cass-operator-manager-config"},)"
       R"("data":{"image_config.yaml":5}}]})",
       "ConfigMap lumidor/cass-operator-manager-config data: \"image_config.yaml\" is a number, not a string"},
      {"superuser password", "/api/v1/namespaces/import/secrets/cass-config-superuser",
       R"({"kind":"Secret","metadata":{"name":"cass-config-superuser"},"data":{"username":"dQ==","password":true}})",
       "Secret cass-config-superuser data: \"password\" is a boolean, not a string"},
      {"superuser data", "/api/v1/namespaces/import/secrets/cass-config-superuser",
       R"({"kind":"Secret","metadata":{"name":"cass-config-superuser"},"data":"dQ=="})",
       "Secret cass-config-superuser: \"data\" is a string, not an object"},
  };
  for (const auto& c : cases) {
    // Answered with code 200, so the request itself succeeds and only the store's own type checks
    // can refuse the content.
    server_->AddFault({.method = "GET", .path_regex = c.path, .code = 200, .raw_body = c.body,
                       .content_type = "application/json"});
    ConfigStore store(client_);
    // For the Secret cases this call fails too, as no image configuration exists here. Its result
    // is overwritten below, so only the error from Superuser is compared.
    Result<void> r = store.InitImageConfig();
    if (std::string(c.path).find("secrets") != std::string::npos) {
      auto superuser = store.Superuser();
      // Carries over just the error, since the two results hold different value types and r has
      // none.
      r = superuser ? Result<void>() : Result<void>(std::unexpected(superuser.error()));
    }
    // The two Secret cases share a path, so a fault left in place could answer for the next case.
    server_->ClearFaults();
    ASSERT_FALSE(r) << c.name;
    // The whole message is compared, because it has to name the object, the entry and both types.
    EXPECT_EQ(r.error().message, c.error) << c.name;
  }
}

}  // namespace
}  // namespace lumadm::migrate::config
