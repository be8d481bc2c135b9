/*
 * Derives a command's namespace, settings and clients from one selection of cluster, user and
 * context. Selected feeds ToSettings, and each stores its first Result, error or not; Namespace
 * and the client methods build on those two. The stored members are filled on demand without a
 * lock.
 */
#include "kube/factory.h"

#include "kube/incluster.h"
#include "kube/lock.h"

namespace lumadm::kube {

namespace {
// Recognised by its wording, so this text and the message it looks for must change together.
bool IsEmptyConfig(const Error& e) { return e.message.find("no configuration has been provided") != std::string::npos; }
}  // namespace

Factory::Factory(ConnectionFlags flags) : flags_(std::move(flags)) {}

// selection_ reads the member flags_, not the moved-from parameter; this relies on flags_ being
// declared first.
Factory::Factory(ConnectionFlags flags, const KubeConfig& loaded)
    : flags_(std::move(flags)), selection_(SelectFrom(loaded, flags_)) {}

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
    // With no configuration at all, a pod's service account still supplies the namespace.
    if (IsEmptyConfig(settings.error()) && InClusterPossible()) return InClusterNamespace();
    return std::unexpected(settings.error());
  }
  if (!sel.context.namespace_.empty()) return sel.context.namespace_;
  if (InClusterPossible()) return InClusterNamespace();
  return std::string("default");
}

Result<Client> Factory::NamespacedClient() { return ClientIn(TRY(Namespace())); }

Result<Client> Factory::ClientIn(const std::string& namespace_) {
  // Only the first call opens a client; later ones derive theirs from it.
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

}  // namespace lumadm::kube
