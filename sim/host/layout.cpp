// The host folder: installation home, configuration files, data folders with
// files in them, and the stand-in tool scripts.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <yaml-cpp/yaml.h>

#include "sim/host/host.h"
#include "sim/host/state.h"

namespace lumadm::simhost {

namespace fs = std::filesystem;

// Pure text work that touches no file. CreateHost and LoadHost both use it, so the root is all
// that is needed to find the rest again. The root should come without a trailing slash, as
// CreateHost makes it.
HostPaths PathsOf(const std::string& root) {
  HostPaths p;
  p.root = root;
  p.home = root + "/kelva";
  p.bin = root + "/bin";
  p.nodetool = p.home + "/resources/cassandra/bin/nodetool";
  p.cassandra_conf = p.home + "/resources/cassandra/conf";
  p.kelva_conf = p.home + "/resources/kelva/conf";
  p.data = root + "/var/lib/cassandra/data";
  p.calls_log = root + "/.simhost/calls.log";
  return p;
}

namespace {

// Replaces an existing file; the parent folder must already exist.
Result<void> WriteFile(const std::string& path, const std::string& content, fs::perms mode = fs::perms(0644)) {
  std::ofstream out(path, std::ios::trunc);
  out << content;
  // Closed before the test, because a full disk may only show when the buffer is flushed.
  out.close();
  if (!out) return Failf("unable to write {}", path);
  std::error_code ec;
  // Set explicitly because the umask narrows the mode a new file gets, and the tool scripts need
  // their execute bits.
  fs::permissions(path, mode, ec);
  if (ec) return Failf("unable to set the mode of {}: {}", path, ec.message());
  return {};
}

// Inside single quotes the shell takes everything literally except the quote itself, so that one
// closes the text, adds an escaped quote and opens it again: it's becomes 'it'\''s'.
std::string ShellQuote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  return out + "'";
}

std::string Seeds(const Description& d) {
  // The first node of each datacenter, as real clusters commonly list them.
  std::string seeds;
  std::vector<std::string> seen;
  for (const auto& n : d.nodes) {
    if (std::find(seen.begin(), seen.end(), n.datacenter) != seen.end()) continue;
    seen.push_back(n.datacenter);
    if (!seeds.empty()) seeds += ",";
    // The port repeats the storage_port written by CassandraYaml. A cluster with nodes in "east",
    // "east" and "west" gives two entries, the first and the third node.
    seeds += n.address + ":7000";
  }
  return seeds;
}

// Writes the standard settings as text, then lays the description's cassandra_yaml over them. The
// folders named here must match those CreateHost makes under the same root.
std::string CassandraYaml(const Description& d, const SimNode& node, const std::string& root) {
  const std::string lib = root + "/var/lib/cassandra";
  std::ostringstream t;
  t << "# Cassandra storage config YAML\n"
    << "cluster_name: '" << d.cluster_name << "'\n"
    << "num_tokens: " << d.num_tokens << "\n"
    << "hinted_handoff_enabled: true\n"
    << "max_hint_window_in_ms: 10800000 # 3 hours\n"
    << "authenticator: " << (d.username.empty() ? "AllowAllAuthenticator" : "PasswordAuthenticator") << "\n"
    << "authorizer: " << (d.username.empty() ? "AllowAllAuthorizer" : "CassandraAuthorizer") << "\n"
    << "partitioner: org.apache.cassandra.dht.Murmur3Partitioner\n"
    << "data_file_directories:\n    - " << lib << "/data\n"
    << "commitlog_directory: " << lib << "/commitlog\n"
    << "hints_directory: " << lib << "/hints\n"
    << "saved_caches_directory: " << lib << "/saved_caches\n"
    << "cdc_enabled: false\n"
    << "cdc_raw_directory: " << lib << "/cdc_raw\n"
    << "disk_failure_policy: stop\n"
    << "key_cache_size_in_mb:\n"
    << "commitlog_sync: periodic\n"
    << "commitlog_sync_period_in_ms: 10000\n"
    << "seed_provider:\n"
    << "    - class_name: org.apache.cassandra.locator.SimpleSeedProvider\n"
    << "      parameters:\n"
    << "          - seeds: \"" << Seeds(d) << "\"\n"
    << "concurrent_reads: 32\n"
    << "concurrent_writes: 32\n"
    << "storage_port: 7000\n"
    << "listen_address: " << node.address << "\n"
    << "start_native_transport: true\n"
    << "native_transport_port: " << d.native_port << "\n"
    << "rpc_address: " << node.address << "\n"
    << "endpoint_snitch: GossipingPropertyFileSnitch\n"
    << "server_encryption_options:\n"
    << "  internode_encryption: none\n"
    << "  keystore: conf/.keystore\n"
    << "  keystore_password: cassandra\n";
  // Without overrides the text is returned as written, comments included. The other path goes
  // through the YAML parser, which drops them.
  if (d.cassandra_yaml.empty()) return t.str();
  // Overridden settings are written as JSON, which YAML reads with the same
  // types: a text "true" stays quoted text, as a careful operator wrote it.
  YAML::Node doc = YAML::Load(t.str());
  // The old keys go first, or the file would hold the same key twice. An override replaces the
  // whole value: an object given for seed_provider is not merged with the one above.
  for (const auto& [k, v] : d.cassandra_yaml.items()) doc.remove(k);
  YAML::Emitter out;
  out << doc;
  std::string text = std::string(out.c_str()) + "\n";
  // Each override becomes one line at the top level, such as "num_tokens": 16. Nested values stay
  // on that line as JSON, so no indentation is needed.
  for (const auto& [k, v] : d.cassandra_yaml.items()) text += nlohmann::json(k).dump() + ": " + v.dump() + "\n";
  return text;
}

std::string KelvaYaml(const Description& d) {
  return "# KELVA server configuration\n"
         "node_health_options:\n"
         "  refresh_rate_ms: 50000\n"
         "  uptime_ramp_up_period_seconds: 10800\n"
         "  dropped_mutation_window_minutes: 30\n"
         "server_id: '" + d.cluster_name + "'\n"
         "audit_logging_options:\n"
         "  enabled: false\n"
         "  logger: SLF4JAuditWriter\n"
         "lease_metrics_options:\n"
         "  enabled: false\n"
         "  ttl_seconds: 604800\n";
}

std::string JvmServerOptions(const Description& d) {
  std::string s =
      "###########################################################################\n"
      "#                             jvm-server.options                          #\n"
      "###########################################################################\n"
      "\n"
      "# enable assertions. highly suggested for prod systems.\n"
      "-ea\n"
      "\n"
      "-XX:+UseThreadPriorities\n"
      "-XX:+HeapDumpOnOutOfMemoryError\n"
      "-Xss256k\n"
      "-XX:StringTableSize=1000003\n"
      "-XX:+AlwaysPreTouch\n"
      "-XX:-UseBiasedLocking\n"
      "-XX:+UseTLAB\n"
      "-XX:+ResizeTLAB\n"
      "-XX:+UseNUMA\n"
      "-XX:+PerfDisableSharedMem\n"
      "-Djava.net.preferIPv4Stack=true\n"
      "#-Xms4G\n"
      "#-Xmx4G\n"
      "-Dcassandra.jmx.local.port=7199\n"
      "-Djdk.nio.maxCachedBufferSize=1048576\n";
  // The description's lines come last, so a flag that is also set above appears a second time
  // after the fixed one.
  for (const auto& line : d.jvm_server_options) s += line + "\n";
  return s;
}

const char* kJvm8Options =
    "### CMS Settings\n"
    "-XX:+UseParNewGC\n"
    "-XX:+UseConcMarkSweepGC\n"
    "-XX:+CMSParallelRemarkEnabled\n"
    "-XX:SurvivorRatio=8\n"
    "-XX:MaxTenuringThreshold=1\n"
    "-XX:CMSInitiatingOccupancyFraction=75\n"
    "-XX:+UseCMSInitiatingOccupancyOnly\n"
    "-XX:CMSWaitDuration=10000\n"
    "-XX:+CMSParallelInitialMarkEnabled\n"
    "-XX:+CMSEdenChunksRecordAlways\n"
    "-XX:ThreadPriorityPolicy=42\n";

// Written beside the Java 8 options whatever java_version says, so both files are present on each
// host.
const char* kJvm11Options =
    "### CMS Settings\n"
    "-XX:+UseConcMarkSweepGC\n"
    "-XX:+CMSParallelRemarkEnabled\n"
    "-XX:SurvivorRatio=8\n"
    "-XX:MaxTenuringThreshold=1\n"
    "-Djdk.attach.allowAttachSelf=true\n"
    "--add-exports java.base/jdk.internal.misc=ALL-UNNAMED\n";

// Group and modes of everything under the data root (the root included),
// then the planted links, which keep their own (link) metadata.
Result<void> ApplyDataLayout(const std::string& lib, const DataLayout& data) {
  // The list is complete before the first change, so a new folder mode cannot cut the walk short.
  // The iterator does not enter linked folders, such as those planted by an earlier run.
  std::vector<std::string> paths{lib};
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(lib, ec); !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    paths.push_back(it->path().string());
  }
  if (ec) return Failf("unable to walk {}: {}", lib, ec.message());
  for (const auto& path : paths) {
    struct stat st {};
    // chmod follows links, so without this skip a link planted earlier would have the mode of its
    // target changed, for instance /etc/passwd.
    if (::lstat(path.c_str(), &st) != 0 || S_ISLNK(st.st_mode)) continue;
    // The user id -1 leaves the owner as it is. The group is set before the mode because changing
    // it can clear the set-id bits of a file.
    if (data.group >= 0 && ::lchown(path.c_str(), static_cast<uid_t>(-1), static_cast<gid_t>(data.group)) != 0) {
      return Failf("unable to give {} the group {}: {}", path, data.group, std::strerror(errno));
    }
    // Folders and files have separate modes, and -1 leaves the present one.
    const int mode = S_ISDIR(st.st_mode) ? data.dir_mode : data.file_mode;
    if (mode >= 0 && ::chmod(path.c_str(), static_cast<mode_t>(mode)) != 0) {
      return Failf("unable to set the mode of {}: {}", path, std::strerror(errno));
    }
  }
  // Runs after the modes are set, so a parent folder made here does not get dir_mode.
  for (const auto& [rel, target] : data.links) {
    const fs::path link = fs::path(lib) / rel;
    fs::create_directories(link.parent_path(), ec);
    // Removes an earlier link, not its target, so that creating the host again does not fail on
    // it. Only the last step is tested: if the folder is missing or the old entry remains,
    // creating the link fails too.
    fs::remove(link, ec);
    fs::create_symlink(target, link, ec);
    if (ec) return Failf("unable to plant the link {}: {}", link.string(), ec.message());
  }
  return {};
}

}  // namespace

