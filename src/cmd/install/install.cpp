/*
 * Connects the install, uninstall and list commands to the helm layer. Each command first settles
 * its namespace in Complete; install and uninstall then check the Helm settings in Validate, while
 * list checks the storage driver in Complete. The Run methods pass the client factory, a namespace
 * and a fresh set of helm::Deps to the helm functions. ListOptions::Run relies on list_namespace,
 * so Complete has to come before it.
 */
#include "cmd/install/install.h"

#include <cstdlib>

#include "cmd/common/leaf.h"
#include "console/console.h"
#include "helm/tools.h"

namespace lumadm::cmd {

namespace {

// Downloads of the index and of each chart archive end after this long.
constexpr std::chrono::seconds kDownloadLimit{120};

// Sets only the fetcher, which carries the download limit; the other members keep the defaults of
// helm::Deps.
helm::Deps DefaultDeps() {
  helm::Deps d;
  d.fetch = helm::HttpFetcher(kDownloadLimit);
  return d;
}

}  // namespace

Result<> InstallOptions::Complete(cli::Command&, const std::vector<std::string>&) { return CompleteNamespace(*this); }

Result<> InstallOptions::Validate() { return helm::CheckHelmSettings(conn); }

Result<> InstallOptions::Run() { return helm::InstallTools(*factory, namespace_, DefaultDeps()); }

Result<> UninstallOptions::Complete(cli::Command&, const std::vector<std::string>&) {
  return CompleteNamespace(*this);
}

Result<> UninstallOptions::Validate() { return helm::CheckHelmSettings(conn); }

Result<> UninstallOptions::Run() { return helm::UninstallTools(*factory, namespace_, DefaultDeps()); }

Result<> ListOptions::Complete(cli::Command&, const std::vector<std::string>&) {
  TRY(CompleteNamespace(*this));
  // Only an explicit --namespace narrows the listing.
  list_namespace = conn.namespace_.empty() ? "" : namespace_;
  // getenv gives null for an unset variable, which must not become a string, so unset and empty
  // both reach the check as "".
  const char* driver = std::getenv("HELM_DRIVER");
  return helm::ValidateDriver(driver ? driver : "");
}

Result<> ListOptions::Run() {
  // Both steps can fail, and either failure returns before the table is begun, so no partial
  // listing is printed.
  auto releases = TRY(helm::ListReleases(*factory, list_namespace, DefaultDeps()));
  auto rows = TRY(helm::ReleaseRows(releases));
  console::Table({"Application", "Namespace", "Status", "Version", "Updated"}, rows);
  console::BlankLine();
  return {};
}

std::unique_ptr<cli::Command> NewInstallCmd(const Streams& streams) {
  return NewLeaf(LeafSpec{.use = "install [flags]",
                          .short_desc = "install management tools to the cluster",
                          .example = "\n\t# install management tools to the cluster\n\tlumadm install [<args>]\n\n\t"},
                 std::make_shared<InstallOptions>(), streams);
}

std::unique_ptr<cli::Command> NewListCmd(const Streams& streams) {
  return NewLeaf(LeafSpec{.use = "list [release] [flags]",
                          .short_desc = "list all management tool versions",
                          .example = "\n\t# list all tool versions\n\tlumadm list",
                          .silence_usage = true},
                 std::make_shared<ListOptions>(), streams);
}

std::unique_ptr<cli::Command> NewUninstallCmd(const Streams& streams) {
  return NewLeaf(
      LeafSpec{.use = "uninstall [flags]",
               .short_desc = "removes management tools from the cluster",
               .example = "\n\t# remove management tools from the cluster\n\tlumadm uninstall [<args>]\n\n\t"},
      std::make_shared<UninstallOptions>(), streams);
}

}  // namespace lumadm::cmd
