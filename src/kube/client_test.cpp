/*
 * Runs the client against a scripted HTTP server inside the test process and checks both what it
 * returns and what it sent. FakeApi answers discovery requests by itself and takes object answers
 * from a map that a test fills before its calls. A test opens a client, makes calls, then reads
 * the recorded requests, often just the non-GET ones. Clients opened from one FakeApi share its
 * cache directory, so a later one starts with the discovery results an earlier one stored. The
 * tests of FieldsMissing, CreateMergePatch, StatusError and SafeHost call those functions
 * directly, without a server.
 */
#include "kube/client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "kube/discovery.h"
#include "kube/merge_patch.h"
#include "kube/status.h"
#include "kube/testing.h"
#include "tests/support/temp_dir.h"

namespace lumadm::kube {
namespace {
using nlohmann::json;
using testing::FakeServer;
using ::lumadm::testing::TempDir;

// A small API: discovery for v1 and one custom group, and scripted answers.
class FakeApi {
 public:
  // The handler captures this and reads the members on each request, so a test can change answers,
  // discovery or crd_installed between two calls. For the same reason the object must stay where
  // it was built.
  FakeApi() {
    server.Handle([this](const httplib::Request& req, httplib::Response& res) {
      // The key has no query string, so one scripted answer serves a path whatever selector,
      // dryRun or fieldValidation is sent with it.
      std::string key = req.method + " " + req.path;
      // Looked up before the built-in answers, so that a test can replace a discovery list that
      // would otherwise be well formed.
      if (auto d = discovery.find(req.path); d != discovery.end()) return res.set_content(d->second, "application/json");
      if (req.path == "/api") return res.set_content(R"({"versions":["v1"]})", "application/json");
      if (req.path == "/apis")
        return res.set_content(R"({"groups":[{"name":"vantrel.com","versions":[{"groupVersion":"vantrel.com/v1alpha1","version":"v1alpha1"}]}]})",
                               "application/json");
      // The two Node entries share a kind: "nodes/status" names a subresource, and the client must
      // still address a Node under "nodes", as NamespaceBinding checks.
      if (req.path == "/api/v1") {
        return res.set_content(json{{"kind", "APIResourceList"}, {"groupVersion", "v1"},
                                    {"resources", {{{"name", "configmaps"}, {"kind", "ConfigMap"}, {"namespaced", true}},
                                                   {{"name", "nodes"}, {"kind", "Node"}, {"namespaced", false}},
                                                   {{"name", "nodes/status"}, {"kind", "Node"}, {"namespaced", false}}}}}
                                   .dump(),
                               "application/json");
      }
      if (req.path == "/apis/vantrel.com/v1alpha1") {
        json resources = json::array();
        // Without the CRD the group version is still served, but with an empty resource list
        // rather than a 404.
        if (crd_installed)
          resources.push_back({{"name", "clusterconfigs"}, {"kind", "ClusterConfig"}, {"namespaced", true}});
        return res.set_content(json{{"groupVersion", "vantrel.com/v1alpha1"}, {"resources", resources}}.dump(),
                               "application/json");
      }
      // An unscripted request gets a 404 Status with this fixed text, whatever object was asked
      // for. Tests rely on it for "absent": CreateOrPatch takes its create path because the GET of
      // "new" ends here.
      auto it = answers.find(key);
      if (it == answers.end()) {
        res.status = 404;
        return res.set_content(json{{"kind", "Status"}, {"apiVersion", "v1"}, {"status", "Failure"},
                                    {"message", "configmaps \"x\" not found"}, {"reason", "NotFound"}, {"code", 404}}
                                   .dump(),
                               "application/json");
      }
      res.status = it->second.first;
      res.set_content(it->second.second, "application/json");
    });
  }
  // Each call makes a new client with its own kind registry but the same server and cache
  // directory, much like a second run of the tool. Dereferencing the Result assumes that Open
  // succeeded.
  Client Open(const std::string& ns = "team") {
    Settings s;
    s.server = server.Url();
    s.cache_dir = cache.path();
    return *Client::Open(s, ns);
  }
  // Copies of the recorded requests other than GET, in the order recorded, so back() is the latest
  // write and an empty result means that nothing was changed on the server.
  std::vector<testing::Seen> Writes() {
    std::vector<testing::Seen> out;
    for (auto& r : server.Requests())
      if (r.method != "GET") out.push_back(r);
    return out;
  }

