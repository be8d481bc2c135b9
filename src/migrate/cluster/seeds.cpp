#include "migrate/cluster/seeds.h"

#include <arpa/inet.h>

#include <functional>

#include "util/names.h"

namespace lumadm::migrate {
namespace {

using nlohmann::json;

json headlessService(const std::string& name, std::string_view ns) {
  json svc = kube::NewObject(kube::kinds::Service, name);
  svc["metadata"]["namespace"] = std::string(ns);
  svc["spec"] = {{"type", "ClusterIP"}, {"clusterIP", "None"}, {"publishNotReadyAddresses", true}};
  return svc;
}

// Create if absent: an existing object is kept as it is, also one that a
// concurrent run created between the look and the create.
Result<void> createIfAbsent(kube::Client& client, const kube::Kind& kind, const std::string& name,
                            const std::function<json()>& build) {
  auto got = client.Get(kind, name);
  if (got) return {};
  if (!IsNotFound(got.error())) return Fail(got.error());
  auto made = client.Create(build());
  if (!made && !IsAlreadyExists(made.error())) return Fail(made.error());
  return {};
}

}  // namespace

bool IsIPAddress(std::string_view text) {
  std::string s(text);
  unsigned char buf[16];
  return inet_pton(AF_INET, s.c_str(), buf) == 1 || inet_pton(AF_INET6, s.c_str(), buf) == 1;
}

SeedNames SeedNamesFor(std::string_view cluster, std::string_view datacenter) {
  return SeedNames{DNSSafeName(cluster), DNSSafeName(datacenter), LabelSafeValue(cluster)};
}

json NewSeedServiceObject(const SeedNames& names, std::string_view ns) {
  json svc = headlessService(names.SeedService(), ns);
  svc["spec"]["selector"] = {{"cassandra.vantrel.com/seed-node", "true"},
                             {"cassandra.vantrel.com/cluster", names.label_cluster}};
  return svc;
}

json NewAdditionalSeedServiceObject(const SeedNames& names, std::string_view ns) {
  return headlessService(names.AdditionalSeedService(), ns);
}

json AdditionalSeedEndpointsObject(const SeedNames& names, std::string_view ns,
                                   const std::vector<std::string>& seeds) {
  json ep = kube::NewObject(kube::kinds::Endpoints, names.AdditionalSeedService());
  ep["metadata"]["namespace"] = std::string(ns);
  json addresses = json::array();
  for (const std::string& seed : seeds) {
    if (IsIPAddress(seed)) addresses.push_back({{"ip", seed}});
  }
  // A subset must hold at least one address, so with only host names among
  // the seeds the Endpoints have no subset at all.
  ep["subsets"] = addresses.empty() ? json::array() : json::array({{{"addresses", addresses}}});
  return ep;
}

Result<void> CreateSeedServices(kube::Client& client, const SeedNames& names, const std::vector<std::string>& seeds) {
  const std::string& ns = client.Namespace();
  TRY(createIfAbsent(client, kube::kinds::Service, names.AdditionalSeedService(),
                     [&] { return NewAdditionalSeedServiceObject(names, ns); }));
  TRY(createIfAbsent(client, kube::kinds::Service, names.SeedService(),
                     [&] { return NewSeedServiceObject(names, ns); }));
  if (seeds.empty()) return {};
  // Existing Endpoints are not brought up to date with a changed seed list.
  TRY(createIfAbsent(client, kube::kinds::Endpoints, names.AdditionalSeedService(),
                     [&] { return AdditionalSeedEndpointsObject(names, ns, seeds); }));
  return {};
}

}  // namespace lumadm::migrate
