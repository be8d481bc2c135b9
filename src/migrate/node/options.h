// What a command run on a database host (import add, import rollback) is
// told.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "kube/access.h"
#include "migrate/pods/mgmt_client.h"
#include "util/clock.h"
#include "util/error.h"

namespace lumadm::migrate {

struct HostNodeOptions {
  std::string nodetool_path;
  std::string cassandra_home;
  std::string kelva_config_dir;
  std::string cass_config_dir;
  Clock* clock = &SystemClock();  // drives the pauses and the waits
  pods::MgmtClient* mgmt = nullptr;  // the pods' management API; required
  // The JMX login for nodetool; an empty user runs it without one.
  std::string jmx_username;
  std::string jmx_password;
  // The host's own start-up of the database (disabled once the node runs in
  // its pod, enabled again by a rollback).
  std::string host_service = "kelva";
  // Runs every read and check, sends the writes as server-side dry runs
  // (the client must be a dry-run client), and touches nothing on the host:
  // see Planned().
  bool dry_run = false;
  // Asked right before each step that cannot be taken back (a drain, a
  // stop, a pod's creation or deletion): an error stops the run before it.
  // Unset, nothing is asked (a dry run, or a run that holds no lock).
  std::function<Result<void>(std::string_view step)> fence;
  // The rights the command checked before it took the lock; every write of
  // the run's steps must be among them. Empty: none are compared (the node
  // layer run on its own).
  std::vector<kube::Access> rights;
};

// Asks the fence of `options`, if any, before `step`.
inline Result<void> FenceBefore(const HostNodeOptions& options, std::string_view step) {
  if (!options.fence) return {};
  return options.fence(step);
}

}  // namespace lumadm::migrate