  FakeServer server;
  TempDir cache;
  bool crd_installed = true;
  // "METHOD path" -> status and body. The body goes out as application/json even when it is not
  // JSON, which the error tests use.
  std::map<std::string, std::pair<int, std::string>> answers;
  std::map<std::string, std::string> discovery;  // path -> body, in place of the usual answer
};

TEST(Client, NamespaceBinding) {
  FakeApi api;
  api.answers["POST /api/v1/namespaces/team/configmaps"] = {201, R"({"metadata":{"name":"a"}})"};
  api.answers["GET /api/v1/nodes/n1"] = {200, R"({"metadata":{"name":"n1"}})"};
  api.answers["GET /api/v1/namespaces/team/configmaps"] = {200, R"({"items":[{"metadata":{"name":"a"}}]})"};
  Client c = api.Open();

  json cm = NewObject(kinds::ConfigMap, "a");
  ASSERT_TRUE(c.Create(cm));  // empty namespace: the bound one
  EXPECT_EQ(json::parse(api.Writes().back().body)["metadata"]["namespace"], "team");

  // Create takes the object by const reference, so cm still has no namespace of its own after the
  // first call and the mismatch comes from this line alone.
  cm["metadata"]["namespace"] = "other";
  auto refused = c.Create(cm);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "namespace \"other\" of the object does not match the namespace \"team\" of the client");
  EXPECT_EQ(api.Writes().size(), 1u);  // nothing sent

  auto node = c.Get(kinds::Node, "n1");  // cluster-scoped: no namespace in the path
  ASSERT_TRUE(node) << node.error().message;
  // The scripted body has no kind; the client fills it in from the kind asked for. The list items
  // below are completed in the same way.
  EXPECT_EQ((*node)["kind"], "Node");

  auto list = c.List(kinds::ConfigMap, "app in (a,b),!x");
  ASSERT_TRUE(list) << list.error().message;
  EXPECT_EQ((*list)["items"][0]["kind"], "ConfigMap");
  // The query is compared in decoded form, since a space cannot stand raw in a request target.
  EXPECT_EQ(api.server.Requests().back().query, "labelSelector=app in (a,b),!x");

