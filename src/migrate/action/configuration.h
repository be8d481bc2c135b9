// The import actions: one per `import` command, each doing that command's
// whole job from one configuration and its own options. The commands under
// src/cmd/import only map flags to options, build the configuration, run the
// action and print what it returns.
//
//   action::Configuration cfg{.client = ..., .lock_client = ...};
//   TRY(action::Add(cfg, {.nodetool_path = ...}).Run(spinner));
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string_view>

#include "console/spinner.h"
#include "kube/client.h"
#include "kube/lock.h"
#include "migrate/pods/mgmt_client.h"
#include "util/clock.h"
#include "util/error.h"

namespace lumadm::migrate::action {

// The Lease that lets one import step run at a time in a namespace.
inline constexpr const char* kImportLockName = "migrator.k8ssandra.io";

struct Configuration {
  // The import namespace's client, taught the record's kind (and the
  // LumidorCluster's for a commit).
  kube::Client client;
  // The migrator lock's own client (see kube::LockSettings).
  kube::Client lock_client;
  // Drives the waits, the pauses and the lock; it must outlive the run.
  Clock* clock = &SystemClock();
  // The imported pods' management API, one client for the run.
  std::shared_ptr<pods::MgmtClient> mgmt = std::make_shared<pods::MgmtClient>();
  // Set for a dry run: `client` is then a dry-run client writing its plan
  // here (see kube::Client::WithDryRun), and no lock is taken.
  std::shared_ptr<kube::DryRunLog> dry_run;
};

// Makes the configuration a dry run's: the client's writes become
// server-side dry runs recorded in the returned plan.
std::shared_ptr<kube::DryRunLog> StartDryRun(Configuration& cfg);

// The migrator lock of one writing action, held from Enter until Release or
// the scope's end: no other import run reads the record, stops a database or
// starts one meanwhile. A dry run's scope takes no lock and fences nothing.
class LockScope {
 public:
  // Waits (without a time limit) until this run holds the lock, and says so.
  static Result<LockScope> Enter(Configuration& cfg, console::Spinner* spinner);

  // Right before a step that cannot be taken back: proves the lock is still
  // held (see kube::HeldLock::Fence); nothing in a dry run.
  Result<void> Fence(std::string_view step);
  // The fence as the drivers below take it; valid while the scope lives.
  std::function<Result<void>(std::string_view)> Fencer();
  void Release();

 private:
  std::optional<kube::HeldLock> held_;
};

}  // namespace lumadm::migrate::action
