// API errors: the server's Status (message, reason, code), or one made from
// the HTTP code when the body is not a Status, classified as client-go does.
#pragma once

#include <string>

#include "kube/transport.h"
#include "util/error.h"

namespace lumadm::kube {

Error StatusError(const HttpResponse& response, const std::string& method);

}  // namespace lumadm::kube
