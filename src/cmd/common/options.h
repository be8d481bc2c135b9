// The common head of every leaf command's options record.
#pragma once

#include <iosfwd>
#include <string>

#include <memory>

#include "kube/factory.h"
#include "kube/flags.h"
#include "util/error.h"

namespace lumadm::cmd {

// What the entry point hands down to the commands: the input they read (a
// password given on standard input) and where a command's own result goes
// (a status table, a dry run's plan or objects). Status lines and logs go
// through the console sinks (console/output.h), help and command-line errors
// through the streams given to cli::Execute.
struct Streams {
  std::istream* in = nullptr;
  std::ostream* out = nullptr;
};

struct CommonOptions {
  kube::ConnectionFlags conn;  // this command's own copy of the connection flags
  Streams streams;
  std::string namespace_;  // empty until Complete fills it
  // The connection made from `conn`, set by CompleteNamespace: the kubeconfig
  // is read once for the namespace, the settings and the clients.
  std::shared_ptr<kube::Factory> factory;
};

// Complete of the commands that talk to a cluster: the connection factory
// from the connection flags, and the namespace from it; a loading error is
// returned unchanged.
Result<> CompleteNamespace(CommonOptions& options);

}  // namespace lumadm::cmd
