/*
 * Lays out a folder as a runnable Cassandra node and drives it through generated scripts. The
 * constructor writes the configuration and the launch, nodetool and cqlsh scripts; Start then runs
 * the launch script and follows its output, which is also what Log returns. The free functions
 * talk to the node through its scripts and address rather than its process handle, so they also
 * reach a database that something else launched from the same command. Cql and Rows need a node
 * that is up and has its default superuser.
 */
#include "real_node.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <thread>

#include <fmt/format.h>

#include "util/strings.h"

namespace lumadm::testing {

namespace fs = std::filesystem;

namespace {

// What the distribution's jvm17-server.options opens for Java 17.
constexpr const char* kJdk17Flags =
    "--add-exports java.base/jdk.internal.misc=ALL-UNNAMED --add-exports java.base/jdk.internal.ref=ALL-UNNAMED "
    "--add-exports java.base/sun.nio.ch=ALL-UNNAMED "
    "--add-exports java.management.rmi/com.sun.jmx.remote.internal.rmi=ALL-UNNAMED "
    "--add-exports java.management/com.sun.jmx.remote.security=ALL-UNNAMED "
    "--add-exports java.rmi/sun.rmi.registry=ALL-UNNAMED --add-exports java.rmi/sun.rmi.server=ALL-UNNAMED "
    "--add-exports java.sql/java.sql=ALL-UNNAMED --add-opens java.base/java.lang.module=ALL-UNNAMED "
    "--add-opens java.base/jdk.internal.loader=ALL-UNNAMED --add-opens java.base/jdk.internal.ref=ALL-UNNAMED "
    "--add-opens java.base/jdk.internal.reflect=ALL-UNNAMED --add-opens java.base/jdk.internal.math=ALL-UNNAMED "
    "--add-opens java.base/jdk.internal.module=ALL-UNNAMED --add-opens java.base/jdk.internal.util.jar=ALL-UNNAMED "
    "--add-opens jdk.management/com.sun.management.internal=ALL-UNNAMED --add-opens java.base/sun.nio.ch=ALL-UNNAMED "
    "--add-opens java.base/java.io=ALL-UNNAMED --add-opens java.base/java.nio=ALL-UNNAMED "
    "--add-opens java.base/java.util.concurrent=ALL-UNNAMED --add-opens java.base/java.util=ALL-UNNAMED "
    "--add-opens java.base/java.util.concurrent.atomic=ALL-UNNAMED --add-opens java.base/java.lang=ALL-UNNAMED "
    "--add-opens java.base/java.math=ALL-UNNAMED --add-opens java.base/java.lang.reflect=ALL-UNNAMED "
    "--add-opens java.base/java.net=ALL-UNNAMED";

// The mode is set after the text is written, so a mode without write permission, such as 0400,
// does not stop the write that creates the file. Setting it explicitly also makes it independent
// of the umask.
void Write(const std::string& path, const std::string& text, fs::perms mode = fs::perms(0644)) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << text;
  fs::permissions(path, mode);
}

// The database's command line, in the foreground, under the node's wrap.
std::vector<std::string> DatabaseArgv(const std::string& dir, const RealNodeOptions& o, const std::string& tools) {
  // The wrap comes first because it is a command prefix: what HostView returns, for one, ends by
  // running whatever arguments follow it. With an empty wrap, java itself is the program.
  std::vector<std::string> argv = o.wrap;
  argv.insert(argv.end(), {"java", "-Xms512m", "-Xmx512m"});
  // Each blank-separated word becomes an argument of its own: "--add-exports", then
  // "java.base/jdk.internal.misc=ALL-UNNAMED". At the last word find gives npos, substr takes the
  // rest and the empty view ends the loop. Two blanks in a row would yield an empty argument.
  for (std::string_view flags = kJdk17Flags; !flags.empty();) {
    size_t blank = flags.find(' ');
    argv.emplace_back(flags.substr(0, blank));
    flags = blank == std::string_view::npos ? "" : flags.substr(blank + 1);
  }
  // The constructor writes this password file under the same condition, so the two must change
  // together.
  if (!o.jmx_user.empty()) {
    argv.insert(argv.end(), {"-Dcom.sun.management.jmxremote.authenticate=true",
                             "-Dcom.sun.management.jmxremote.password.file=" + dir + "/conf/jmxremote.password"});
  }
  argv.insert(argv.end(), {"-Dcassandra.config=file://" + dir + "/conf/cassandra.yaml",
                           "-Dlogback.configurationFile=file://" + dir + "/conf/logback.xml",
                           "-Dcassandra.storagedir=" + o.storage, "-Dcassandra.logdir=" + dir + "/logs",
                           "-Dcassandra.jmx.local.port=" + std::to_string(o.jmx_port), "-Dcassandra-foreground=yes",
                           // A test's node needs no 10 s pause before its superuser is made.
                           "-Dcassandra.superuser_setup_delay_ms=500",
                           "-cp", dir + "/conf:" + tools + "/cassandra/lib/*",
                           "org.apache.cassandra.service.CassandraDaemon"});
  return argv;
}

}  // namespace

