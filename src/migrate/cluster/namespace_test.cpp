/*
 * Runs CreateNamespaceIfNotExists against a simulated API server in three states: namespace
 * absent, present without the label, and already marked. The last state reuses the namespace of
 * the second, so the order matters.
 */
#include "migrate/cluster/namespace.h"

#include <gtest/gtest.h>

#include "tests/support/kubesim.h"

namespace lumadm::migrate {
namespace {

using nlohmann::json;

TEST(CreateNamespaceIfNotExists, CreatesOrMarksKeepingWhatIsThere) {
  ::lumadm::testing::KubeSim sim;
  ASSERT_TRUE(sim.Start({.client_namespace = "fresh"}));
  auto& server = sim.server();
  kube::Client& client = sim.client();

  // Reads through the server and not the client under test, and returns null JSON on failure so
  // the checks that follow fail without reading an empty result.
  auto get = [&](const std::string& name) {
    auto got = server.Get("v1", "Namespace", "", name);
    EXPECT_TRUE(got) << got.error().message;
    return got ? *got : json();
  };

  // A new namespace is created marked.
  ASSERT_TRUE(CreateNamespaceIfNotExists(client, "fresh"));
  json fresh = get("fresh");
  EXPECT_EQ(fresh["metadata"]["labels"]["lumidor.vantrel.com/is-project"], "true");
  // Comparing the whole map also shows that no other annotation was added.
  EXPECT_EQ(fresh["metadata"]["annotations"], (json{{"lumidor.vantrel.com/project-name", "fresh (import)"}}));

  // An existing one keeps its other labels and annotations; an old project
  // name is replaced.
  ASSERT_TRUE(server.Create(json::parse(R"({"apiVersion":"v1","kind":"Namespace","metadata":{"name":"old",
      "labels":{"team":"db"},
      "annotations":{"lumidor.vantrel.com/project-name":"Payments","note":"keep"}}})")));
  auto old = client.InNamespace("old");
  ASSERT_TRUE(CreateNamespaceIfNotExists(old, "old"));
  json marked = get("old");
  EXPECT_EQ(marked["metadata"]["labels"]["team"], "db");
  EXPECT_EQ(marked["metadata"]["labels"]["lumidor.vantrel.com/is-project"], "true");
  EXPECT_EQ(marked["metadata"]["annotations"],
            (json{{"note", "keep"}, {"lumidor.vantrel.com/project-name", "old (import)"}}));

  // Marked already: nothing is written.
  std::string version = marked["metadata"]["resourceVersion"];
  // A write that alters an object gives it a new resourceVersion, so an equal value shows that the
  // second call changed nothing.
  ASSERT_TRUE(CreateNamespaceIfNotExists(old, "old"));
  EXPECT_EQ(get("old")["metadata"]["resourceVersion"], version);
}

}  // namespace
}  // namespace lumadm::migrate
