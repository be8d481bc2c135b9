// A simulated KELVA host: a folder laid out like a real installation, whose
// nodetool, cqlsh, sudo and systemctl are small scripts that call the simhost
// executable. lumadm finds them the way it would on a real host: through
// KELVA_HOME (ROOT/kelva) and PATH (ROOT/bin for sudo and systemctl).
#pragma once

#include <string>
#include <vector>

#include "sim/host/description.h"
#include "util/error.h"

namespace lumadm::simhost {

struct HostPaths {
  std::string root;
  std::string home;      // ROOT/kelva, for KELVA_HOME
  std::string bin;       // ROOT/bin, to put first in PATH
  std::string nodetool;  // HOME/resources/cassandra/bin/nodetool
  std::string cassandra_conf;
  std::string kelva_conf;
  std::string data;      // ROOT/var/lib/cassandra/data
  std::string calls_log; // one JSON line per tool run: {"tool", "argv"}
};

HostPaths PathsOf(const std::string& root);

struct CreateOptions {
  std::string description;  // path of the cluster description
  std::string root;         // folder of this host, created if needed
  int node = 0;             // index of this host's node in the description
  std::string state;        // cluster state file; default: the description path + ".state"
  std::string simhost;      // the simhost executable; default: the one built with this library
};

// Lays out the host and returns its paths.
Result<HostPaths> CreateHost(const CreateOptions& options);

// What a host knows about itself (written by CreateHost to ROOT/.simhost/host.json).
struct HostContext {
  HostPaths paths;
  Description description;
  std::string description_path;
  std::string state_path;
  int node = 0;
  const SimNode& Node() const { return description.nodes[static_cast<size_t>(node)]; }
};
Result<HostContext> LoadHost(const std::string& root);

// Runs one stand-in tool as the process it replaces would: writes to the two
// streams and returns the exit status.
int RunTool(const HostContext& host, const std::string& tool, const std::vector<std::string>& args);

// Starts this host's node again (after drain and stopdaemon).
Result<void> StartNode(const HostContext& host);

}  // namespace lumadm::simhost