  auto empty_name = c.Get(kinds::ConfigMap, "");
  ASSERT_FALSE(empty_name);
  EXPECT_EQ(empty_name.error().message, "resource name may not be empty");
  // Taken after discovery of v1 is done, so an unchanged count shows that the name was refused
  // before any request. Joined to the path, "../../nodes/n1" would climb out of the configmaps of
  // "team".
  size_t sent = api.server.Requests().size();
  auto slash = c.Get(kinds::ConfigMap, "../../nodes/n1");
  ASSERT_FALSE(slash);
  EXPECT_EQ(slash.error().message, "invalid resource name \"../../nodes/n1\": [may not contain '/']");
  EXPECT_EQ(api.server.Requests().size(), sent);
}

TEST(Client, ErrorsCarryCodeReasonAndMessage) {
  FakeApi api;
  // Neither 409 body is a Status object, so the client has to derive the reason itself: a POST
  // gives AlreadyExists and a PUT gives Conflict.
  api.answers["POST /api/v1/namespaces/team/configmaps"] = {409, "conflict!"};
  api.answers["PUT /api/v1/namespaces/team/configmaps/a"] = {409, ""};
  // Status 200 and a JSON content type do not make this a success: the body must also parse as a
  // JSON object.
  api.answers["GET /api/v1/namespaces/team/configmaps/html"] = {200, "<html>proxy login</html>"};
  api.answers["GET /api/v1/namespaces/team/configmaps/boom"] = {500, "oops"};
  Client c = api.Open();

  auto missing = c.Get(kinds::ConfigMap, "x");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(IsNotFound(missing.error()));
  EXPECT_EQ(missing.error().message, "configmaps \"x\" not found");
  EXPECT_EQ(missing.error().code, 404);

  // Without a Status body, the reason of a 409 depends on the verb.
  auto exists = c.Create(NewObject(kinds::ConfigMap, "a"));
  ASSERT_FALSE(exists);
  EXPECT_TRUE(IsAlreadyExists(exists.error()));
  auto conflict = c.Update(NewObject(kinds::ConfigMap, "a"));
  ASSERT_FALSE(conflict);
  EXPECT_TRUE(IsConflict(conflict.error()));
  EXPECT_EQ(conflict.error().message, "the server reported a conflict");

  auto html = c.Get(kinds::ConfigMap, "html");
  ASSERT_FALSE(html);
  EXPECT_EQ(html.error().message,
            "the server answered GET /api/v1/namespaces/team/configmaps/html with a body that is not a JSON object "
            "(content type application/json)");
  auto boom = c.Get(kinds::ConfigMap, "boom");
  ASSERT_FALSE(boom);
  EXPECT_EQ(boom.error().reason, "InternalError");
  EXPECT_EQ(boom.error().message, "an error on the server (\"oops\") has prevented the request from succeeding");

  Settings dead;
  dead.server = "http://127.0.0.1:1";
  // Get needs the plural name of the kind first, so the connection already fails in discovery and
  // the error names /api/v1 with the discovery timeout, not the path of the ConfigMap.
  auto refused = Client::Open(dead, "team")->Get(kinds::ConfigMap, "x");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().message.starts_with("Get \"http://127.0.0.1:1/api/v1?timeout=32s\": ")) << refused.error().message;
}

// A server error page in another encoding is shown with its bad bytes
// replaced, cut at 256 bytes without splitting a character.
TEST(StatusErrorText, ServerErrorBodiesBecomeValidText) {
  // A lone 0xfc byte is "ü" in Latin-1 but invalid in UTF-8, so it becomes one U+FFFD and the text
  // around it stays.
  auto e = StatusError({.status = 500, .headers = {}, .body = "Fehler: M\xfc" "nchen"}, "GET");
  EXPECT_EQ(e.message, "an error on the server (\"Fehler: M\ufffdnchen\") has prevented the request from succeeding");
  // 255 letters plus the two bytes of "é" make 257, so the cut at 256 falls inside the character.
  // Its first byte alone is invalid and becomes U+FFFD; "tage" is dropped.
  auto cut = StatusError({.status = 502, .headers = {}, .body = std::string(255, 'a') + "\u00e9tage"}, "GET");
  EXPECT_EQ(cut.message, "an error on the server (\"" + std::string(255, 'a') +
                             "\ufffd\") has prevented the request from succeeding");
}

