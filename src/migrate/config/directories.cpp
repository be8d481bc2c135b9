// Where this host keeps cassandra.yaml and kelva.yaml.
#include "migrate/config/fs.h"
#include "migrate/config/host_config.h"

namespace lumadm::migrate::config {

namespace {

// Tests one candidate pair; true when both files are there.
Result<bool> PairHolds(const std::string& cass_dir, const std::string& kelva_dir) {
  auto cass = PathExists(JoinPath({cass_dir, "cassandra.yaml"}));
  if (!cass) return FailWrap("Unable to read cassandra.yaml", cass.error());
  auto kelva = PathExists(JoinPath({kelva_dir, "kelva.yaml"}));
  if (!kelva) return FailWrap("Unable to read kelva.yaml", kelva.error());
  return *cass && *kelva;
}

}  // namespace

// The fixed pairs are tried only while no kelva.yaml folder is known, so a
// lone kelva-config-dir leaves only the home pair, which then replaces it; a
// lone cass-config-dir is replaced by whichever pair is taken.
Result<ConfigDirectories> FindConfigDirectories(const std::string& cass_config_dir,
                                                const std::string& kelva_config_dir,
                                                const std::string& cassandra_home) {
  if (!cass_config_dir.empty() && !kelva_config_dir.empty()) {
    if (!TRY(PairHolds(cass_config_dir, kelva_config_dir))) {
      return Failf("unable to find configuration files: {}, {}", JoinPath({cass_config_dir, "cassandra.yaml"}),
                   JoinPath({kelva_config_dir, "kelva.yaml"}));
    }
    return ConfigDirectories{cass_config_dir, kelva_config_dir};
  }
  ConfigDirectories found{cass_config_dir, kelva_config_dir};
  auto take = [&](const std::string& cass, const std::string& kelva) -> Result<void> {
    if (TRY(PairHolds(cass, kelva))) found = {cass, kelva};
    return {};
  };
  if (!cassandra_home.empty()) {
    TRY(take(JoinPath({cassandra_home, "resources", "cassandra", "conf"}),
             JoinPath({cassandra_home, "resources", "kelva", "conf"})));
  }
  if (found.kelva_config_home.empty()) TRY(take(FixedPath("/etc/kelva/cassandra/"), FixedPath("/etc/kelva/")));
  if (found.kelva_config_home.empty()) {
    const std::string share = FixedPath("/usr/share/kelva");
    TRY(take(JoinPath({share, "resources", "cassandra", "conf"}), JoinPath({share, "resources", "kelva", "conf"})));
  }
  if (found.cass_config_home.empty() || found.kelva_config_home.empty()) {
    return Fail("unable to find kelva.yaml and cassandra.yaml, please use config path overrides");
  }
  return found;
}

}  // namespace lumadm::migrate::config
