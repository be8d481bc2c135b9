// Answers of the API server as lumadm reads them: Status errors, discovery
// lists, the import record, the cluster resource, lists, service-account
// token Secrets and pods. Each reader either accepts or names what is wrong;
// none may throw.
#include <string>

#include <nlohmann/json.hpp>

#include "apis/cluster_config.h"
#include "apis/lumidor_cluster.h"
#include "fuzz/check.h"
#include "kube/discovery.h"
#include "kube/status.h"
#include "migrate/pods/reads.h"
#include "register/kubeconfig_doc.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  for (long code : {404L, 409L, 429L, 500L}) {
    lumadm::Error e = lumadm::kube::StatusError({.status = code, .headers = {}, .body = text}, "GET");
    lumadm::fuzz::Require(!e.message.empty(), "a Status error without a message");
    lumadm::fuzz::RequireSendable(nlohmann::json(e.message));
  }
  nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded()) return 0;
  (void)lumadm::kube::CheckResourceList(j, "v1");
  if (auto record = lumadm::apis::ParseClusterConfig(j)) {
    nlohmann::json back = *record;
    lumadm::fuzz::RequireSendable(back);
  }
  (void)lumadm::apis::ParseLumidorCluster(j);
  if (lumadm::registration::HasTokenCredentials(j)) (void)lumadm::registration::TokenCredentialsFrom(j);
  (void)lumadm::migrate::pods::PodReady(j);
  (void)lumadm::migrate::pods::ServerRunning(j);
  (void)lumadm::migrate::pods::PodIP(j);
  auto port = lumadm::migrate::pods::MgmtApiPort(j);
  lumadm::fuzz::Require(!port || (*port >= 1 && *port <= 65535), "a management API port outside 1-65535");
  return 0;
}