// Valid JSON of the wrong shape: a clear error naming the field, never an
// abort, and nothing unusable kept in the discovery cache for later runs.
TEST(Client, WronglyTypedAnswersFailClearly) {
  struct Case {
    const char* name;
    std::string discovery;            // the answer for /api/v1, if replaced
    // A status of 0 means nothing is scripted, so the GET would end in the usual 404.
    std::pair<int, std::string> get;  // the answer for the ConfigMap
    // Matched as a substring, so a case may give just the end of the message.
    std::string error;
  } cases[] = {
      {"discovery resources are numbers", R"({"resources":[1,2]})", {},
       "the server's API list for v1 cannot be used: resources[0] is a number, not an object"},
      {"discovery name is a number", R"({"resources":[{"name":5,"kind":"ConfigMap","namespaced":true}]})", {},
       "the server's API list for v1 cannot be used: resources[0].name is a number, not a string"},
      {"discovery resources not a list", R"({"resources":"configmaps"})", {},
       "the server's API list for v1 cannot be used: \"resources\" is a string, not an array"},
      {"discovery scope not a boolean", R"({"resources":[{"name":"configmaps","kind":"ConfigMap","namespaced":"yes"}]})",
       {}, "resources[0].namespaced is a string, not a boolean"},
      {"status message is a number", "",
       {403, R"({"kind":"Status","status":"Failure","message":5,"reason":"Forbidden"})"},
       "the server answered with status code 403 and a Status that cannot be read: \"message\" is a number, not a "
       "string"},
      {"status reason is a list", "", {500, R"({"kind":"Status","status":"Failure","message":"m","reason":[1]})"},
       "\"reason\" is an array, not a string"},
      {"status code is text", "", {404, R"({"kind":"Status","status":"Failure","message":"m","code":"404"})"},
       "the server answered with status code 404 and a Status that cannot be read: \"code\" is a string, not a "
       "whole number"},
      {"metadata is a string", "", {200, R"({"kind":"ConfigMap","metadata":"x"})"},
       "the server's answer for configmaps \"x\" cannot be used: \"metadata\" is a string, not an object"},
      {"a label is a number", "", {200, R"({"kind":"ConfigMap","metadata":{"name":"x","labels":{"a":1}}})"},
       "\"metadata.labels.a\" is a number, not a string"},
      {"resourceVersion is a number", "", {200, R"({"kind":"ConfigMap","metadata":{"name":"x","resourceVersion":7}})"},
       "\"metadata.resourceVersion\" is a number, not a string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new server and cache directory for each case, so no discovery list stored by one case can
    // hide the bad answer of the next.
    FakeApi api;
    if (!c.discovery.empty()) api.discovery["/api/v1"] = c.discovery;
    if (c.get.first != 0) api.answers["GET /api/v1/namespaces/team/configmaps/x"] = c.get;
    auto got = api.Open().Get(kinds::ConfigMap, "x");
    ASSERT_FALSE(got);
    // The leading colons are needed: inside lumadm::kube a plain "testing" finds the project's own
    // namespace before the one of GoogleTest.
    EXPECT_THAT(got.error().message, ::testing::HasSubstr(c.error));
    if (c.discovery.empty()) continue;
    // Healthy again: the next run works, as nothing was cached.
    api.discovery.clear();
    // This client uses the same cache directory. Had the bad list been stored, the Get would fail
    // on it again; the plain NotFound shows that discovery was fetched anew and could be used.
    auto again = api.Open().Get(kinds::ConfigMap, "x");
    EXPECT_TRUE(!again && IsNotFound(again.error())) << (again ? "found" : again.error().message);
  }
}

// A missing "items" is an error, because reading it as empty would tell a caller that no objects
// exist. An explicit null does count as empty: Go servers encode a nil slice that way.
TEST(Client, AListWithoutItemsIsNotAnEmptyList) {
  FakeApi api;
  api.answers["GET /api/v1/namespaces/team/configmaps"] = {200, R"({"apiVersion":"v1","kind":"Secret","type":5})"};
  auto list = api.Open().List(kinds::ConfigMap);
  ASSERT_FALSE(list);
  EXPECT_EQ(list.error().message, "the server's list of configmaps has no items");
  api.answers["GET /api/v1/namespaces/team/configmaps"] = {200, R"({"kind":"ConfigMapList","items":null})"};
  // If List failed, value_or would give a null object whose "items" is null, not [], so the
  // comparison would still fail.
  EXPECT_EQ(api.Open().List(kinds::ConfigMap).value_or(nlohmann::json())["items"], nlohmann::json::array());
  api.answers["GET /api/v1/namespaces/team/configmaps"] = {200, R"({"items":[{"metadata":{"name":["a"]}}]})"};
  list = api.Open().List(kinds::ConfigMap);
  ASSERT_FALSE(list);
  EXPECT_EQ(list.error().message,
            "the server's answer for the list of configmaps cannot be used: \"metadata.name\" is an array, not a string");
}

TEST(Client, KindRegistryAndDiscoveryCache) {
  FakeApi api;
  api.answers["GET /apis/vantrel.com/v1alpha1/namespaces/team/clusterconfigs/r"] = {200, R"({"metadata":{"name":"r"}})"};
  const Kind record{"vantrel.com/v1alpha1", "ClusterConfig"};
  {
    Client c = api.Open();
    // The server does serve this kind; the refusal comes from the client's registry, which is
    // checked before discovery can help.
    auto unknown = c.Get(record, "r");
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().message, "no kind \"ClusterConfig\" is registered for version \"vantrel.com/v1alpha1\"");
    ASSERT_TRUE(c.AddKind(record));
    EXPECT_TRUE(c.HasKind({"vantrel.com/v1alpha1", "ClusterConfigList"}));
    ASSERT_TRUE(c.Get(record, "r"));
    // Also makes the client discover v1, which the check for v1/serverresources.json below depends
    // on.
    ASSERT_TRUE(c.Get(kinds::ConfigMap, "x").error().code == 404);
  }
  // The cache directory is named after host and port, with the colon turned into an underscore
  // (see SafeHost).
  std::string dir = api.cache.path() + "/discovery/127.0.0.1_" + std::to_string(api.server.port());
  EXPECT_TRUE(std::filesystem::exists(dir + "/v1/serverresources.json"));
  EXPECT_TRUE(std::filesystem::exists(dir + "/vantrel.com/v1alpha1/serverresources.json"));
  EXPECT_TRUE(std::filesystem::exists(dir + "/servergroups.json"));
  // The exact mode is compared: a common umask of 022 would reduce 0660 to 0640 if the mode were
  // merely requested when the file is created.
  EXPECT_EQ(std::filesystem::status(dir + "/v1/serverresources.json").permissions(), std::filesystem::perms(0660));

  // A second process reads the cache; a kind missing from it is looked up
  // again once, and a kind the server lacks is reported.
  size_t before = api.server.Requests().size();
  Client c = api.Open();
  ASSERT_TRUE(c.AddKind(record));
  ASSERT_TRUE(c.Get(record, "r"));
  // The one new request is the GET of the object itself; the groups and the resource list came
  // from the cache.
  EXPECT_EQ(api.server.Requests().size(), before + 1);
  api.crd_installed = false;
  // Removes the stored list of this group, which still names ClusterConfig, so that client d has
  // to ask the server again and gets the empty list.
  std::filesystem::remove_all(dir + "/vantrel.com");
  Client d = api.Open();
  ASSERT_TRUE(d.AddKind(record));
  ASSERT_TRUE(d.AddKind({"vantrel.com/v1alpha1", "Other"}));
  auto none = d.Get({"vantrel.com/v1alpha1", "Other"}, "r");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message, "no matches for kind \"Other\" in version \"vantrel.com/v1alpha1\"");
}