// The order matters: folders before files, files before the data layout that is applied to them,
// and host.json near the end, so that LoadHost does not find a new host that was only half laid
// out. Running it again on the same root rewrites the files.
Result<HostPaths> CreateHost(const CreateOptions& options) {
  auto d = TRY(LoadDescription(options.description));
  // The sign is tested before the cast, since -1 would turn into a huge index. The reference to
  // the node taken below relies on this check.
  if (options.node < 0 || static_cast<size_t>(options.node) >= d.nodes.size()) {
    return Failf("node {} is not in the description, which has {} nodes", options.node, d.nodes.size());
  }
  if (options.root.empty()) return Fail("the host folder (--root) is empty");
  std::error_code ec;
  // The root is written into cassandra.yaml and the scripts, which may be used from any working
  // folder, so it must be absolute. Normalizing keeps a trailing slash, which the loop removes:
  // "/tmp/h0/" becomes "/tmp/h0".
  std::string root = fs::absolute(options.root, ec).lexically_normal().string();
  if (ec) return Failf("bad host folder {}: {}", options.root, ec.message());
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  std::string description = fs::absolute(options.description).lexically_normal().string();
  // The default is derived from the description's path, so hosts made from one description share a
  // state file without being told. With a state path of their own, all hosts of a cluster must be
  // given the same one.
  std::string state = options.state.empty() ? description + ".state" : fs::absolute(options.state).string();
  std::string simhost = options.simhost.empty() ? std::string(SIMHOST_BINARY) : options.simhost;
  const SimNode& node = d.nodes[static_cast<size_t>(options.node)];

  HostPaths p = PathsOf(root);
  const std::string lib = root + "/var/lib/cassandra";
  for (const auto& dir : {p.home + "/resources/cassandra/bin", p.cassandra_conf, p.kelva_conf, p.bin,
                          root + "/.simhost", p.data + "/system/local-7ad54392bcdd35a684174e047860b377",
                          p.data + "/app/users-3b1e6ca0a1d211eeb7d3b1c1e5a1c2d3", lib + "/commitlog", lib + "/hints",
                          lib + "/saved_caches", lib + "/cdc_raw"}) {
    // Folders that already exist are not an error, which lets a host be created over an earlier
    // one.
    fs::create_directories(dir, ec);
    if (ec) return Failf("unable to create {}: {}", dir, ec.message());
  }
  TRY(WriteFile(p.cassandra_conf + "/cassandra.yaml", CassandraYaml(d, node, root)));
  TRY(WriteFile(p.cassandra_conf + "/jvm-server.options", JvmServerOptions(d)));
  TRY(WriteFile(p.cassandra_conf + "/jvm8-server.options", kJvm8Options));
  TRY(WriteFile(p.cassandra_conf + "/jvm11-server.options", kJvm11Options));
  TRY(WriteFile(p.kelva_conf + "/kelva.yaml", KelvaYaml(d)));
  for (const auto& [file, content] : std::vector<std::pair<std::string, std::string>>{
           {p.data + "/system/local-7ad54392bcdd35a684174e047860b377/nb-1-big-Data.db", "local sstable\n"},
           {p.data + "/app/users-3b1e6ca0a1d211eeb7d3b1c1e5a1c2d3/nb-1-big-Data.db", "users sstable\n"},
           {p.data + "/app/users-3b1e6ca0a1d211eeb7d3b1c1e5a1c2d3/nb-1-big-Index.db", "users index\n"},
           {lib + "/commitlog/CommitLog-7-1623251077.log", "commit log\n"},
           {lib + "/hints/" + node.host_id + "-1623251077-2.hints", "hints\n"},
           {lib + "/saved_caches/KeyCache-f.db", "key cache\n"}}) {
    TRY(WriteFile(file, content));
  }
  // Has to follow the writes above, since it changes only what exists by now. A node's own layout
  // is used whole, with no field taken from the cluster's.
  TRY(ApplyDataLayout(lib, node.data ? *node.data : d.data));
  // The scripts differ only in the tool name they pass on. exec replaces the shell, so the exit
  // status and signals are those of simhost itself, and "$@" hands over arguments with blanks
  // unbroken. Both paths are quoted because they may contain blanks too.
  auto script = [&](const std::string& tool) {
    return "#!/bin/sh\nexec " + ShellQuote(simhost) + " tool --root " + ShellQuote(root) + " " + tool + " \"$@\"\n";
  };
  TRY(WriteFile(p.nodetool, script("nodetool"), fs::perms(0755)));
  TRY(WriteFile(p.home + "/resources/cassandra/bin/cqlsh", script("cqlsh"), fs::perms(0755)));
  // sudo and systemctl go to the folder meant for the front of PATH, while nodetool and cqlsh are
  // found through the installation home.
  TRY(WriteFile(p.bin + "/sudo", script("sudo"), fs::perms(0755)));
  TRY(WriteFile(p.bin + "/systemctl", script("systemctl"), fs::perms(0755)));
  // Holds the path of the description, not a copy, so later edits to that file take effect the
  // next time the host is loaded.
  nlohmann::json host = {{"description", description}, {"state", state}, {"node", options.node}};
  TRY(WriteFile(root + "/.simhost/host.json", host.dump(2) + "\n"));
  TRY(ReadState(state, d));  // the shared state file exists from the first host on
  return p;
}

// Rebuilds the context from host.json and a fresh reading of the description. It fails if either
// file cannot be read.
Result<HostContext> LoadHost(const std::string& root) {
  std::ifstream in(root + "/.simhost/host.json");
  if (!in) return Failf("{} is not a simulated host (no .simhost/host.json)", root);
  std::stringstream ss;
  ss << in.rdbuf();
  auto j = nlohmann::json::parse(ss.str(), nullptr, false);
  if (j.is_discarded() || !j.is_object() || !j.contains("description") || !j.contains("state") ||
      !j.contains("node") || !j["node"].is_number_integer()) {
    return Failf("{}/.simhost/host.json is damaged", root);
  }
  HostContext h;
  h.paths = PathsOf(root);
  h.description_path = j["description"].get<std::string>();
  h.state_path = j["state"].get<std::string>();
  h.node = j["node"].get<int>();
  h.description = TRY(LoadDescription(h.description_path));
  // The description may have lost nodes since the host was created. HostContext::Node indexes
  // without a check and depends on this one.
  if (h.node < 0 || static_cast<size_t>(h.node) >= h.description.nodes.size()) {
    return Failf("node {} is no longer in the description", h.node);
  }
  return h;
}

}  // namespace lumadm::simhost
