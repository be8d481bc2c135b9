#include "kube/connect.h"

#include "kube/incluster.h"
#include "kube/select.h"

namespace lumadm::kube {

namespace {
bool IsEmptyConfig(const Error& e) { return e.message.find("no configuration has been provided") != std::string::npos; }
}  // namespace

Result<std::string> ResolveNamespace(const ConnectionFlags& flags) {
  if (!flags.namespace_.empty()) return flags.namespace_;
  Selection sel = TRY(Select(flags));
  if (sel.in_cluster) return InClusterNamespace();
  // Like kubectl, an unusable configuration is an error here already.
  auto settings = ResolveSettings(flags);
  if (!settings) {
    if (IsEmptyConfig(settings.error()) && InClusterPossible()) return InClusterNamespace();
    return std::unexpected(settings.error());
  }
  if (!sel.context.namespace_.empty()) return sel.context.namespace_;
  if (InClusterPossible()) return InClusterNamespace();
  return std::string("default");
}

Result<Connection> Connect(const ConnectionFlags& flags, std::string namespace_) {
  auto settings = std::make_shared<Settings>(TRY(ResolveSettings(flags)));
  Client client = TRY(Client::Open(*settings, namespace_));
  return Connection{settings, std::move(namespace_), std::move(client)};
}

Result<Connection> ForContext(const std::string& kubeconfig, const std::string& context, std::string namespace_) {
  ConnectionFlags flags;
  flags.kubeconfig = kubeconfig;
  flags.context = context;
  return Connect(flags, std::move(namespace_));
}

}  // namespace lumadm::kube
