#include "kube/factory.h"

#include "kube/incluster.h"
#include "kube/lock.h"

namespace lumadm::kube {

namespace {
bool IsEmptyConfig(const Error& e) { return e.message.find("no configuration has been provided") != std::string::npos; }
}  // namespace

Factory::Factory(ConnectionFlags flags) : flags_(std::move(flags)) {}

Result<Selection> Factory::Selected() {
  if (!selection_) selection_ = Select(flags_);
  return *selection_;
}

Result<Settings> Factory::ToSettings() {
  if (!settings_) {
    auto sel = Selected();
    settings_ = sel ? ResolveSettings(flags_, *sel) : Result<Settings>(std::unexpected(sel.error()));
  }
  return *settings_;
}

Result<std::string> Factory::Namespace() {
  if (!flags_.namespace_.empty()) return flags_.namespace_;
  Selection sel = TRY(Selected());
  if (sel.in_cluster) return InClusterNamespace();
  // Like kubectl, an unusable configuration is an error here already.
  auto settings = ToSettings();
  if (!settings) {
    if (IsEmptyConfig(settings.error()) && InClusterPossible()) return InClusterNamespace();
    return std::unexpected(settings.error());
  }
  if (!sel.context.namespace_.empty()) return sel.context.namespace_;
  if (InClusterPossible()) return InClusterNamespace();
  return std::string("default");
}

Result<Client> Factory::NamespacedClient() { return ClientIn(TRY(Namespace())); }

Result<Client> Factory::ClientIn(const std::string& namespace_) {
  if (client_) return client_->InNamespace(namespace_);
  Settings settings = TRY(ToSettings());
  client_ = TRY(Client::Open(settings, namespace_));
  return *client_;
}

Result<Client> Factory::LockClient() {
  std::string ns = TRY(Namespace());
  Settings settings = TRY(ToSettings());
  return Client::Open(LockSettings(settings), ns);
}

Result<std::vector<std::string>> Factory::HelmEnv() {
  const ConnectionFlags& f = flags_;
  // Flags helm has no counterpart for are refused rather than dropped, so
  // helm never reaches another cluster or user than lumadm does.
  const std::pair<const char*, bool> unsupported[] = {
      {"--client-certificate", !f.client_certificate.empty()},
      {"--client-key", !f.client_key.empty()},
      {"--cluster", !f.cluster.empty()},
      {"--user", !f.user.empty()},
      {"--as-uid", !f.as_uid.empty()},
  };
  for (const auto& [flag, given] : unsupported)
    if (given) return Failf("{} cannot be passed on to helm: set it in the kubeconfig context instead", flag);
  std::vector<std::string> env;
  auto set = [&](const char* name, const std::string& value) {
    if (!value.empty()) env.push_back(std::string(name) + "=" + value);
  };
  set("KUBECONFIG", f.kubeconfig);
  set("HELM_KUBECONTEXT", f.context);
  set("HELM_KUBEAPISERVER", f.server);
  set("HELM_KUBETOKEN", f.token);
  set("HELM_KUBEASUSER", f.as);
  std::string groups;
  for (const auto& g : f.as_group) groups += (groups.empty() ? "" : ",") + g;
  set("HELM_KUBEASGROUPS", groups);
  set("HELM_KUBECAFILE", f.certificate_authority);
  set("HELM_KUBETLS_SERVER_NAME", f.tls_server_name);
  if (f.insecure_skip_tls_verify) set("HELM_KUBEINSECURE_SKIP_TLS_VERIFY", "true");
  set("HELM_NAMESPACE", TRY(Namespace()));
  return env;
}

}  // namespace lumadm::kube
