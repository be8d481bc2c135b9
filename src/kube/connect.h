// One-off connections over the factory (kube/factory.h), for code that needs
// a client for given flags or for one kubeconfig file and context.
#pragma once

#include <memory>
#include <string>

#include "kube/client.h"
#include "kube/factory.h"
#include "kube/flags.h"
#include "kube/kubeconfig.h"
#include "kube/settings.h"
#include "util/error.h"

namespace lumadm::kube {

struct Connection {
  std::shared_ptr<Settings> settings;
  std::string namespace_;
  Client client;
};

// Factory(flags).Namespace().
Result<std::string> ResolveNamespace(const ConnectionFlags& flags);

// The settings and a client bound to `namespace_`, from one kubeconfig reading.
Result<Connection> Connect(const ConnectionFlags& flags, std::string namespace_);

// A connection through one context of a kubeconfig file the caller has read
// already (for commands that work on two clusters).
Result<Connection> ForContext(const KubeConfig& loaded, const std::string& kubeconfig, const std::string& context,
                              std::string namespace_);

}  // namespace lumadm::kube
