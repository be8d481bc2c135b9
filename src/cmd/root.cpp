#include "cmd/root.h"

#include "cmd/common/leaf.h"
#include "cmd/import/import.h"
#include "cmd/install/install.h"
#include "cmd/ports/ports.h"
#include "cmd/register/register.h"
#include "cmd/version/version.h"

namespace lumadm::cmd {

std::unique_ptr<cli::Command> NewRootCmd(const Streams& streams) {
  auto root = NewGroup("lumadm [subcommand] [flags]");
  // Subcommands, in the order they are attached (help lists them sorted).
  root->Add(NewInstallCmd(streams));
  root->Add(NewListCmd(streams));
  root->Add(NewUninstallCmd(streams));
  root->Add(NewImportCmd(streams));
  root->Add(NewPortsCmd(streams));
  root->Add(NewRegisterCmd(streams));
  root->Add(NewVersionCmd(streams));
  return root;
}

}  // namespace lumadm::cmd
