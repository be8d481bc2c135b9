/*
 * Pins the text of the status table and the objects that a dry run prints. The first test fills a
 * StatusReport by hand and compares the whole output, so a change in spacing, order or wording
 * fails it. The second passes a plan of three requests to FormatPlanObjects and looks at the
 * result both as parsed JSON and as YAML text.
 */
#include "cmd/import/status/status.h"

#include <gtest/gtest.h>

#include "cmd/common/dry_run.h"

namespace lumadm::cmd {
namespace {

using migrate::action::NodeStep;
using nlohmann::json;

TEST(StatusTable, ColumnsRowsStatefulSetsNextAndInconsistencies) {
  migrate::action::StatusReport r;
  r.cluster = "Test Cluster";
  r.datacenter = "dc1";
  r.racks = {"rack1"};
  r.nodes_recorded = 2;
  r.nodes_moved = 2;
  r.stage_text = "committing (0 of 1 StatefulSets settled)";
  r.nodes = {{.address = "10.0.0.1", .rack = "rack1", .ordinal = "0", .kube_node = "n1", .pod = "tc-dc1-rack1-sts-0",
              .pod_exists = true, .step = NodeStep::kAdopted, .ready = true, .node_state = "Started"},
             {.address = "10.0.0.2", .rack = "rack1", .ordinal = "1", .kube_node = "", .pod = "tc-dc1-rack1-sts-1",
              .step = NodeStep::kMoved, .migrated = true}};
  r.statefulsets = {{.rack = "rack1", .name = "tc-dc1-rack1-sts", .exists = true, .replicas = 2, .ready_replicas = 1}};
  r.next = "wait";
  r.inconsistencies = {"node 10.0.0.2 (tc-dc1-rack1-sts-1) is marked moved in the record but has no pod"};
  // Column widths follow the longest cell: "Test Cluster" has 12 characters, so the 7 of "CLUSTER"
  // are followed by 5 blanks of padding and 3 of gap.
  EXPECT_EQ(FormatStatusTable(r),
            "CLUSTER        DATACENTER   RACKS   NODES   MOVED   STAGE\n"
            "Test Cluster   dc1          rack1   2       2/2     committing (0 of 1 StatefulSets settled)\n"
            "\n"
            "ADDRESS    RACK    ORDINAL   KUBE-NODE   POD                  STEP                         READY   STARTED\n"
            "10.0.0.1   rack1   0         n1          tc-dc1-rack1-sts-0   adopted by its StatefulSet   true    true\n"
            "10.0.0.2   rack1   1         <none>      <none>               moved                        -       -\n"
            "\n"
            "RACK    STATEFULSET        READY   SETTLED\n"
            "rack1   tc-dc1-rack1-sts   1/2     false\n"
            "\n"
            "Next: wait\n"
            "Inconsistency: node 10.0.0.2 (tc-dc1-rack1-sts-1) is marked moved in the record but has no pod\n");
}

// The plan's objects: creates as sent, a patch as the object it makes, no
// delete, and never a Secret's values.
TEST(DryRunPlan, ObjectsAsTheyWouldBeSent) {
  kube::DryRunLog plan = {
      {.verb = "create",
       .kind = {"v1", "Secret"},
       .name = "login",
       .namespace_ = "imp",
       .sent = {{"apiVersion", "v1"}, {"kind", "Secret"}, {"metadata", {{"name", "login"}}},
                {"data", {{"password", "c2VjcmV0"}}}, {"stringData", {{"username", "admin"}}}},
       .answer = json::object()},
      {.verb = "patch",
       .kind = {"v1", "Namespace"},
       .name = "imp",
       .sent = {{"metadata", {{"labels", {{"a", "b"}}}}}},
       .answer = {{"apiVersion", "v1"}, {"kind", "Namespace"}, {"metadata", {{"name", "imp"}, {"labels", {{"a", "b"}}}}}}},
      {.verb = "delete", .kind = {"v1", "ConfigMap"}, .name = "old", .namespace_ = "imp"},
  };
  auto text = FormatPlanObjects(plan, "json");
  ASSERT_TRUE(text) << text.error().message;
  json list = json::parse(*text);
  EXPECT_EQ(list["kind"], "List");
  // Three requests went in and two objects come out, because the delete has no object to show.
  ASSERT_EQ(list["items"].size(), 2u);
  EXPECT_EQ(list["items"][0]["data"]["password"], "<redacted>");
  EXPECT_EQ(list["items"][0]["stringData"]["username"], "<redacted>");
  // The patch is shown as the server's answer, a full Namespace, and not as the fragment of labels
  // that was sent.
  EXPECT_EQ(list["items"][1], plan[1].answer);
  auto yaml = FormatPlanObjects(plan, "yaml");
  ASSERT_TRUE(yaml) << yaml.error().message;
  EXPECT_EQ(yaml->find("c2VjcmV0"), std::string::npos);
  // Searching backwards from position 0 can match only at the start, so this checks that the text
  // begins with a document separator.
  EXPECT_EQ(yaml->rfind("---\n", 0), 0u) << *yaml;
  EXPECT_NE(yaml->find("\n---\napiVersion: v1\nkind: Namespace\n"), std::string::npos) << *yaml;
}

}  // namespace
}  // namespace lumadm::cmd
