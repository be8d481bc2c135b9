// The cluster a simulated KELVA host belongs to, as a JSON description file:
//
// {
//   "cluster_name": "Test Cluster",
//   "server_type": "kelva",            // or "cassandra"
//   "server_version": "6.8.25",        // KELVA version (kelva_version in gossip)
//   "release_version": "4.0.0.6825",   // RELEASE_VERSION in gossip
//   "java_version": "1.8",             // what sjk reports as SpecVersion
//   "num_tokens": 256,                 // 1 gives the single-token status listing
//   "credentials": {"username": "", "password": "", "jmx_username": "", "jmx_password": ""},
//   "nodes": [{"address": "10.0.0.1", "datacenter": "dc1", "rack": "rack1",
//              "host_id": "...", "state": "UN", "load": "1.2 GiB"}],
//   "cassandra_yaml": {...},           // keys merged over the generated cassandra.yaml
//   "jvm_server_options": ["-Xmx4G"],  // lines appended to jvm-server.options
//   "faults": {"nodetool status": {"exit": 2, "stdout": "", "stderr": "error: ..."}}
// }
//
// Empty credentials switch authentication off for that tool.
#pragma once

#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "util/error.h"

namespace lumadm::simhost {

struct SimNode {
  std::string address;
  std::string datacenter;
  std::string rack;
  std::string host_id;
  std::string state = "UN";  // status letter and state letter, as nodetool shows them
  std::string load = "1.21 GiB";
};

struct Fault {
  int exit = 1;
  std::string out;
  std::string err;
};

struct Description {
  std::string cluster_name = "Test Cluster";
  std::string server_type = "kelva";
  std::string server_version = "6.8.25";
  std::string release_version = "4.0.0.6825";
  std::string java_version = "1.8";
  int num_tokens = 256;
  std::string username, password, jmx_username, jmx_password;
  std::vector<SimNode> nodes;
  nlohmann::json cassandra_yaml = nlohmann::json::object();
  std::vector<std::string> jvm_server_options;
  std::map<std::string, Fault> faults;  // "tool command" -> fault
};

Result<Description> ParseDescription(const nlohmann::json& j);
Result<Description> LoadDescription(const std::string& path);

}  // namespace lumadm::simhost
