#include "migrate/pods/taints.h"

#include <gtest/gtest.h>

namespace lumadm::migrate::pods {
namespace {

using nlohmann::json;

json Node(json taints) { return {{"metadata", {{"name", "kn-1"}}}, {"spec", {{"taints", std::move(taints)}}}}; }
json Taint(const char* key, const char* value, const char* effect) {
  json t = {{"key", key}, {"effect", effect}};
  if (*value) t["value"] = value;
  return t;
}

TEST(UntoleratedTaint, AsTheSchedulerAndTheKubeletJudgeTheImportedPods) {
  const struct {
    const char* name;
    json taints;
    json tolerations;
    std::string want;
  } cases[] = {
      {"no taints", json::array(), ImportedPodTolerations(), ""},
      {"a host down: tolerated for good", json::array({Taint("node.kubernetes.io/unreachable", "", "NoExecute")}),
       ImportedPodTolerations(), ""},
      {"a cordoned node", json::array({Taint("node.kubernetes.io/unschedulable", "", "NoSchedule")}),
       ImportedPodTolerations(), "node.kubernetes.io/unschedulable:NoSchedule"},
      {"a node not ready: the scheduler's half is not tolerated",
       json::array({Taint("node.kubernetes.io/not-ready", "", "NoExecute"),
                    Taint("node.kubernetes.io/not-ready", "", "NoSchedule")}),
       ImportedPodTolerations(), "node.kubernetes.io/not-ready:NoSchedule"},
      {"a site's own NoExecute taint", json::array({Taint("dedicated", "db", "NoExecute")}), ImportedPodTolerations(),
       "dedicated=db:NoExecute"},
      {"only a preference", json::array({Taint("dedicated", "db", "PreferNoSchedule")}), ImportedPodTolerations(), ""},
      {"Equal needs the value", json::array({Taint("dedicated", "db", "NoSchedule")}),
       json::array({{{"key", "dedicated"}, {"operator", "Equal"}, {"value", "web"}}}), "dedicated=db:NoSchedule"},
      {"Equal with the value, any effect", json::array({Taint("dedicated", "db", "NoSchedule")}),
       json::array({{{"key", "dedicated"}, {"value", "db"}}}), ""},
      {"Exists without a key tolerates everything", json::array({Taint("dedicated", "db", "NoExecute")}),
       json::array({{{"operator", "Exists"}}}), ""},
      {"another effect", json::array({Taint("dedicated", "db", "NoSchedule")}),
       json::array({{{"key", "dedicated"}, {"operator", "Exists"}, {"effect", "NoExecute"}}}), "dedicated=db:NoSchedule"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(UntoleratedTaint(Node(c.taints), c.tolerations), c.want);
  }
}

}  // namespace
}  // namespace lumadm::migrate::pods
