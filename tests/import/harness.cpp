/*
 * Builds the environment in which the import tests run the real lumadm and kubectl binaries, over
 * either the kubesim server or a real control plane. A set cp_ selects the real control plane and
 * a null one the simulator, and methods that differ between them branch on it. A test starts a
 * world, creates hosts from a JSON cluster description, then runs commands against one shared
 * kubeconfig. On the real control plane, creating the hosts also starts the node agent. Request
 * and management call logs from both backends come back as the same kubesim records, so the
 * helpers that classify them work for either. Hosts, caches and generated files live under dir_,
 * which the destructor removes.
 */
#include "harness.h"

#include "kube/settings.h"
#include "sim/kubesim/nodes.h"

#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace lumadm::testing {

namespace fs = std::filesystem;
using nlohmann::json;

std::string SourcePath(const std::string& relative) { return std::string(LUMADM_SOURCE_DIR) + "/" + relative; }

void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream out(path);
  out << text;
  if (!out) throw std::runtime_error("cannot write " + path);
}

// A final newline adds no empty entry, but blank lines inside the text are kept: "a\n\nb\n" gives
// "a", "" and "b".
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::stringstream ss(text);
  for (std::string line; std::getline(ss, line);) lines.push_back(line);
  return lines;
}

// Keeps what lumadm prints for the user and drops its log records. A record starts with a digit
// and has '-' at index 4, as a date like "2024-" does; its further lines are indented by ten
// spaces. " SUCCESS  ..." and "  ERROR   ..." have less indent and stay.
std::vector<std::string> StatusLines(const std::string& out) {
  std::vector<std::string> lines;
  for (const auto& l : Lines(out)) {
    if (l.rfind("          ", 0) == 0) continue;  // a log record's continuation
    if (l.size() > 4 && std::isdigit(static_cast<unsigned char>(l[0])) && l[4] == '-') continue;
    lines.push_back(l);
  }
  return lines;
}

// Tests for a subsequence of whole, exactly equal lines: with want {A, B}, the lines A, X, B
// advance i to 1 and then 2, so other output may lie between. A line listed twice in want must
// occur twice, and an empty want holds for any output.
bool InOrder(const std::vector<std::string>& lines, const std::vector<std::string>& want) {
  size_t i = 0;
  for (const auto& l : lines) {
    if (i < want.size() && l == want[i]) ++i;
  }
  return i == want.size();
}

std::string Joined(const std::vector<std::string>& lines) {
  std::string s;
  for (const auto& l : lines) s += l + "\n";
  return s;
}

json ThreeNodeCluster() { return json::parse(ReadFile(SourcePath("deploy/demo/cluster.json"))); }

std::string LoopbackPrefix() {
  // Tests run side by side in processes of their own, each counting from 0,
  // so the pid picks both octets: two running processes meet only when their
  // pids agree modulo 62500 (modulo 100 let two tests' pods fight over one
  // address and port 8080).
  static std::atomic<int> counter{0};
  // With pid 1234 the first call gives "127.235.5." (1 + 1234 % 250, then 1 + 1234 / 250 + 0) and
  // the second "127.235.6.". Both octets stay within 1 to 250, and the trailing dot lets callers
  // append the node number.
  const long pid = getpid();
  return "127." + std::to_string(1 + pid % 250) + "." + std::to_string(1 + (pid / 250 + counter++) % 250) + ".";
}

// Keeps the demo cluster's settings but replaces its nodes and seeds. Racks are dealt in turn, so
// 4 nodes on 2 racks get rack1, rack2, rack1, rack2. Node i has the address prefix + (i + 1) and a
// host ID ending in the same number, padded to twelve digits. racks must be at least 1, because i
// % racks divides by it.
json LoopbackCluster(const std::string& prefix, int nodes, int racks) {
  json d = ThreeNodeCluster();
  d.erase("credentials");
  json list = json::array();
  std::string seeds;
  for (int i = 0; i < nodes; ++i) {
    char id[64];
    snprintf(id, sizeof id, "6d194555-f6eb-41d0-c000-%012d", i + 1);
    std::string address = prefix + std::to_string(i + 1);
    list.push_back({{"address", address},
                    {"datacenter", "dc1"},
                    {"rack", "rack" + std::to_string(i % racks + 1)},
                    {"host_id", id},
                    {"state", "UN"},
                    {"load", "1.2" + std::to_string(i) + " GiB"}});
    // The first nodes, as many as there are racks, each start a different rack, so this picks one
    // seed per rack: for 2 racks, nodes 1 and 2 on port 7000.
    if (i < racks) seeds += (seeds.empty() ? "" : ", ") + address + ":7000";
  }
  d["nodes"] = list;
  d["cassandra_yaml"]["seed_provider"][0]["parameters"][0]["seeds"] = seeds;
  return d;
}

