#include "cmd/common/options.h"

#include "kube/connect.h"

namespace lumadm::cmd {

Result<> CompleteNamespace(CommonOptions& options) {
  options.namespace_ = TRY(kube::ResolveNamespace(options.conn));
  return {};
}

}  // namespace lumadm::cmd
