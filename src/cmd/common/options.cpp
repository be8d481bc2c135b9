#include "cmd/common/options.h"

#include "util/names.h"

namespace lumadm::cmd {

Result<> CompleteNamespace(CommonOptions& options) {
  options.factory = std::make_shared<kube::Factory>(options.conn);
  options.namespace_ = TRY(options.factory->Namespace());
  // Refused before anything is written: the API server would refuse it too,
  // after earlier steps had already made their objects.
  TRY(CheckDNS1123Label("namespace", options.namespace_));
  return {};
}

}  // namespace lumadm::cmd