// Empty means that the database or cqlsh is absent. The constructor carries on with the empty
// path; Start is where it becomes an error.
std::string RealDatabaseTools() {
  const std::string tools = std::string(LUMADM_SOURCE_DIR) + "/tools";
  if (!fs::exists(tools + "/cassandra/.stamp") || !fs::exists(tools + "/cqlsh-env/bin/cqlsh")) return "";
  return tools;
}

// Makes a command see the contents of own at the path shared. Equal paths need no mount and give
// an empty prefix. The comparison is textual: "/a/x/../b" equals "/a/b", but symbolic links are
// not followed.
std::vector<std::string> HostView(const std::string& own, const std::string& shared) {
  if (fs::path(own).lexically_normal() == fs::path(shared).lexically_normal()) return {};
  // The private mount namespace keeps the bind mount out of sight of other processes. In the
  // script "hostview" is $0, own is $1 and shared is $2; after the shift only the wrapped command
  // is left, and exec puts it in the shell's place. Mounting needs the privilege to do so.
  return {"unshare", "--mount", "--propagation", "private", "sh", "-c",
          "mount --bind \"$1\" \"$2\" && shift 2 && exec \"$@\"", "hostview", own, shared};
}

RealNode::RealNode(std::string dir, RealNodeOptions options) : dir_(std::move(dir)), options_(std::move(options)) {
  const std::string tools = RealDatabaseTools();
  // Must come before the configuration and the launch script are written, as both contain the
  // storage path.
  if (options_.storage.empty()) options_.storage = dir_ + "/data";
  WriteConfiguration();
  Write(dir_ + "/conf/cassandra-rackdc.properties",
        fmt::format("dc={}\nrack={}\n", options_.datacenter, options_.rack));
  // The log on standard output: the test waits for its lines.
  Write(dir_ + "/conf/logback.xml",
        "<configuration>\n"
        "  <appender name=\"OUT\" class=\"ch.qos.logback.core.ConsoleAppender\">\n"
        "    <encoder><pattern>%-5level [%thread] %date{ISO8601} %F:%L - %msg%n</pattern></encoder>\n"
        "  </appender>\n"
        "  <root level=\"INFO\"><appender-ref ref=\"OUT\"/></root>\n"
        "</configuration>\n");
  // The real nodetool, as a host's bin/ has it; it needs a log folder. As
  // the distribution's script, it hands -D arguments to the JVM: the tool
  // itself refuses them.
  Write(dir_ + "/bin/nodetool",
        fmt::format("#!/usr/bin/env bash\n"
                    "jvm=(); args=()\n"
                    "for a in \"$@\"; do case \"$a\" in -D*) jvm+=(\"$a\");; *) args+=(\"$a\");; esac; done\n"
                    "exec java -Xmx128m {} \"${{jvm[@]}}\" -Dcassandra.logdir={}/logs -cp '{}/conf:{}/cassandra/lib/*' "
                    "org.apache.cassandra.tools.NodeTool -h 127.0.0.1 -p {} \"${{args[@]}}\"\n",
                    kJdk17Flags, dir_, dir_, tools, options_.jmx_port),
        fs::perms(0755));
  std::string login;
  // The JVM refuses a password file that others can read, hence 0400. Without a JMX user login
  // stays empty, and the admin script below behaves as the plain nodetool.
  if (!options_.jmx_user.empty()) {
    Write(dir_ + "/conf/jmxremote.password", options_.jmx_user + " " + options_.jmx_password + "\n", fs::perms(0400));
    login = fmt::format(" -u '{}' -pw '{}'", options_.jmx_user, options_.jmx_password);
  }
  Write(AdminNodetool(), fmt::format("#!/bin/sh\nexec {}{} \"$@\"\n", Nodetool(), login), fs::perms(0755));
  Write(dir_ + "/bin/cqlsh", fmt::format("#!/bin/sh\nexec {}/cqlsh-env/bin/cqlsh \"$@\"\n", tools), fs::perms(0755));
  std::string command = "#!/bin/sh\nexec";
  for (const auto& a : DatabaseArgv(dir_, options_, tools)) command += " '" + a + "'";
  Write(Command(), command + "\n", fs::perms(0755));
  fs::create_directories(dir_ + "/logs");
}

