#include "kube/connect.h"

namespace lumadm::kube {

Result<std::string> ResolveNamespace(const ConnectionFlags& flags) { return Factory(flags).Namespace(); }

Result<Connection> Connect(const ConnectionFlags& flags, std::string namespace_) {
  Factory factory(flags);
  auto settings = std::make_shared<Settings>(TRY(factory.ToSettings()));
  Client client = TRY(factory.ClientIn(namespace_));
  return Connection{settings, std::move(namespace_), std::move(client)};
}

Result<Connection> ForContext(const std::string& kubeconfig, const std::string& context, std::string namespace_) {
  ConnectionFlags flags;
  flags.kubeconfig = kubeconfig;
  flags.context = context;
  return Connect(flags, std::move(namespace_));
}

}  // namespace lumadm::kube
