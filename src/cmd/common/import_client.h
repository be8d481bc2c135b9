// The connection every import command opens first.
#pragma once

#include <initializer_list>

#include "cmd/common/options.h"
#include "console/spinner.h"
#include "kube/client.h"
#include "kube/kinds.h"
#include "migrate/action/configuration.h"
#include "util/error.h"

namespace lumadm::cmd {

// The import actions' configuration from the command's factory: the
// namespace's client, taught the import record's kind and `kinds`, and the
// migrator lock's client. With a spinner the step is shown ("Creating
// Kubernetes client to namespace NS") and its end reported: "Connected to
// Kubernetes node" once the server has answered a request, or the failure
// line. An unusable connection configuration is returned as it is,
// unreported, as the factory found it.
Result<migrate::action::Configuration> OpenImportConfiguration(CommonOptions& options, console::Spinner* spinner,
                                                               std::initializer_list<kube::Kind> kinds = {});

}  // namespace lumadm::cmd
