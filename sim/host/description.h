// The cluster a simulated KELVA host belongs to, as a JSON description file:
//
// {
//   "cluster_name": "Test Cluster",
//   "server_type": "kelva",            // or "cassandra"
//   "server_version": "6.8.25",        // KELVA version (kelva_version in gossip)
//   "release_version": "4.0.0.6825",   // RELEASE_VERSION in gossip
//   "java_version": "1.8",             // what sjk reports as SpecVersion
//   "num_tokens": 256,                 // 1 gives the single-token status listing
//   "native_port": 9042,               // where cqlsh must connect (argument or cqlshrc [connection] port)
//   "credentials": {"username": "", "password": "", "jmx_username": "", "jmx_password": ""},
//   "nodes": [{"address": "10.0.0.1", "datacenter": "dc1", "rack": "rack1",
//              "host_id": "...", "state": "UN", "load": "1.2 GiB"}],
//   "cassandra_yaml": {...},           // keys merged over the generated cassandra.yaml
//   "jvm_server_options": ["-Xmx4G"],  // lines appended to jvm-server.options
//   "faults": {"nodetool status": {"exit": 2, "stdout": "", "stderr": "error: ..."}},
//   "data": {"group": 999, "file_mode": "0644", "dir_mode": "2750",
//            "links": {"data/app/evil": "/etc/passwd"}}
// }
//
// "data" sets the group and modes of everything under the host's
// var/lib/cassandra and plants symbolic links there (paths relative to it);
// a node may carry its own "data", which replaces the cluster's.
//
// Empty credentials switch authentication off for that tool.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "util/error.h"

namespace lumadm::simhost {

// Group, modes and planted links of a host's data folders; unset fields leave
// what the layout made.
struct DataLayout {
  int64_t group = -1;
  int file_mode = -1;
  int dir_mode = -1;
  std::map<std::string, std::string> links;  // path under var/lib/cassandra -> target
};

struct SimNode {
  std::string address;
  std::string datacenter;
  std::string rack;
  std::string host_id;
  std::string state = "UN";  // status letter and state letter, as nodetool shows them
  std::string load = "1.21 GiB";
  std::optional<DataLayout> data;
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
  int native_port = 9042;
  std::string username, password, jmx_username, jmx_password;
  std::vector<SimNode> nodes;
  nlohmann::json cassandra_yaml = nlohmann::json::object();
  std::vector<std::string> jvm_server_options;
  std::map<std::string, Fault> faults;  // "tool command" -> fault
  DataLayout data;
};

Result<Description> ParseDescription(const nlohmann::json& j);
Result<Description> LoadDescription(const std::string& path);

}  // namespace lumadm::simhost
