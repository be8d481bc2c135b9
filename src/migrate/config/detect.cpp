/*
 * Settles the home first, from the option or else the environment, because two of the three
 * nodetool candidates are built from it.
 */
#include "migrate/config/detect.h"

#include <cstdlib>

#include "migrate/config/fs.h"

namespace lumadm::migrate::config {

Result<Installation> DetectInstallation(const std::string& cassandra_home, const std::string& nodetool_path) {
  Installation inst;
  if (!cassandra_home.empty()) {
    if (!TRY(PathExists(cassandra_home))) return Fail("cassandra-home is invalid");
    inst.home = cassandra_home;
  } else if (const char* env = std::getenv("KELVA_HOME"); env != nullptr && *env != '\0') {
    if (!TRY(PathExists(env))) return Fail("KELVA_HOME env variable is invalid");
    inst.home = env;
  }

  if (!nodetool_path.empty()) {
    // An explicit path is taken as given, with no existence test.
    inst.nodetool = nodetool_path;
    return inst;
  }
  // JoinPath skips empty elements, so an empty home makes the last candidate "bin/nodetool".
  for (const auto& candidate : {FixedPath("/usr/bin/nodetool"),
                                JoinPath({inst.home, "resources", "cassandra", "bin", "nodetool"}),
                                JoinPath({inst.home, "bin", "nodetool"})}) {
    // A failed query ends the search with its error instead of moving on.
    if (TRY(PathExists(candidate))) {
      inst.nodetool = candidate;
      return inst;
    }
  }
  return Fail("unable to detect correct location of nodetool");
}

}  // namespace lumadm::migrate::config
