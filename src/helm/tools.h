// install, list and uninstall of the management tools: cert-manager and
// k8ssandra-operator, each a Helm release.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "helm/cli.h"
#include "helm/release.h"
#include "helm/repo.h"
#include "kube/factory.h"
#include "util/clock.h"
#include "util/error.h"

namespace lumadm::helm {

// What the workflows reach outside the process through; tests replace parts.
struct Deps {
  Runner run = SystemRunner();
  Fetcher fetch;  // http(s) downloads
  Clock* clock = &SystemClock();
  // How long one helm command may take (install waits up to its own 120 s).
  std::chrono::seconds helm_time_limit{600};
  std::chrono::milliseconds poll_interval{5000};
  std::chrono::milliseconds operator_wait{600000};
};

// What can be checked of the Helm settings before anything is written: the
// storage driver (HELM_DRIVER) and connection flags helm can take.
Result<> CheckHelmSettings(const kube::ConnectionFlags& flags);

// The operator wait's check of its Deployment: ready once a replica is.
// A status of the wrong shape is an error naming the field, not a wait that
// runs to its time limit.
Result<bool> OperatorReady(const nlohmann::json& deployment, const std::string& name);

// A Fetcher over HTTP(S) with a time limit per download.
Fetcher HttpFetcher(std::chrono::seconds time_limit);

// Both use the command's one connection (the kubeconfig is read once) and
// pass the same connection on to helm.
Result<> InstallTools(kube::Factory& factory, const std::string& namespace_, const Deps& deps);
Result<> UninstallTools(kube::Factory& factory, const std::string& namespace_, const Deps& deps);

// The releases `list` shows: in `namespace_`, or every namespace when it is
// empty. Helm's records are read directly (Secrets or ConfigMaps, as
// HELM_DRIVER says); helm itself is asked only where they cannot be read.
Result<std::vector<Release>> ListReleases(kube::Factory& factory, const std::string& namespace_, const Deps& deps);

// The table rows: each release's chart, then its dependencies except
// "k8ssandra-common".
Result<std::vector<std::vector<std::string>>> ReleaseRows(const std::vector<Release>& releases);

}  // namespace lumadm::helm
