// One real Apache Cassandra node for the real-db tests, from the jars
// scripts/fetch-database put into tools/cassandra/lib: its configuration,
// data and a host-like bin/ folder (nodetool and cqlsh as launch scripts
// over the jars and the PyPI package) under one folder, the database a
// child process that is killed when the node goes.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/process.h"
#include "util/error.h"

namespace lumadm::testing {

struct RealNodeOptions {
  std::string address;  // listen and client address (the test network's)
  std::string cluster = "Real Test";
  std::string datacenter = "dc1", rack = "rack1";
  std::string seeds;  // "addr:7000,...": itself when empty
  // The data, commit log, hints and saved caches folders go below this
  // (<storage>/data, /commitlog, ...); <dir>/data when empty.
  std::string storage;
  // JMX listens on the loopback only: nodes sharing a network need one each.
  int jmx_port = 7199;
  // A JMX login (its password file), as hosts that secure nodetool have;
  // none when the user is empty.
  std::string jmx_user, jmx_password;
  // A command the database runs under (its host's view of the files: the
  // hosts share one layout of paths, each with its own folders behind them).
  std::vector<std::string> wrap;
  // The first node of a ring makes the default superuser; the others find it.
  bool makes_superuser = true;
  // A node joining an empty ring needs no streaming: it takes its tokens at
  // once, as a seed does.
  bool auto_bootstrap = true;
};

// The command prefix that shows `own` at the path `shared` to what it runs
// (a mount namespace of its own with a bind mount); nothing when the two
// are the same folder.
std::vector<std::string> HostView(const std::string& own, const std::string& shared);

// Where scripts/fetch-database put the database; empty when it did not.
std::string RealDatabaseTools();

class RealNode {
 public:
  RealNode(std::string dir, RealNodeOptions options);
  ~RealNode();

  // Starts the database and waits until it serves clients and (when it
  // makes it) its default superuser (cassandra/cassandra) exists.
  Result<void> Start(std::chrono::seconds limit = std::chrono::seconds(180));
  // Kills it at once, as a power cut would.
  void Kill();
  // Whether the database this started still runs (a stopdaemon ends it).
  bool Running() const { return process_ != nullptr && process_->Running(); }

  const std::string& Address() const { return options_.address; }
  int JmxPort() const { return options_.jmx_port; }
  // Writes the configuration again with other seeds, for the next start.
  void SetSeeds(const std::string& seeds);
  // The database in the foreground as one command (bin/cassandra), for a
  // start by someone else: the management-API stand-in of the node's pod.
  std::string Command() const { return dir_ + "/bin/cassandra"; }
  // The host's tools as lumadm runs them: bin/nodetool, bin/cqlsh beside it.
  std::string Nodetool() const { return dir_ + "/bin/nodetool"; }
  // nodetool with the node's JMX login, for the test's own calls.
  std::string AdminNodetool() const { return dir_ + "/bin/nodetool-admin"; }
  std::string Cqlsh() const { return dir_ + "/bin/cqlsh"; }
  std::string Log() const;

 private:
  void WriteConfiguration();
  std::string dir_;
  RealNodeOptions options_;
  std::unique_ptr<BackgroundProcess> process_;
};

// Makes a simulated KELVA host's bin/ (its nodetool and cqlsh) the real
// node's tools: cqlsh as it is, nodetool behind the test filter that adds
// what a KELVA node's nodetool prints and Apache Cassandra's does not (the
// KELVA gossip state, the Java version KELVA reports), and nothing else.
void InstallHostTools(const std::string& bin, const RealNode& node);

// cqlsh as the default superuser against the node: the statements given,
// or (when `file` is not empty) a file of them.
ProcessResult Cql(const RealNode& node, const std::string& statements, const std::string& file = "");
// Every row of ks.t ("k|v", sorted) read through the node at `consistency`,
// with k in [from, to).
std::vector<std::string> Rows(const RealNode& node, const std::string& consistency = "ONE", int from = 0,
                              int to = 1 << 30);
// CQL that writes rows k in [from, to) ("row <k>") of ks.t at `consistency`.
std::string RowWrites(int from, int to, const std::string& consistency);
// The node's own host ID, from its nodetool info.
std::string HostId(const RealNode& node);

}  // namespace lumadm::testing
