/*
 * Exposes cluster registration as one leaf command. AddFlags binds the flags to the fields of one
 * RegisterFlags value, and Run builds the settings from that same value and passes them to
 * registration::Register, so parsing has to come before Run. The result of Register is returned
 * unchanged.
 */
#include "cmd/register/register.h"

#include <memory>

#include "cmd/common/leaf.h"
#include "register/procedure.h"
#include "register/settings.h"

namespace lumadm::cmd {

namespace {

// Works on two clusters named by their own kubeconfig files and contexts, so
// it has none of the connection flags and a single run step.
struct RegisterOptions {
  // AddFlags hands out pointers to these fields, so the object has to stay alive and in place
  // until parsing is over; NewRegisterCmd holds it in a shared_ptr.
  registration::RegisterFlags flags;

  void AddFlags(cli::FlagSet& f) {
    f.String("source-kubeconfig", 0, &flags.source_kubeconfig, "",
             "path to source cluster's kubeconfig file - defaults to KUBECONFIG then ~/.kube/config");
    f.String("dest-kubeconfig", 0, &flags.dest_kubeconfig, "",
             "path to destination cluster's kubeconfig file - defaults to KUBECONFIG then ~/.kube/config");
    f.String("source-context", 0, &flags.source_context, "", "context name for source cluster");
    f.String("dest-context", 0, &flags.dest_context, "", "context name for destination cluster");
    f.String("destination-name", 0, &flags.destination_name, "",
             "name for remote clientConfig and secret on destination cluster");
    // Only the two contexts are mandatory. The kubeconfig paths and the destination name default
    // to empty text, which goes on to NewRegistrationSettings as it is.
    f.MarkRequired("source-context");
    f.MarkRequired("dest-context");
  }

  Result<> Run() { return registration::Register(registration::NewRegistrationSettings(flags)); }
};

}  // namespace

std::unique_ptr<cli::Command> NewRegisterCmd(const Streams& streams) {
  LeafSpec spec{
      .use = "register [flags]",
      .short_desc = "register a data plane into the control plane.",
      .long_desc = "register creates a ServiceAccount on a source cluster, copies its credentials and then creates a "
                   "secret containing them on the destination cluster. It then also creates a ClientConfig on the "
                   "destination cluster to reference the secret.",
  };
  return NewLeaf(spec, std::make_shared<RegisterOptions>(), streams);
}

}  // namespace lumadm::cmd
