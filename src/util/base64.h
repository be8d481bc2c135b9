// Base64 in the standard alphabet with padding (RFC 4648), as Kubernetes
// stores Secret data and kubeconfig files carry certificates.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace lumadm {

std::string Base64Encode(std::string_view data);
// Padding optional, white space ignored; nullopt when the text is not base64.
std::optional<std::string> Base64Decode(std::string_view text);

}  // namespace lumadm
