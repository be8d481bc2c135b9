/*
 * Opens the clients an import action works with, and reports success only once the server has
 * answered. It dereferences options.factory, so CompleteNamespace must have run on the same
 * options. A null spinner turns off the status lines here, while errors are returned either way.
 */
#include "cmd/common/import_client.h"

#include "console/status.h"
#include "migrate/exec/secret_files.h"
#include "migrate/record/record.h"

namespace lumadm::cmd {

Result<migrate::action::Configuration> OpenImportConfiguration(CommonOptions& options, console::Spinner* spinner,
                                                               std::initializer_list<kube::Kind> kinds) {
  migrate::exec::RemoveStaleSecretDirs();
  if (spinner) spinner->UpdateText("Creating Kubernetes client to namespace " + options.namespace_);
  TRY(options.factory->ToSettings());
  auto client = options.factory->NamespacedClient();
  if (!client) {
    if (spinner) console::Errorf("Failed to connect to Kubernetes node: {}", client.error().message);
    return Fail(client.error());
  }
  // Kinds are added before Reach, which is asked about the record's kind.
  TRY(migrate::record::AddClusterConfigKinds(*client));
  for (const kube::Kind& kind : kinds) TRY(client->AddKind(kind));
  // One request before saying so: the record kind's discovery, needed anyway.
  if (auto reached = client->Reach(migrate::record::kClusterConfigKind); !reached) {
    if (spinner) console::Errorf("Failed to connect to Kubernetes node: {}", reached.error().message);
    return Fail(reached.error());
  }
  if (spinner) console::Success("Connected to Kubernetes node");
  // A lock client error still fails the call, after the success line.
  return migrate::action::Configuration{.client = std::move(*client), .lock_client = TRY(options.factory->LockClient())};
}

}  // namespace lumadm::cmd
