// The kubeconfig file model, and loading/merging with kubectl's rules:
// --kubeconfig alone; else KUBECONFIG (de-duplicated, first file wins per map
// key, first non-empty current-context); else ~/.kube/config.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "kube/settings.h"
#include "util/error.h"

namespace lumadm::kube {

struct KubeCluster {
  std::string server;
  std::string tls_server_name;
  bool insecure_skip_tls_verify = false;
  std::string certificate_authority;
  std::string certificate_authority_data;  // decoded PEM bytes
  std::string proxy_url;
  bool disable_compression = false;
  nlohmann::json exec_extension;  // extensions[name=client.authentication.k8s.io/exec].extension
};

struct KubeUser {
  std::string client_certificate;
  std::string client_certificate_data;  // decoded
  std::string client_key;
  std::string client_key_data;  // decoded
  std::string token;
  std::string token_file;
  std::string as;
  std::string as_uid;
  std::vector<std::string> as_groups;
  std::map<std::string, std::vector<std::string>> as_user_extra;
  std::string username;
  std::string password;
  std::optional<std::string> auth_provider;  // the provider's name
  std::optional<ExecConfig> exec;
};

struct KubeContext {
  std::string cluster;
  std::string user;
  std::string namespace_;
};

struct KubeConfig {
  std::map<std::string, KubeCluster> clusters;
  std::map<std::string, KubeUser> users;
  std::map<std::string, KubeContext> contexts;
  std::string current_context;
};

// Parses one kubeconfig document; relative paths are resolved against `dir`.
// `name` is used in error messages.
Result<KubeConfig> ParseKubeConfig(const std::string& text, const std::string& name, const std::string& dir);

// Reads one file (a missing file is an error naming it).
Result<KubeConfig> LoadKubeConfigFile(const std::string& path);

// The files kubectl would read, in order: the explicit path alone, else the
// KUBECONFIG list (de-duplicated), else ~/.kube/config.
std::vector<std::string> KubeConfigChain(const std::string& explicit_path);

// Loads and merges the chain. Missing files in a KUBECONFIG list or the home
// default are skipped; a missing explicit file is an error. `found` tells
// whether any file was read at all.
Result<KubeConfig> LoadKubeConfig(const std::string& explicit_path, bool* found = nullptr);

}  // namespace lumadm::kube
