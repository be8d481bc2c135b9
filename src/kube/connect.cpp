/*
 * Turns connection flags into a namespace, or into settings with a client bound to a namespace,
 * through a Factory that lives for a single call.
 */
#include "kube/connect.h"

namespace lumadm::kube {

Result<std::string> ResolveNamespace(const ConnectionFlags& flags) { return Factory(flags).Namespace(); }

namespace {
Result<Connection> connect(Factory& factory, std::string namespace_) {
  auto settings = std::make_shared<Settings>(TRY(factory.ToSettings()));
  // Passed as a copy because the Connection needs the name as well; it may be moved only
  // afterwards, in the return.
  Client client = TRY(factory.ClientIn(namespace_));
  return Connection{settings, std::move(namespace_), std::move(client)};
}
}  // namespace

Result<Connection> Connect(const ConnectionFlags& flags, std::string namespace_) {
  Factory factory(flags);
  return connect(factory, std::move(namespace_));
}

Result<Connection> ForContext(const KubeConfig& loaded, const std::string& kubeconfig, const std::string& context,
                              std::string namespace_) {
  ConnectionFlags flags;
  flags.kubeconfig = kubeconfig;
  flags.context = context;
  Factory factory(std::move(flags), loaded);
  return connect(factory, std::move(namespace_));
}

}  // namespace lumadm::kube
