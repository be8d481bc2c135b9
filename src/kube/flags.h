// The connection flags that (almost) every command carries: plain data,
// filled by the command line and read when the connection is resolved.
#pragma once

#include <string>
#include <vector>

namespace lumadm::kube {

struct ConnectionFlags {
  std::string kubeconfig;
  std::string cache_dir;  // default: $KUBECACHEDIR, else $HOME/.kube/cache
  std::string client_certificate;
  std::string client_key;
  std::string token;
  std::string as;
  std::string as_uid;
  std::vector<std::string> as_group;
  std::string cluster;
  std::string user;
  std::string namespace_;
  std::string context;
  std::string server;
  std::string tls_server_name;
  bool insecure_skip_tls_verify = false;
  std::string certificate_authority;
  std::string request_timeout = "0";
  bool disable_compression = false;
};

}  // namespace lumadm::kube
