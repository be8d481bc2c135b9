/*
 * Feeds OperatorReady a table of parsed Deployment documents and checks either the ready flag or
 * the exact error text, with no cluster involved.
 */
#include "helm/tools.h"

#include <gtest/gtest.h>

namespace lumadm::helm {
namespace {

using json = nlohmann::json;

TEST(OperatorReady, ReadsTheReadyCountAndRefusesAWrongShape) {
  // An empty `error` marks a row that must succeed; where it is set, `ready` is not compared.
  // Absent or null fields mean "not ready yet", while a wrong type is an error.
  struct Case {
    std::string name;
    json deployment;
    bool ready;
    std::string error;
  } cases[] = {
      {"just created", json::parse(R"({"metadata":{"name":"d"}})"), false, ""},
      {"no replica ready yet", json::parse(R"({"status":{"replicas":1}})"), false, ""},
      {"a null status", json::parse(R"({"status":null})"), false, ""},
      {"one ready", json::parse(R"({"status":{"readyReplicas":1}})"), true, ""},
      {"zero ready", json::parse(R"({"status":{"readyReplicas":0}})"), false, ""},
      {"count as a string", json::parse(R"({"status":{"readyReplicas":"1"}})"), false,
       "Deployment lmd-k8ssandra-operator status: \"readyReplicas\" is a string, not a whole number"},
      {"count as a fraction", json::parse(R"({"status":{"readyReplicas":0.5}})"), false,
       "Deployment lmd-k8ssandra-operator status: \"readyReplicas\" is a number, not a whole number"},
      {"status as a list", json::parse(R"({"status":[]})"), false,
       "Deployment lmd-k8ssandra-operator: \"status\" is an array, not an object"},
  };
  for (const auto& c : cases) {
    // The name in the expected messages comes from this argument, as no document above holds it.
    auto r = OperatorReady(c.deployment, "lmd-k8ssandra-operator");
    if (!c.error.empty()) {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().message, c.error) << c.name;
      continue;
    }
    // ASSERT leaves the whole test, so `*r` is not read from an error; a failed EXPECT goes on to
    // the next row.
    ASSERT_TRUE(r) << c.name << ": " << r.error().message;
    EXPECT_EQ(*r, c.ready) << c.name;
  }
}

}  // namespace
}  // namespace lumadm::helm
