// Temporary bodies so the public headers link while the real ones are built.
#include "kube/client.h"
#include "kube/connect.h"
#include "kube/kubeconfig.h"
#include "kube/lock.h"
#include "kube/settings.h"

namespace lumadm::kube {
namespace {
// The shared failure for the functions below that return a Result. It sets only the message, so
// callers can recognise it by text alone.
Error Todo() { return Error{"kube: not implemented yet"}; }
}  // namespace

bool Settings::IsTLS() const { return server.starts_with("https://"); }
std::string DefaultUserAgent() { return "lumadm/v0.1.0 (linux/amd64) kubernetes/unknown"; }
Result<std::chrono::milliseconds> ParseTimeout(const std::string&) { return Fail(Todo()); }
std::string GoDuration(std::chrono::milliseconds) { return "0s"; }
std::string DefaultCacheDir() { return ""; }
Result<Settings> ResolveSettings(const ConnectionFlags&) { return Fail(Todo()); }

Result<KubeConfig> ParseKubeConfig(const std::string&, const std::string&, const std::string&) { return Fail(Todo()); }
Result<KubeConfig> LoadKubeConfigFile(const std::string&) { return Fail(Todo()); }
std::vector<std::string> KubeConfigChain(const std::string&) { return {}; }
// The bool pointer is not written to, so a caller has to check the Result before reading its own
// variable.
Result<KubeConfig> LoadKubeConfig(const std::string&, bool*) { return Fail(Todo()); }

std::string LabelSelector(const std::map<std::string, std::string>&) { return ""; }
// An empty definition is enough to make the nested type complete in this file.
struct Client::Impl {};
Result<Client> Client::Open(const Settings&, std::string) { return Fail(Todo()); }
Client Client::InNamespace(std::string) const { return *this; }
const std::string& Client::Namespace() const { return namespace_; }
const Settings& Client::ConnectionSettings() const {
  // The function returns a reference, so the object must outlive the call. This one is built on
  // first use with default values, is shared by all clients, and has an empty server, so its
  // IsTLS() is false.
  static Settings s;
  return s;
}
Result<void> Client::AddKind(const Kind&) { return Fail(Todo()); }
// Agrees with AddKind, which fails and so never registers a kind.
bool Client::HasKind(const Kind&) const { return false; }
Result<nlohmann::json> Client::Get(const Kind&, const std::string&) { return Fail(Todo()); }
Result<nlohmann::json> Client::List(const Kind&, const std::string&) { return Fail(Todo()); }
Result<nlohmann::json> Client::Create(const nlohmann::json&) { return Fail(Todo()); }
Result<nlohmann::json> Client::Update(const nlohmann::json&) { return Fail(Todo()); }
Result<nlohmann::json> Client::UpdateStatus(const nlohmann::json&) { return Fail(Todo()); }
Result<void> Client::Delete(const Kind&, const std::string&) { return Fail(Todo()); }
Result<nlohmann::json> Client::Patch(const Kind&, const std::string&, const nlohmann::json&) { return Fail(Todo()); }
Result<CreateOrPatchResult> Client::CreateOrPatch(const Kind&, const std::string&,
                                                  const std::function<Result<void>(nlohmann::json&)>&) {
  // Fails without running the callback, so the caller's changes to the object do not take place.
  return Fail(Todo());
}
Result<Client::Resource> Client::ResourceFor(const Kind&) { return Fail(Todo()); }
Result<nlohmann::json> Client::GetPath(const std::string&) { return Fail(Todo()); }

Result<std::string> ResolveNamespace(const ConnectionFlags& flags) {
  // An empty flag counts as not given. A given one is returned without touching any configuration,
  // so it works even where none exists.
  if (!flags.namespace_.empty()) return flags.namespace_;
  return std::string("default");
}
Result<Connection> Connect(const ConnectionFlags&, std::string) { return Fail(Todo()); }
Result<Connection> ForContext(const std::string&, const std::string&, std::string) { return Fail(Todo()); }

// Returns at once: it neither waits nor looks at the stop token, and leaves the settings
// unchanged.
Result<void> WaitForLock(std::stop_token, const std::string&, const std::string&, Settings&) { return Fail(Todo()); }
Result<std::map<std::string, std::string>> GetAllKubernetesNodeIPAddresses(Client&) { return Fail(Todo()); }
Result<nlohmann::json> GetNode(Client&, const std::string&) { return Fail(Todo()); }
}  // namespace lumadm::kube