TEST(Client, CreateOrPatchSendsOnlyTheDifference) {
  FakeApi api;
  api.answers["GET /api/v1/namespaces/team/configmaps/cm"] = {
      200, R"({"apiVersion":"v1","kind":"ConfigMap","metadata":{"name":"cm","namespace":"team","resourceVersion":"7"},"data":{"a":"1","b":"2"}})"};
  api.answers["PATCH /api/v1/namespaces/team/configmaps/cm"] = {200, R"({"metadata":{"name":"cm"}})"};
  api.answers["POST /api/v1/namespaces/team/configmaps"] = {201, R"({"metadata":{"name":"new"}})"};
  Client c = api.Open();

  auto same = c.CreateOrPatch(kinds::ConfigMap, "cm", [](json& o) -> Result<void> {
    // Assigns the value already stored, so the difference is {} and the GET remains the sole
    // request.
    o["data"]["a"] = "1";
    return {};
  });
  ASSERT_TRUE(same);
  EXPECT_EQ(same->operation, Operation::kUnchanged);
  EXPECT_TRUE(api.Writes().empty());

  auto patched = c.CreateOrPatch(kinds::ConfigMap, "cm", [](json& o) -> Result<void> {
    o["data"]["a"] = "9";
    o["data"].erase("b");
    return {};
  });
  ASSERT_TRUE(patched);
  EXPECT_EQ(patched->operation, Operation::kPatched);
  auto w = api.Writes().back();
  EXPECT_EQ(w.Header("content-type"), "application/merge-patch+json");
  // "a" changed from "1" to "9" and the erased "b" becomes null, which deletes a member in a merge
  // patch. Unchanged members such as metadata.resourceVersion are not sent.
  EXPECT_EQ(json::parse(w.body), json::parse(R"({"data":{"a":"9","b":null}})"));

  auto created = c.CreateOrPatch(kinds::ConfigMap, "new", [](json& o) -> Result<void> {
    o["data"] = {{"k", "v"}};
    return {};
  });
  ASSERT_TRUE(created);
  EXPECT_EQ(created->operation, Operation::kCreated);
  // The callback set only data; apiVersion, kind, name and namespace were in the fresh object that
  // the client prepared.
  EXPECT_EQ(json::parse(api.Writes().back().body),
            json::parse(R"({"apiVersion":"v1","kind":"ConfigMap","metadata":{"name":"new","namespace":"team"},"data":{"k":"v"}})"));

  // An error from the callback ends the call and reaches the caller unchanged.
  auto failing = c.CreateOrPatch(kinds::ConfigMap, "cm", [](json&) -> Result<void> { return Fail("no thanks"); });
  ASSERT_FALSE(failing);
  EXPECT_EQ(failing.error().message, "no thanks");
  auto renaming = c.CreateOrPatch(kinds::ConfigMap, "cm", [](json& o) -> Result<void> {
    o["metadata"]["name"] = "else";
    return {};
  });
  ASSERT_FALSE(renaming);
  // The two are the patch and the create above, so neither the failing nor the renaming callback
  // led to a write.
  EXPECT_EQ(api.Writes().size(), 2u);
}

