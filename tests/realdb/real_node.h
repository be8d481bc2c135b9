// One real Apache Cassandra node for the real-db tests, from the jars
// scripts/fetch-database put into tools/cassandra/lib: its configuration,
// data and a host-like bin/ folder (nodetool and cqlsh as launch scripts
// over the jars and the PyPI package) under one folder, the database a
// child process that is killed when the node goes.
#pragma once

#include <chrono>
#include <memory>
#include <string>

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
};

// Where scripts/fetch-database put the database; empty when it did not.
std::string RealDatabaseTools();

class RealNode {
 public:
  RealNode(std::string dir, RealNodeOptions options);
  ~RealNode();

  // Starts the database and waits until it serves clients and its default
  // superuser (cassandra/cassandra) logs in.
  Result<void> Start(std::chrono::seconds limit = std::chrono::seconds(180));
  // Kills it at once, as a power cut would.
  void Kill();
  // Whether the database this started still runs (a stopdaemon ends it).
  bool Running() const { return process_ != nullptr && process_->Running(); }

  const std::string& Address() const { return options_.address; }
  // The database in the foreground as one command (bin/cassandra), for a
  // start by someone else: the management-API stand-in of the node's pod.
  std::string Command() const { return dir_ + "/bin/cassandra"; }
  // The host's tools as lumadm runs them: bin/nodetool, bin/cqlsh beside it.
  std::string Nodetool() const { return dir_ + "/bin/nodetool"; }
  std::string Cqlsh() const { return dir_ + "/bin/cqlsh"; }
  std::string Log() const;

 private:
  std::string dir_;
  RealNodeOptions options_;
  std::unique_ptr<BackgroundProcess> process_;
};

// Makes a simulated KELVA host's bin/ (its nodetool and cqlsh) the real
// node's tools: cqlsh as it is, nodetool behind the test filter that adds
// what a KELVA node's nodetool prints and Apache Cassandra's does not (the
// KELVA gossip state, the Java version KELVA reports), and nothing else.
void InstallHostTools(const std::string& bin, const RealNode& node);

}  // namespace lumadm::testing
