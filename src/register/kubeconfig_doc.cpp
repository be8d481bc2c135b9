/*
 * Turns a service-account token Secret into a kubeconfig document. HasTokenCredentials tells
 * whether the Secret is filled, TokenCredentialsFrom decodes its two values, and BuildKubeconfig
 * writes them out under a single name. Callers check for a filled Secret first, since the decoding
 * step reports a missing value the same way as a malformed one.
 */
#include "register/kubeconfig_doc.h"

#include <yaml-cpp/yaml.h>

#include "kube/encoding.h"
#include "kube/kinds.h"
#include "util/json.h"

namespace lumadm::registration {

using nlohmann::json;

namespace {

// The base64 text of data[key], or "" when absent or not a string: a Secret
// the token controller has not filled yet.
std::string dataField(const json& secret, const char* key) {
  const json* data = lumadm::json::Member(secret, "data");
  return data != nullptr ? lumadm::json::StringOr(*data, key) : "";
}

}  // namespace

// Looks at the text while it is still encoded, so true does not promise that it decodes;
// TokenCredentialsFrom finds that out.
bool HasTokenCredentials(const json& secret) {
  return !dataField(secret, "token").empty() && !dataField(secret, "ca.crt").empty();
}

Result<TokenCredentials> TokenCredentialsFrom(const json& secret) {
  std::string where = kube::NamespaceOf(secret) + "/" + kube::NameOf(secret);
  TokenCredentials creds;
  // The token is handled first, so it is the key named when both are bad.
  for (auto [key, target] : {std::pair{"token", &creds.token}, std::pair{"ca.crt", &creds.ca_pem}}) {
    auto decoded = Base64Decode(dataField(secret, key));
    // A missing key arrives here as "". Refusing an empty result as well means that returned
    // credentials have both fields filled.
    if (!decoded || decoded->empty()) return Failf("key \"{}\" of secret {} is not valid base64 data", key, where);
    *target = std::move(*decoded);
  }
  return creds;
}

Result<std::string> BuildKubeconfig(const std::string& name, const std::string& server, const TokenCredentials& creds) {
  // The emitter stays in its failed state after an error, so the one good() check at the end
  // covers every write.
  YAML::Emitter out;
  out << YAML::BeginMap;
  out << YAML::Key << "apiVersion" << YAML::Value << "v1";
  out << YAML::Key << "kind" << YAML::Value << "Config";

  out << YAML::Key << "clusters" << YAML::Value << YAML::BeginSeq << YAML::BeginMap;
  out << YAML::Key << "name" << YAML::Value << name;
  out << YAML::Key << "cluster" << YAML::Value << YAML::BeginMap;
  out << YAML::Key << "server" << YAML::Value << server;
  // The CA was decoded from the Secret and is encoded again because this field takes base64,
  // whereas the token below is written as plain text.
  out << YAML::Key << "certificate-authority-data" << YAML::Value << Base64Encode(creds.ca_pem);
  out << YAML::EndMap << YAML::EndMap << YAML::EndSeq;

  out << YAML::Key << "users" << YAML::Value << YAML::BeginSeq << YAML::BeginMap;
  out << YAML::Key << "name" << YAML::Value << name;
  out << YAML::Key << "user" << YAML::Value << YAML::BeginMap;
  out << YAML::Key << "token" << YAML::Value << creds.token;
  out << YAML::EndMap << YAML::EndMap << YAML::EndSeq;

  out << YAML::Key << "contexts" << YAML::Value << YAML::BeginSeq << YAML::BeginMap;
  out << YAML::Key << "name" << YAML::Value << name;
  out << YAML::Key << "context" << YAML::Value << YAML::BeginMap;
  // Both references must repeat the names given to the cluster and user entries above, or the
  // context would point to nothing.
  out << YAML::Key << "cluster" << YAML::Value << name;
  out << YAML::Key << "user" << YAML::Value << name;
  out << YAML::EndMap << YAML::EndMap << YAML::EndSeq;

  out << YAML::Key << "current-context" << YAML::Value << name;
  out << YAML::EndMap;

  // The emitter's own message names the construct, not the values.
  if (!out.good()) return Failf("unable to write kubeconfig: {}", out.GetLastError());
  return std::string(out.c_str()) + "\n";
}

}  // namespace lumadm::registration