// The comparison goes one way: members that only the stored object has, such as "zone" in the
// first case, are not reported. A pruned object is named once, as "spec.extra", without its
// members.
TEST(FieldsMissing, EveryMemberSentMustBeStored) {
  struct Case {
    const char* name;
    json sent, stored;
    // Compared as a vector, so the order of the paths counts too.
    std::vector<std::string> missing;
  } cases[] = {
      {"all there, values normalised", {{"spec", {{"size", "1024Mi"}, {"racks", {{{"name", "r1"}}}}}}},
       {{"spec", {{"size", "1Gi"}, {"racks", {{{"name", "r1"}, {"zone", "z"}}}}}}}, {}},
      {"a member pruned", {{"spec", {{"a", 1}, {"b", {{"c", 2}}}}}}, {{"spec", {{"a", 1}, {"b", json::object()}}}},
       {"spec.b.c"}},
      {"a member of an array element", {{"nodes", {{{"ordinal", 0}}, {{"ordinal", 1}, {"rack", "r"}}}}},
       {{"nodes", {{{"ordinal", 0}}, {{"ordinal", 1}}}}}, {"nodes[1].rack"}},
      {"elements dropped", {{"nodes", {1, 2, 3}}}, {{"nodes", {1}}}, {"nodes[1]", "nodes[2]"}},
      {"a whole object pruned", {{"spec", {{"extra", {{"x", 1}}}}}}, {{"spec", json::object()}}, {"spec.extra"}},
      {"nulls are not fields", {{"metadata", {{"creationTimestamp", nullptr}}}}, {{"metadata", json::object()}}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(FieldsMissing(c.sent, c.stored), c.missing);
  }
}

TEST(Client, StrictWritesAskTheServerAndCheckWhatItStored) {
  FakeApi api;
  const json record = {{"apiVersion", "vantrel.com/v1alpha1"},
                       {"kind", "ClusterConfig"},
                       {"metadata", {{"name", "rec"}, {"namespace", "team"}}},
                       {"spec", {{"datacenter", "dc1"}, {"seeds", {"a"}}}}};
  // The server answers every POST with this object, as one that drops "seeds" from the spec and
  // still reports success.
  json pruned = record;
  pruned["spec"].erase("seeds");
  api.answers["POST /apis/vantrel.com/v1alpha1/namespaces/team/clusterconfigs"] = {201, pruned.dump()};
  Client c = api.Open();
  ASSERT_TRUE(c.AddKind({"vantrel.com/v1alpha1", "ClusterConfig"}));

  // A plain client takes the server's word.
  ASSERT_TRUE(c.Create(record));
  EXPECT_EQ(api.Writes().back().query, "");

  // The client c stays plain, as WithStrictFields returns another one; that one also knows the
  // kind added to c. The write did reach the server with status 201, and the error comes from
  // comparing the answer with what was sent.
  auto strict = c.WithStrictFields().Create(record);
  ASSERT_FALSE(strict);
  EXPECT_THAT(strict.error().message, ::testing::HasSubstr("stored ClusterConfig rec without spec.seeds"));
  EXPECT_EQ(api.Writes().back().query, "fieldValidation=Strict");
  // Sends the object without "seeds", so nothing is missing from the answer and strict mode
  // accepts it. Both settings hold together, and their parameters are joined in one query.
  EXPECT_EQ(c.WithDryRun().WithStrictFields().Create(pruned).has_value(), true);
  EXPECT_EQ(api.Writes().back().query, "dryRun=All&fieldValidation=Strict");
}

// Each case is checked twice: the patch must be the expected one, and applying it with the JSON
// library's own merge_patch must lead from the original to the modified object. Arrays are
// replaced whole, so [1,2] -> [2] sends [2].
TEST(MergePatch, Difference) {
  struct Case {
    const char* original;
    const char* modified;
    const char* patch;
  };
  const Case cases[] = {
      {R"({"a":1})", R"({"a":1})", "{}"},
      {R"({"a":1,"b":2})", R"({"a":1})", R"({"b":null})"},
      {R"({"a":{"x":1,"y":2}})", R"({"a":{"x":1,"y":3}})", R"({"a":{"y":3}})"},
      {R"({"l":[1,2]})", R"({"l":[2]})", R"({"l":[2]})"},
      {R"({"a":{"x":1}})", R"({"a":"s"})", R"({"a":"s"})"},
      {R"({})", R"({"n":null,"m":{}})", R"({"m":{}})"},
  };
  for (const auto& c : cases) {
    json patch = CreateMergePatch(json::parse(c.original), json::parse(c.modified));
    EXPECT_EQ(patch, json::parse(c.patch)) << c.original << " -> " << c.modified;
    json applied = json::parse(c.original);
    applied.merge_patch(patch);
    json want = json::parse(c.modified);
    // A merge patch cannot set a member to null, since null means delete. In the last case "n" is
    // therefore left out of the patch and must be left out of the expected result; the other cases
    // have no "n", and the erase does nothing.
    want.erase("n");
    EXPECT_EQ(applied, want);
  }
}

TEST(Discovery, SafeHostLikeKubectl) {
  EXPECT_EQ(SafeHost("https://10.0.0.1:6443"), "10.0.0.1_6443");
  // Slashes and dots are kept, so a server URL with a path gives nested cache directories, while
  // the hyphen in "c-x" is replaced.
  EXPECT_EQ(SafeHost("https://rancher.example.com/k8s/clusters/c-x"), "rancher.example.com/k8s/clusters/c_x");
  // Every bracket and colon becomes its own underscore: "[::" gives three and "]:" gives two, with
  // no runs merged.
  EXPECT_EQ(SafeHost("http://[::1]:8080"), "___1__8080");
}

}  // namespace
}  // namespace lumadm::kube