// Self-subject reviews are sent as POST but only ask the API server what the caller may do; they
// store no object, so they count as reads.
bool OnlyReads(const kubesim::RequestRecord& request) {
  return request.method == "GET" ||
         (request.method == "POST" && request.path.starts_with("/apis/authorization.k8s.io/v1/selfsubject"));
}

// True only if the query holds dryRun=All and no other dryRun value: "fieldManager=x&dryRun=All"
// passes, while a query without the parameter fails.
bool DryRunWrite(const kubesim::RequestRecord& request) {
  bool all = false;
  std::stringstream in(request.query);
  for (std::string param; std::getline(in, param, '&');) {
    if (!param.starts_with("dryRun=")) continue;
    if (param != "dryRun=All") return false;
    all = true;
  }
  return all;
}

// Reduces a request log to the distinct rights lumadm used, such as "create statefulsets". Reads,
// other clients' requests, answers of 300 and above, and writes to leases are left out. Dry-run
// writes do count, as the query is not looked at.
std::set<std::string> LumadmWrites(const std::vector<kubesim::RequestRecord>& requests) {
  static const std::map<std::string, std::string> verbs = {
      {"POST", "create"}, {"PUT", "update"}, {"PATCH", "patch"}, {"DELETE", "delete"}};
  std::set<std::string> out;
  for (const auto& r : requests) {
    auto verb = verbs.find(r.method);
    if (verb == verbs.end() || OnlyReads(r) || !r.user_agent.starts_with("lumadm/") || r.status >= 300) continue;
    std::vector<std::string> parts;
    std::stringstream in(r.path);
    for (std::string part; std::getline(in, part, '/');) parts.push_back(part);
    // /api/v1/[namespaces/NS/]RES/... or /apis/GROUP/VERSION/[namespaces/NS/]RES/...
    size_t at = parts.size() > 1 && parts[1] == "api" ? 3 : 4;
    // The leading slash makes parts[0] empty, so /api/v1/namespaces/NS/pods starts at index 3 and
    // moves to 5, "pods". The size check keeps requests on a namespace itself:
    // /api/v1/namespaces/NS has only five parts, so its resource stays "namespaces".
    if (parts.size() > at + 2 && parts[at] == "namespaces") at += 2;
    if (parts.size() <= at || parts[at] == "leases") continue;
    out.insert(verb->second + " " + parts[at]);
  }
  return out;
}

// Reads the rest of the first line that holds the marker and splits it at commas, so "create pods,
// patch services" gives two entries. A plan without the marker gives an empty set. Only leading
// spaces are stripped; anything after an item stays part of it.
std::set<std::string> PlannedRights(const std::string& plan) {
  std::set<std::string> out;
  const std::string marker = "needs the rights to ";
  auto at = plan.find(marker);
  if (at == std::string::npos) return out;
  std::string line = plan.substr(at + marker.size());
  line = line.substr(0, line.find('\n'));
  std::stringstream in(line);
  for (std::string item; std::getline(in, item, ',');) {
    while (!item.empty() && item.front() == ' ') item.erase(item.begin());
    out.insert(item);
  }
  return out;
}

// The index counts from 0 and the name from 1. Simulated Nodes, the node agent's identities and
// the tests all derive the name here, so host i and its Kubernetes node stay matched.
std::string KubeNodeName(size_t i) { return "kn-" + std::to_string(i + 1); }

json KubeNode(size_t i, const std::string& address) {
  return {{"apiVersion", "v1"},
          {"kind", "Node"},
          {"metadata", {{"name", KubeNodeName(i)}, {"labels", {{"kubernetes.io/hostname", KubeNodeName(i)}}}}},
          {"status", {{"addresses", json::array({{{"type", "InternalIP"}, {"address", address}}})}}}};
}