void RealNode::WriteConfiguration() {
  const std::string seeds = options_.seeds.empty() ? options_.address + ":7000" : options_.seeds;
  const std::string& st = options_.storage;
  // All four folders lie under the storage path, so a later process on the same storage comes up
  // as the same node, with its host ID and data.
  Write(dir_ + "/conf/cassandra.yaml",
        fmt::format("cluster_name: '{}'\n"
                    "num_tokens: 16\n"
                    "partitioner: org.apache.cassandra.dht.Murmur3Partitioner\n"
                    "data_file_directories: [{}/data]\n"
                    "commitlog_directory: {}/commitlog\n"
                    "saved_caches_directory: {}/saved_caches\n"
                    "hints_directory: {}/hints\n"
                    "commitlog_sync: periodic\n"
                    "commitlog_sync_period: 10000ms\n"
                    "seed_provider:\n"
                    "  - class_name: org.apache.cassandra.locator.SimpleSeedProvider\n"
                    "    parameters:\n"
                    "      - seeds: \"{}\"\n"
                    "listen_address: {}\n"
                    "rpc_address: {}\n"
                    "native_transport_port: 9042\n"
                    "endpoint_snitch: GossipingPropertyFileSnitch\n"
                    "authenticator: PasswordAuthenticator\n"
                    "authorizer: CassandraAuthorizer\n"
                    "auto_bootstrap: {}\n",
                    options_.cluster, st, st, st, st, seeds, options_.address, options_.address,
                    options_.auto_bootstrap));
}

// A running database has already read its file, so new seeds count from the next start. An empty
// string goes back to the node's own address.
void RealNode::SetSeeds(const std::string& seeds) {
  options_.seeds = seeds;
  WriteConfiguration();
}

RealNode::~RealNode() { Kill(); }

Result<void> RealNode::Start(std::chrono::seconds limit) {
  const std::string tools = RealDatabaseTools();
  if (tools.empty()) return Fail("no real database in tools/: scripts/fetch-database (run by scripts/setup) fetches it");
  // The new process is created before the old handle is released, so call Kill before starting the
  // same node again. The limit applies to each wait below separately, and after a timeout the
  // process is kept until Kill.
  process_ = std::make_unique<BackgroundProcess>(std::vector<std::string>{Command()}, "cassandra " + options_.address);
  if (!process_->WaitForOutput("Startup complete", limit))
    return Failf("the database on {} did not start within {} s:\n{}", options_.address, limit.count(), Log());
  // Cassandra makes the default superuser only where no roles exist yet. A restart on old data, or
  // a node joining a ring that has one, must turn this option off or the next wait times out.
  if (!options_.makes_superuser) return {};
  // The default superuser is made a moment after the start.
  if (!process_->WaitForOutput("Created default superuser role", limit))
    return Failf("the database on {} made no superuser within {} s:\n{}", options_.address, limit.count(), Log());
  return {};
}

// Dropping the handle also drops the captured output, so Log is empty afterwards. Calling it
// twice, or before any start, does nothing.
void RealNode::Kill() {
  if (process_) process_->Kill();
  process_.reset();
}

