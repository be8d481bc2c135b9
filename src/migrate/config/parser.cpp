#include "migrate/config/parser.h"

#include "migrate/config/fs.h"

namespace lumadm::migrate::config {

std::string SuperuserSecretName() { return fmt::format("{}-superuser", kConfigMapName); }

Result<std::unique_ptr<ConfigParser>> NewParser(const kube::Client& client, const std::string& namespace_,
                                                const std::string& cass_config_dir,
                                                const std::string& kelva_config_dir, bool find_directories,
                                                const std::string& cassandra_home) {
  auto p = std::make_unique<ConfigParser>();
  p->CassConfigHome = cass_config_dir;
  p->KelvaConfigHome = kelva_config_dir;
  p->CassandraHome = cassandra_home;
  p->Namespace = namespace_;
  p->NamespacedClient = client;
  p->RawClient = client.InNamespace("");
  p->findDirectories = find_directories;
  if (find_directories) TRY(p->FindConfigDirectories());
  return p;
}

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

// Both overrides given: that pair alone. Otherwise, in this order, the first
// pair holding both files: the home's resources/{cassandra,kelva}/conf, then
// /etc/kelva/cassandra/ with /etc/kelva/, then /usr/share/kelva's resources.
// The fixed pairs are tried only while KelvaConfigHome is empty, so a lone
// kelva-config-dir leaves only the home pair, which then replaces it.
Result<void> ConfigParser::FindConfigDirectories() {
  if (!CassConfigHome.empty() && !KelvaConfigHome.empty()) {
    if (!TRY(PairHolds(CassConfigHome, KelvaConfigHome))) {
      return Failf("unable to find configuration files: {}, {}", JoinPath({CassConfigHome, "cassandra.yaml"}),
                   JoinPath({KelvaConfigHome, "kelva.yaml"}));
    }
    return {};
  }
  auto take = [&](const std::string& cass, const std::string& kelva) -> Result<void> {
    if (TRY(PairHolds(cass, kelva))) {
      CassConfigHome = cass;
      KelvaConfigHome = kelva;
    }
    return {};
  };
  if (!CassandraHome.empty()) {
    TRY(take(JoinPath({CassandraHome, "resources", "cassandra", "conf"}),
             JoinPath({CassandraHome, "resources", "kelva", "conf"})));
  }
  if (KelvaConfigHome.empty()) TRY(take(FixedPath("/etc/kelva/cassandra/"), FixedPath("/etc/kelva/")));
  if (KelvaConfigHome.empty()) {
    const std::string share = FixedPath("/usr/share/kelva");
    TRY(take(JoinPath({share, "resources", "cassandra", "conf"}), JoinPath({share, "resources", "kelva", "conf"})));
  }
  if (CassConfigHome.empty() || KelvaConfigHome.empty()) {
    return Fail("unable to find kelva.yaml and cassandra.yaml, please use config path overrides");
  }
  return {};
}

}  // namespace lumadm::migrate::config
