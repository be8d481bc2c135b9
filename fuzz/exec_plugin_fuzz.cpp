// A credential plugin's standard output (an ExecCredential).
#include <string>

#include "fuzz/check.h"
#include "kube/exec_plugin.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  for (const char* version : {"client.authentication.k8s.io/v1", "client.authentication.k8s.io/v1beta1"}) {
    auto cred = lumadm::kube::ParseExecCredential(text, version, "plugin");
    if (!cred) {
      lumadm::fuzz::Require(!cred.error().message.empty(), "an error without a message");
      continue;
    }
    // What is accepted is usable: a token, or a certificate with its key.
    lumadm::fuzz::Require(!cred->token.empty() || (!cred->client_certificate_data.empty() &&
                                                   !cred->client_key_data.empty()),
                          "a credential without a token or a certificate and key");
  }
  return 0;
}
