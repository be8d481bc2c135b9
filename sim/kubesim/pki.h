// A throw-away certificate authority made at start: the serving certificate
// and one client certificate, all as PEM.
#pragma once

#include <string>
#include <vector>

#include "util/error.h"

namespace lumadm::kubesim {

struct Pki {
  std::string ca_cert;
  std::string ca_key;
  std::string server_cert;
  std::string server_key;
  std::string client_cert;  // CN = client_user, O = system:masters
  std::string client_key;
  std::string client_user;
};

Result<Pki> GeneratePki(const std::string& client_user = "kubesim-admin");

// The subject's common name and organizations of a PEM or in-memory certificate.
struct CertIdentity {
  std::string user;
  std::vector<std::string> groups;
};

}  // namespace lumadm::kubesim
