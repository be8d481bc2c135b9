#include "cmd/import/commit/commit.h"

#include "cmd/common/import_client.h"
#include "cmd/common/leaf.h"
#include "console/spinner.h"
#include "console/status.h"
#include "kube/client.h"
#include "migrate/record/record.h"
#include "migrate/finish/finisher.h"
#include "migrate/kube/pods.h"
#include "migrate/node/pod_template.h"

namespace lumadm::cmd {

// The datacenter argument is accepted and not used: the record names it.
Result<> CommitOptions::Complete(cli::Command&, const std::vector<std::string>&) { return CompleteNamespace(*this); }

Result<> CommitOptions::Run() {
  console::Spinner spinner = console::Spinner::Start("Gathering information for node migration...");
  auto client = OpenImportClient(*this, &spinner, {migrate::kLumidorClusterKind});
  if (!client) return Fail(client.error());

  const std::string ns = namespace_;
  kube::Client pods_client = *client;
  migrate::MigrateFinisher::NodeHooks hooks{
      // The rack's pod as `import add` builds it for a node of that rack.
      .build_pod = [ns](const migrate::StoredConfiguration& stored, const apis::ClusterConfigSpec& record,
                        const apis::NodeInfo& node) -> Result<nlohmann::json> {
        return migrate::node::BuildPod({.namespace_ = ns,
                                        .cluster = record,
                                        .node = node,
                                        .sections = stored.yamls,
                                        .image_config = stored.image_config});
      },
      .start_pod = [pods_client, ns](const std::string& pod, console::Spinner& s) mutable -> Result<void> {
        return migrate::pods::StartPod(pods_client, ns, pod, s);
      }};
  migrate::MigrateFinisher finisher(*client, namespace_, std::move(hooks));
  if (auto r = finisher.FinishInstallation(spinner); !r) {
    console::Errorf("Failed to finish the Lumidor installation: {}", r.error().message);
    return r;
  }
  return {};
}

std::unique_ptr<cli::Command> NewCommitCmd(const Streams& streams) {
  return NewLeaf(LeafSpec{.use = "commit <datacenter> [flags]",
                          .short_desc = "finish importing Cassandra installation to Kubernetes",
                          .example = "\n\t# finish Cassandra to Lumidor migration\n\tlumadm import commit [<args>]\n\n\t",
                          .silence_usage = true},
                 std::make_shared<CommitOptions>(), streams);
}

}  // namespace lumadm::cmd
