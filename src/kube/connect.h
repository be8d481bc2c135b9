// Connecting in commands: the namespace in Complete, then the settings and
// the namespaced client in Run.
#pragma once

#include <memory>
#include <string>

#include "kube/client.h"
#include "kube/flags.h"
#include "kube/settings.h"
#include "util/error.h"

namespace lumadm::kube {

struct Connection {
  std::shared_ptr<Settings> settings;
  std::string namespace_;
  Client client;
};

// The namespace: --namespace; else the selected context's namespace; else,
// inside a pod with no kubeconfig namespace, the service-account namespace;
// else "default". Errors of the kubeconfig loading are returned unchanged.
Result<std::string> ResolveNamespace(const ConnectionFlags& flags);

// Resolves the settings and opens a client bound to `namespace_` with the
// standard kind registry.
Result<Connection> Connect(const ConnectionFlags& flags, std::string namespace_);

// A connection through one kubeconfig file and context (for commands that
// work on two clusters). An empty `kubeconfig` follows the usual search.
Result<Connection> ForContext(const std::string& kubeconfig, const std::string& context,
                              std::string namespace_);

}  // namespace lumadm::kube
