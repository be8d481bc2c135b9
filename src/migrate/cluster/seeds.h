// The two headless seed Services of an import namespace, under the names the
// operator uses for the same purpose so it adopts them after the commit: one
// selects the imported seed pods, the other (no selector) lists through its
// Endpoints the seeds still running outside Kubernetes.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "kube/client.h"
#include "util/error.h"

namespace lumadm::migrate {

// Names and label values of one cluster, already made DNS- and label-safe.
struct SeedNames {
  std::string dns_cluster;     // DNSSafeName(cluster)
  std::string dns_datacenter;  // DNSSafeName(datacenter)
  std::string label_cluster;   // LabelSafeValue(cluster)

  std::string SeedService() const { return dns_cluster + "-seed-service"; }
  std::string AdditionalSeedService() const {
    return dns_cluster + "-" + dns_datacenter + "-additional-seed-service";
  }
};

// The names of the record's cluster and datacenter.
SeedNames SeedNamesFor(std::string_view cluster, std::string_view datacenter);

nlohmann::json NewSeedServiceObject(const SeedNames& names, std::string_view ns);
nlohmann::json NewAdditionalSeedServiceObject(const SeedNames& names, std::string_view ns);
// One subset with one address per seed that is an IPv4 or IPv6 address, in
// seed order; host names are left out (no subset when none is left).
nlohmann::json AdditionalSeedEndpointsObject(const SeedNames& names, std::string_view ns,
                                             const std::vector<std::string>& seeds);

bool IsIPAddress(std::string_view text);

// Creates what is missing of the two Services and, with a non-empty seed
// list, the Endpoints. Existing objects are left as they are.
Result<void> CreateSeedServices(kube::Client& client, const SeedNames& names, const std::vector<std::string>& seeds);

}  // namespace lumadm::migrate
