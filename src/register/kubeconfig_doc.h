// The kubeconfig the control plane keeps for a data plane: one cluster, one
// user and one context, all named after the destination, holding the source's
// server address, its CA and the service account's token.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "util/error.h"

namespace lumadm::registration {

// What Kubernetes puts into a service-account token Secret.
struct TokenCredentials {
  std::string token;
  std::string ca_pem;
};

// True once the Secret holds a non-empty "token" and "ca.crt".
bool HasTokenCredentials(const nlohmann::json& secret);

// Decodes "token" and "ca.crt". Errors name the Secret, never its data.
Result<TokenCredentials> TokenCredentialsFrom(const nlohmann::json& secret);

// The kubeconfig document as YAML.
Result<std::string> BuildKubeconfig(const std::string& name, const std::string& server, const TokenCredentials& creds);

}  // namespace lumadm::registration
