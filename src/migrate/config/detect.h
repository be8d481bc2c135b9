// Where the host's database installation lives: its home and nodetool.
#pragma once

#include <string>

#include "util/error.h"

namespace lumadm::migrate::config {

struct Installation {
  std::string home;      // may be empty
  std::string nodetool;  // never empty on success
};

// cassandra_home and nodetool_path are the command's options, each possibly
// empty. Without a home option, KELVA_HOME is read. Without a nodetool option,
// /usr/bin/nodetool, HOME/resources/cassandra/bin/nodetool and HOME/bin/nodetool
// are tried in this order (relative to the working directory when no home is known).
Result<Installation> DetectInstallation(const std::string& cassandra_home, const std::string& nodetool_path);

}  // namespace lumadm::migrate::config
