// Client-go credential plugins (client.authentication.k8s.io v1 and v1beta1).
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "kube/settings.h"
#include "util/error.h"

namespace lumadm::kube {

struct ExecCredential {
  std::string token;
  std::string client_certificate_data;  // PEM
  std::string client_key_data;          // PEM
  std::optional<std::chrono::system_clock::time_point> expiry;
};

// The plugin's standard output as an ExecCredential of `api_version`;
// `command` names the plugin in errors.
Result<ExecCredential> ParseExecCredential(const std::string& stdout_text, const std::string& api_version,
                                           const std::string& command);

// Runs the plugin once: environment = ours + its env + KUBERNETES_EXEC_INFO;
// stdin only when interactive; stderr passed through.
Result<ExecCredential> RunExecPlugin(const ExecConfig& exec, const ExecClusterInfo& cluster);

// The cached credential for this plugin and cluster, run again when expired
// or when `refresh` (after a 401). Errors read "getting credentials: ...".
Result<ExecCredential> ExecCredentialFor(const Settings& settings, bool refresh);

}  // namespace lumadm::kube