// TEST FILTER: what a KELVA node's tools print that Apache Cassandra's do
// not, and nothing else: KELVA's gossip state in the local node's block,
// and the Java version KELVA reports (8). Every other byte is the real
// tool's.
void InstallHostTools(const std::string& bin, const RealNode& node) {
  const std::string host_nodetool = bin + "/nodetool";
  const std::string real = node.Nodetool();
  std::ofstream(host_nodetool) << "#!/usr/bin/env bash\n"
                                  "# TEST FILTER over the real nodetool: KELVA's own additions only.\n"
                                  "skip=\n"
                                  "for a in \"$@\"; do\n"
                                  "  if [ -n \"$skip\" ]; then skip=; continue; fi\n"
                                  "  case \"$a\" in\n"
                                  "    -h|-p|-u|-pw|-pwf|--host|--port|--username|--password|--password-file) skip=1 ;;\n"
                                  "    -*) ;;\n"
                                  "    *) cmd=$a; break ;;\n"
                                  "  esac\n"
                                  "done\n"
                                  "case \"$cmd\" in\n"
                                  "  sjk) printf 'java.lang:type=Runtime\\n1.8\\n' ;;\n"
                                  "  gossipinfo)\n"
                                  "    out=$(" + real + " \"$@\") || exit $?\n"
                                  "    printf '%s\\n' \"$out\" | sed '/^\\/" + node.Address() + "$/a\\\n"
                                  "  X_11_PADDING:1:{\"kelva_version\":\"6.8.25\",\"workload\":\"Cassandra\",\"active\":\"true\"}' ;;\n"
                                  "  *) exec " + real + " \"$@\" ;;\n"
                                  "esac\n";
  fs::permissions(host_nodetool, fs::perms(0755));
  // A plain copy works because the script names cqlsh by its tools path, not relative to itself.
  fs::copy_file(node.Cqlsh(), bin + "/cqlsh", fs::copy_options::overwrite_existing);
}

std::string RealNode::Log() const {
  if (!process_) return "";
  std::string out = process_->Out();
  // Keeps the last 4000 bytes, where a failed start shows its cause; the first line may be cut.
  return out.size() > 4000 ? out.substr(out.size() - 4000) : out;
}

ProcessResult Cql(const RealNode& node, const std::string& statements, const std::string& file) {
  std::vector<std::string> argv = {node.Cqlsh(), node.Address(), "9042", "-u", "cassandra", "-p", "cassandra",
                                   "--request-timeout=60"};
  // A given file wins, and the statements are then ignored.
  if (file.empty()) {
    argv.insert(argv.end(), {"-e", statements});
  } else {
    argv.insert(argv.end(), {"-f", file});
  }
  return RunProcess(argv, {}, std::chrono::seconds(300));
}

std::vector<std::string> Rows(const RealNode& node, const std::string& consistency, int from, int to) {
  ProcessResult r = Cql(node, fmt::format("CONSISTENCY {}; PAGING OFF; SELECT k, v FROM ks.t;", consistency));
  std::vector<std::string> rows;
  // A failure comes back as a single pseudo-row, so a comparison with expected rows fails and
  // prints the reason.
  if (r.status != 0) return {"cqlsh on " + node.Address() + " failed: " + r.out + r.err};
  for (const std::string& line : SplitLines(r.out)) {
    // Splits at the first bar only, so a value may contain more: " 42 | row 42" becomes "42|row
    // 42". Rulers and the row count have no bar and drop out.
    const size_t bar = line.find('|');
    if (bar == std::string::npos) continue;
    const std::string k(TrimSpace(line.substr(0, bar))), v(TrimSpace(line.substr(bar + 1)));
    if (k.empty() || k.find_first_not_of("0123456789") != std::string::npos) continue;  // the header
    // The range is half-open: from is included, to is not.
    if (const int key = std::stoi(k); key < from || key >= to) continue;
    rows.push_back(k + "|" + v);
  }
  // Rows arrive in token order. Sorting as text puts "10|row 10" before "2|row 2", which is enough
  // for comparing two results.
  std::sort(rows.begin(), rows.end());
  return rows;
}

std::string RowWrites(int from, int to, const std::string& consistency) {
  std::string writes = "CONSISTENCY " + consistency + ";\n";
  // Batches of up to 100 rows save round trips: 0 to 250 gives 100, 100 and 50. An empty range
  // leaves just the consistency line.
  for (int k = from; k < to; k += 100) {
    writes += "BEGIN UNLOGGED BATCH\n";
    for (int i = k; i < std::min(k + 100, to); ++i)
      writes += fmt::format("INSERT INTO ks.t (k, v) VALUES ({}, 'row {}');\n", i, i);
    writes += "APPLY BATCH;\n";
  }
  return writes;
}

std::string HostId(const RealNode& node) {
  // The admin script carries the JMX login, so this works with or without authentication. A call
  // that prints no ID line yields an empty string.
  ProcessResult r = RunProcess({node.AdminNodetool(), "info"}, {}, std::chrono::seconds(60));
  for (const std::string& line : SplitLines(r.out))
    if (line.starts_with("ID")) return std::string(TrimSpace(line.substr(line.find(':') + 1)));
  return "";
}

}  // namespace lumadm::testing
