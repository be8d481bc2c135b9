// This host's configuration: where it lives, what its files hold, and the
// data folders they name. Everything here reads the host and returns values;
// nothing here talks to Kubernetes.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "migrate/config/yaml_doc.h"
#include "util/error.h"

namespace lumadm::migrate::config {

// Configuration key ("cassandra-yaml", "kelva-yaml", "jvm-server-options", ...)
// to its document.
using Views = std::map<std::string, Document>;

struct ConfigDirectories {
  std::string cass_config_home;   // holds cassandra.yaml and the JVM options files
  std::string kelva_config_home;  // holds kelva.yaml
};

// Searches the host for the two configuration folders. Both overrides given:
// that pair alone. Otherwise, in this order, the first pair holding both
// files: the home's resources/{cassandra,kelva}/conf, then /etc/kelva/cassandra/
// with /etc/kelva/, then /usr/share/kelva's resources. A folder found by the
// search is returned as the candidate spells it.
Result<ConfigDirectories> FindConfigDirectories(const std::string& cass_config_dir,
                                                const std::string& kelva_config_dir,
                                                const std::string& cassandra_home);

struct HostConfig {
  Views documents;                 // cassandra.yaml without its host-bound settings, kelva.yaml, JVM options
  std::vector<std::string> seeds;  // the seed hosts cassandra.yaml names, loopback left out
};

// Reads cassandra.yaml, kelva.yaml and every jvm*-server.options file under
// the cassandra.yaml folder. A missing YAML file is no error; a missing
// folder is. Empty folders mean the working directory.
Result<HostConfig> ParseConfigFiles(const ConfigDirectories& dirs);

// Steps of ParseConfigFiles, open for tests. Each adds what it read to `into`.
Result<void> parseYaml(const std::string& dir, const std::string& file, Views& into);
// Returns the seeds; removes the host-bound settings from the stored document.
Result<std::vector<std::string>> parseCassandraYaml(const std::string& dir, Views& into);
Result<void> parseJVMOptions(const std::string& path, Views& into);

struct DataPaths {
  // Entry 0 is the data root (the folder above the first data directory);
  // further entries are additional data directories.
  std::vector<std::string> data_directories;
  // Volume name -> folder, for every *_directory / *_directories setting
  // outside the data root.
  std::map<std::string, std::string> other_directories;
};

// Data directories and other directories from the "cassandra-yaml" document
// of `view` (either a run's stored view or its local one). Without data
// directories there, /var/lib/cassandra/data and then the home's data folder
// are tried.
Result<DataPaths> ParseDataPaths(const Views& view, const std::string& cassandra_home);
void reduceTargetDirs(DataPaths& paths);

}  // namespace lumadm::migrate::config
