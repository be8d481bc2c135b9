// The connection of one command, as kubectl's factory: the connection flags
// in; the kubeconfig read once, when first needed; the namespace, the
// settings and the clients all from that one reading. A failed reading is
// remembered and given again, so every caller reports the same error.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kube/client.h"
#include "kube/flags.h"
#include "kube/select.h"
#include "kube/settings.h"
#include "util/error.h"

namespace lumadm::kube {

class Factory {
 public:
  explicit Factory(ConnectionFlags flags);
  // Over a kubeconfig the caller has read already (from flags.kubeconfig), so
  // that what it checked is what gets used.
  Factory(ConnectionFlags flags, const KubeConfig& loaded);

  const ConnectionFlags& Flags() const { return flags_; }

  // --namespace (without reading any kubeconfig); else the selected
  // context's namespace; else, inside a pod, the service-account namespace;
  // else "default". Like kubectl, an unusable configuration is an error here
  // already.
  Result<std::string> Namespace();

  // The resolved connection settings.
  Result<Settings> ToSettings();

  // A client bound to Namespace(); clients for other namespaces share its
  // connection and discovery.
  Result<Client> NamespacedClient();
  Result<Client> ClientIn(const std::string& namespace_);

  // A client of its own for the migrator lock (its own connection, used from
  // the election's background task): the same settings with the lock's user
  // agent and per-call limit.
  Result<Client> LockClient();

 private:
  Result<Selection> Selected();

  ConnectionFlags flags_;
  std::optional<Result<Selection>> selection_;
  std::optional<Result<Settings>> settings_;
  std::optional<Client> client_;
};

}  // namespace lumadm::kube
