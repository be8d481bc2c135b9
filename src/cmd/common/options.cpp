#include "cmd/common/options.h"

#include "kube/connect.h"
#include "util/names.h"

namespace lumadm::cmd {

Result<> CompleteNamespace(CommonOptions& options) {
  options.namespace_ = TRY(kube::ResolveNamespace(options.conn));
  // Refused before anything is written: the API server would refuse it too,
  // after earlier steps had already made their objects.
  TRY(CheckDNS1123Label("namespace", options.namespace_));
  return {};
}

}  // namespace lumadm::cmd