// Takes the options by value because it adds to them: TLS is forced on, and the CRDs are listed
// before the demo objects, after any manifests the caller gave.
std::unique_ptr<World> World::Start(kubesim::Options o) {
  auto w = std::unique_ptr<World>(new World());
  std::string tmpl = (fs::temp_directory_path() / "lumadm-import-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  // mkdtemp has written the final name into tmpl in place. Setting dir_ before the steps that can
  // throw lets the destructor remove the directory if one of them fails.
  w->dir_ = tmpl;
  o.tls = true;
  for (const auto& entry : fs::directory_iterator(SourcePath("deploy/crds"))) o.manifests.push_back(entry.path());
  o.manifests.push_back(SourcePath("deploy/demo/kube.yaml"));
  if (auto started = w->sim_.Start({.server = o}); !started) throw std::runtime_error(started.message());
  w->kubeconfig_ = w->sim_.Kubeconfig();
  return w;
}

// Brings up the API side only. The Nodes come later, from CreateHosts, because the node agent
// needs the cluster description to know their names, addresses and racks.
std::unique_ptr<World> World::StartReal(ControlPlaneOptions options) {
  auto w = std::unique_ptr<World>(new World());
  std::string tmpl = (fs::temp_directory_path() / "lumadm-realcp-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  w->dir_ = tmpl;
  auto cp = ControlPlane::Start(w->dir_ + "/control-plane", options);
  if (!cp) throw std::runtime_error("control plane: " + cp.error().message);
  w->cp_ = std::move(*cp);
  w->kubeconfig_ = w->cp_->AdminKubeconfig();
  auto must = [&](std::vector<std::string> args) {
    ProcessResult r = w->Kubectl(std::move(args));
    if (r.status != 0) throw std::runtime_error("kubectl: " + r.err);
  };
  must({"apply", "-f", SourcePath("deploy/crds")});
  // The platform's namespace and image configuration; the demo's Nodes stay
  // out: here each Node is a kubelet's (the node agent's) to register.
  std::string platform;
  std::string docs = ReadFile(SourcePath("deploy/demo/kube.yaml"));
  // Cuts the file at each "\n---\n", whose five characters are what end + 5 skips; the last
  // document runs to the end of the text. The kind is matched as a whole line, newlines included,
  // so a kind whose name merely begins with Node would be kept.
  for (size_t at = 0; at < docs.size();) {
    size_t end = docs.find("\n---\n", at);
    std::string doc = docs.substr(at, end == std::string::npos ? std::string::npos : end - at);
    if (doc.find("\nkind: Node\n") == std::string::npos) platform += doc + "\n---\n";
    at = end == std::string::npos ? docs.size() : end + 5;
  }
  WriteFile(w->dir_ + "/platform.yaml", platform);
  // The API server serves a custom type only once its CRD is Established, so this wait must come
  // before anything that creates such objects.
  must({"wait", "--for=condition=Established", "crd", "--all", "--timeout=60s"});
  must({"apply", "-f", w->dir_ + "/platform.yaml"});
  return w;
}

// On the real control plane the client authenticates with the admin certificate from the control
// plane's own directory. An error from opening it goes back to the caller, unlike the start
// functions, which throw.
Result<kube::Client> World::Client(const std::string& ns) const {
  if (!cp_) return sim_.Open(ns);
  kube::Settings settings;
  settings.server = cp_->Url();
  const std::string pki = dir_ + "/control-plane/pki/";
  settings.ca_file = pki + "ca.crt";
  settings.cert_file = pki + "admin.crt";
  settings.key_file = pki + "admin.key";
  return kube::Client::Open(settings, ns);
}

json RealCluster(int nodes, int racks) { return LoopbackCluster("192.0.2.", nodes, racks); }

// Needs cp_ to be set. Hands the agent one identity, address and label set per described node,
// plus the admin kubeconfig for its operator part, and returns only when the Nodes are Ready.
void World::StartNodeAgent(const json& description) {
  json nodes = json::array();
  for (size_t i = 0; i < description["nodes"].size(); ++i) {
    auto kubeconfig = cp_->NodeKubeconfig(KubeNodeName(i));
    if (!kubeconfig) throw std::runtime_error("node identity: " + kubeconfig.error().message);
    json labels = {{"topology.kubernetes.io/zone", description["nodes"][i]["rack"]}};
    // Applied after the zone label, which is the node's rack, so a test's own labels for this
    // index can override it.
    if (node_labels_.count(i))
      for (const auto& [k, v] : node_labels_.at(i)) labels[k] = v;
    nodes.push_back({{"name", KubeNodeName(i)},
                     {"address", description["nodes"][i]["address"]},
                     {"kubeconfig", *kubeconfig},
                     {"labels", labels}});
  }
  json config = {{"nodes", nodes},
                 {"operator", {{"kubeconfig", kubeconfig_}, {"readyAfterMs", 500}}},
                 {"mgmtLog", dir_ + "/mgmt.log"}};
  WriteFile(dir_ + "/agent.json", config.dump(2));
  agent_ = std::make_unique<BackgroundProcess>(
      std::vector<std::string>{BinaryPath("sim/nodeagent/nodeagent"), "--config", dir_ + "/agent.json"}, "nodeagent");
  if (!agent_->WaitForOutput("nodeagent: ready", std::chrono::seconds(60))) {
    throw std::runtime_error("node agent did not start: " + agent_->Err());
  }
  // The scheduler places ordinary pods only on Ready Nodes, so the agent's own ready line is
  // followed by a check of what the API server has recorded.
  ProcessResult ready = Kubectl({"wait", "--for=condition=Ready", "node", "--all", "--timeout=90s"});
  if (ready.status != 0) throw std::runtime_error("nodes not Ready: " + ready.err + agent_->Err());
}

// On the real control plane the records are rebuilt from the audit log, from audit_from_ up to a
// marker request sent now. The marker is numbered afresh for each call, so an older one cannot end
// the search early. Markers of earlier calls show up as plain GETs until ClearRequests moves the
// start.
std::vector<kubesim::RequestRecord> World::Requests() {
  if (!cp_) return sim_->Requests();
  // The server writes each event before it answers; a request of our own
  // marks the end of what the test has waited for.
  const std::string marker = "/api/v1/namespaces/default/configmaps/audit-marker-" + std::to_string(++markers_);
  // The configmap need not exist and the result is ignored: a refused or failed lookup is audited
  // too, and only its log line matters.
  Kubectl({"get", "--raw", marker});
  static const std::map<std::string, std::string> methods = {
      {"create", "POST"}, {"update", "PUT"}, {"patch", "PATCH"}, {"delete", "DELETE"}, {"deletecollection", "DELETE"}};
  std::vector<kubesim::RequestRecord> out;
  // Rereads the log up to 600 times, 50 ms apart, so about 30 seconds plus reading time. Each
  // attempt starts from an empty list, so no request is counted twice.
  for (int attempt = 0; attempt < 600; ++attempt) {
    out.clear();
    const std::string log = ReadFile(cp_->AuditLog());
    bool marked = false;
    // substr throws if its start lies beyond the end of the string; the min turns that case into
    // an empty text and another attempt.
    std::stringstream lines(log.substr(std::min(audit_from_, log.size())));
    for (std::string line; std::getline(lines, line);) {
      json e = json::parse(line, nullptr, false);
      // A request can log several stages; taking only ResponseComplete counts it once and with its
      // final status. A line that does not parse, such as one still being written, is skipped here
      // and read again on the next attempt.
      if (!e.is_object() || e.value("stage", "") != "ResponseComplete") continue;
      const std::string uri = e.value("requestURI", "");
      if (uri == marker) {
        marked = true;
        break;
      }
      kubesim::RequestRecord r;
      auto m = methods.find(e.value("verb", ""));
      // Audit verbs outside the map, such as get, list and watch, all become GET, which OnlyReads
      // relies on.
      r.method = m == methods.end() ? "GET" : m->second;
      r.path = uri.substr(0, uri.find('?'));
      r.query = uri.find('?') == std::string::npos ? "" : uri.substr(uri.find('?') + 1);
      r.user = e.contains("user") ? e["user"].value("username", "") : "";
      r.user_agent = e.value("userAgent", "");
      r.status = e.contains("responseStatus") ? e["responseStatus"].value("code", 0) : 0;
      out.push_back(std::move(r));
    }
    if (marked) return out;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  throw std::runtime_error("the audit log never showed " + marker);
}

void World::ClearRequests() {
  if (!cp_) return sim_->ClearRequests();
  // Called for its wait, not its result: once the marker is in the log, so are the requests
  // answered before it, and the size read next lies beyond them.
  Requests();
  audit_from_ = ReadFile(cp_->AuditLog()).size();
}

std::vector<kubesim::MgmtCall> World::MgmtCalls(const std::string& ns, const std::string& pod) const {
  if (!cp_) return sim_->Nodes()->MgmtCalls(ns, pod);
  std::vector<kubesim::MgmtCall> out;
  for (const std::string& line : Lines(ReadFile(dir_ + "/mgmt.log"))) {
    json e = json::parse(line, nullptr, false);
    if (!e.is_object() || e.value("pod", "") != pod) continue;
    kubesim::MgmtCall c;
    c.pod = pod;
    c.method = e.value("method", "");
    c.path = e.value("path", "");
    c.status = e.value("status", 0);
    out.push_back(std::move(c));
  }
  return out;
}

// Empty on the simulator, so a test can print it after any failure. The agent's part is missing
// until CreateHosts has started the agent.
std::string World::RealLogs() const {
  if (!cp_) return "";
  std::string out = cp_->LogTails();
  if (agent_) out += "--- nodeagent\n" + agent_->Err();
  return out;
}

// The node agent stops before the control plane it talks to, and the directory goes last because
// the processes keep files in it. The error_code form of remove_all reports a failed removal
// without throwing from the destructor.
World::~World() {
  agent_.reset();
  cp_.reset();
  sim_.Stop();
  std::error_code ec;
  fs::remove_all(dir_, ec);
}

// Hosts are numbered over the life of the world, so creating the same node again gives a new root.
// The description is written beside the root, not inside it.
std::string World::CreateHost(const json& description, int node) {
  std::string root = dir_ + "/host" + std::to_string(++hosts_);
  std::string desc = root + ".json";
  WriteFile(desc, description.dump(2));
  ProcessResult r = RunProcess({BinaryPath("sim/host/simhost"), "create", "--description", desc, "--root", root,
                                "--node", std::to_string(node)});
  if (r.status != 0) throw std::runtime_error("simhost create: " + r.err);
  return root;
}

// Creates one host per described node, in order, so index i means the same machine in hosts,
// faults and KubeNodeName. Faults go into a copy of the description and reach only their own host.
// The description must have at least one node, since hosts[0] is read below.
std::vector<std::string> World::CreateHosts(const json& description, const std::map<size_t, json>& faults) {
  std::vector<std::string> hosts;
  for (size_t i = 0; i < description["nodes"].size(); ++i) {
    json d = description;
    if (faults.count(i)) d["faults"] = faults.at(i);
    hosts.push_back(CreateHost(d, int(i)));
    if (cp_) continue;
    if (auto r = sim_->Create(KubeNode(i, description["nodes"][i]["address"])); !r) {
      throw std::runtime_error("node: " + r.error().message);
    }
  }
  const std::string lib0 = hosts[0] + "/var/lib/cassandra";
  for (size_t i = 1; i < hosts.size(); ++i) {
    const std::string yaml = hosts[i] + "/kelva/resources/cassandra/conf/cassandra.yaml";
    std::string text = ReadFile(yaml);
    const std::string lib = hosts[i] + "/var/lib/cassandra";
    // Makes each later host's cassandra.yaml name the first host's data path, so the files agree
    // as they would on machines that all use /var/lib/cassandra. The roots differ, so the inserted
    // path never matches the search again and the loop ends.
    for (size_t p = text.find(lib); p != std::string::npos; p = text.find(lib, p)) text.replace(p, lib.size(), lib0);
    WriteFile(yaml, text);
  }
  if (cp_) StartNodeAgent(description);
  return hosts;
}

// Follows two files: the host's own record gives the path of its description and its node index,
// and the description gives the address. If either is not a JSON object, the result is empty.
std::string HostAddress(const std::string& host_root) {
  json host = json::parse(ReadFile(host_root + "/.simhost/host.json"), nullptr, false);
  if (!host.is_object()) return "";
  json description = json::parse(ReadFile(host.value("description", "")), nullptr, false);
  if (!description.is_object()) return "";
  return description["nodes"][host.value("node", 0)].value("address", "");
}

ProcessResult World::Lumadm(const std::string& host_root, std::vector<std::string> args, std::chrono::seconds timeout) {
  args.insert(args.begin(), BinaryPath("lumadm"));
  args.push_back("--kubeconfig");
  args.push_back(kubeconfig_);
  const char* path = getenv("PATH");
  // The host's bin directory comes first in PATH, so its simulated tools are found before the
  // machine's own. HOME and the cache point into dir_, which keeps the user's own files out of the
  // run.
  return RunProcess(Wrapped(host_root, std::move(args)), {"KELVA_HOME=" + host_root + "/kelva",
                           "PATH=" + host_root + "/bin:" + (path ? path : "/usr/bin:/bin"), "HOME=" + dir_,
                           "KUBECACHEDIR=" + dir_ + "/cache", "NO_COLOR=1",
                           // The hosts share one network: each says which address is its own.
                           "LUMADM_HOST_ADDRESSES=" + HostAddress(host_root)},
                    timeout);
}

ProcessResult World::Lumadm(const std::string& host_root, std::vector<std::string> args,
                            const std::vector<std::string>& env, const std::string& input,
                            std::chrono::seconds timeout) {
  args.insert(args.begin(), BinaryPath("lumadm"));
  args.push_back("--kubeconfig");
  args.push_back(kubeconfig_);
  if (!input.empty()) {
    // The line comes through a pipe from the shell's own printf: no command
    // line holds it.
    args.insert(args.begin(), {"/bin/sh", "-c", "printf '%s\\n' \"$LUMADM_TEST_INPUT\" | exec \"$0\" \"$@\""});
  }
  const char* path = getenv("PATH");
  std::vector<std::string> all = {"KELVA_HOME=" + host_root + "/kelva",
                                  "PATH=" + host_root + "/bin:" + (path ? path : "/usr/bin:/bin"), "HOME=" + dir_,
                                  "KUBECACHEDIR=" + dir_ + "/cache", "NO_COLOR=1",
                                  "LUMADM_HOST_ADDRESSES=" + HostAddress(host_root), "LUMADM_TEST_INPUT=" + input};
  all.insert(all.end(), env.begin(), env.end());
  return RunProcess(Wrapped(host_root, std::move(args)), all, timeout);
}

// The registered prefix goes in front of the whole command, so it also encloses the shell that the
// input overload adds. A host without one runs its command as given.
std::vector<std::string> World::Wrapped(const std::string& host_root, std::vector<std::string> argv) const {
  auto wrap = wraps_.find(host_root);
  if (wrap == wraps_.end()) return argv;
  argv.insert(argv.begin(), wrap->second.begin(), wrap->second.end());
  return argv;
}

// Puts the environment into the command line through env, so the argument list alone is enough to
// start lumadm. Its variables must stay in step with those the Lumadm methods pass.
std::vector<std::string> World::LumadmArgv(const std::string& host_root, std::vector<std::string> args) const {
  const char* path = getenv("PATH");
  std::vector<std::string> argv = {"/usr/bin/env",
                                   "KELVA_HOME=" + host_root + "/kelva",
                                   "PATH=" + host_root + "/bin:" + (path ? path : "/usr/bin:/bin"),
                                   "HOME=" + dir_,
                                   "KUBECACHEDIR=" + dir_ + "/cache",
                                   "NO_COLOR=1",
                                   "LUMADM_HOST_ADDRESSES=" + HostAddress(host_root),
                                   BinaryPath("lumadm")};
  argv.insert(argv.end(), args.begin(), args.end());
  argv.insert(argv.end(), {"--kubeconfig", kubeconfig_});
  return Wrapped(host_root, std::move(argv));
}

// On the real control plane, its own kubectl: within one minor version.
std::string World::KubectlPath() const { return cp_ ? cp_->Kubectl() : SourcePath("tools/kubectl"); }

ProcessResult World::Kubectl(std::vector<std::string> args) {
  args.insert(args.begin(), {KubectlPath(), "--kubeconfig", kubeconfig_});
  return RunProcess(args, {"HOME=" + dir_, "KUBECACHEDIR=" + dir_ + "/kubectl-cache"});
}

// A failed kubectl gives an object with the single key "kubectl error", so a test that dumps the
// result shows the reason. Output that is not JSON gives a discarded value instead of an
// exception.
json World::KubectlJson(std::vector<std::string> args) {
  args.push_back("-o");
  args.push_back("json");
  ProcessResult r = Kubectl(args);
  if (r.status != 0) return json{{"kubectl error", r.err}};
  return json::parse(r.out, nullptr, false);
}

// One entry per non-empty log line, in log order. A line that does not parse stays in the list as
// a discarded value, so the number of calls is still right.
std::vector<json> World::ToolCalls(const std::string& host_root) {
  std::vector<json> calls;
  for (const std::string& line : Lines(ReadFile(host_root + "/.simhost/calls.log"))) {
    if (!line.empty()) calls.push_back(json::parse(line, nullptr, false));
  }
  return calls;
}

}  // namespace lumadm::testing
