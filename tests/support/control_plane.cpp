/*
 * Runs etcd, the Kubernetes API server, the controller manager and the scheduler as child
 * processes on loopback ports, and gives tests credentials for them. A test that wants its own
 * network enters it first, since child processes inherit the network namespace and its loopback.
 * Start makes the certificates, then brings the programs up in the order of their dependencies,
 * polling a URL before it goes on. The folder dir_ ties the parts together: keys and certificates
 * lie in its pki folder, and the kubeconfigs written beside it point there and at url_. The
 * destructor kills the programs and removes etcd's data.
 */
#include "tests/support/control_plane.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "http/client.h"
#include "tests/support/temp_dir.h"  // ReadFile

namespace lumadm::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Replaces what the file held. The stream is closed on return, so a program started next reads the
// whole text.
Result<void> WriteText(const std::string& path, const std::string& text) {
  std::ofstream out(path);
  out << text;
  if (!out) return Fail("cannot write " + path);
  return {};
}

// A port nothing listens on now; the component binds it a moment later.
int FreePort() {
  // Port 0 in the zeroed address asks the kernel to choose a free port.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  int port = 0;
  // getsockname writes the chosen port back into the same sa that bind was given with port 0.
  if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) == 0) {
    port = ntohs(sa.sin_port);
  }
  // The socket must be closed before the component can bind the port. When a call above failed,
  // the result is 0.
  if (fd >= 0) ::close(fd);
  return port;
}

// For commands that end by themselves within 60 s. The error names the program and its first
// argument, such as "openssl req", followed by what it wrote to stderr.
Result<void> Run(const std::vector<std::string>& argv) {
  ProcessResult r = RunProcess(argv, {}, std::chrono::seconds(60));
  if (r.status != 0) return Fail(argv[0] + " " + (argv.size() > 1 ? argv[1] : "") + ": " + r.err);
  return {};
}

// Steps back over lines + 1 newlines, since log text usually ends with one. With lines = 1,
// "a\nb\nc\n" goes from 6 to the newline at 5, then to the one at 3, and gives "\nc\n". Text with
// too few newlines comes back whole.
std::string Tail(const std::string& text, size_t lines) {
  size_t at = text.size();
  for (size_t n = 0; n <= lines && at > 0; ++n) {
    size_t p = text.rfind('\n', at - 1);
    if (p == std::string::npos) return text;
    at = p;
  }
  return text.substr(at);
}

}  // namespace

std::string RealControlPlaneTools() { return std::string(LUMADM_SOURCE_DIR) + "/tools/realcp"; }

// One missing or non-executable program is enough for false. Start itself never runs kubectl, but
// callers get its path from Kubectl().
bool RealControlPlaneBuilt() {
  for (const char* b : {"etcd", "kube-apiserver", "kube-controller-manager", "kube-scheduler", "kubectl"}) {
    if (::access((RealControlPlaneTools() + "/" + b).c_str(), X_OK) != 0) return false;
  }
  return true;
}

std::string TestNetworkAddress(size_t i) { return "192.0.2." + std::to_string(i + 1); }

// unshare moves only the calling thread; threads and processes made afterwards inherit the
// namespace. Call this before starting others, also because the kernel refuses a new user
// namespace to a process with several threads.
Result<void> EnterTestNetwork() {
  if (::unshare(CLONE_NEWNET) != 0) {
    // Without the right to make one, a user namespace of our own gives it.
    const uid_t uid = ::getuid();
    const gid_t gid = ::getgid();
    // Both ids were read before this call: in the new namespace they are unmapped, and getuid
    // would return the overflow id instead.
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) {
      return Fail(std::string("cannot make a network namespace for the simulated hosts: ") + std::strerror(errno));
    }
    // The kernel lets an unprivileged process write gid_map only after setgroups is denied, so
    // this comes first.
    TRY(WriteText("/proc/self/setgroups", "deny"));
    // The fields are the id inside, the id outside and the length: for uid 1000, "0 1000 1" makes
    // this user root within the namespace only.
    TRY(WriteText("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1"));
    TRY(WriteText("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1"));
  }
  // On the loopback device a prefix is local as a whole: every 192.0.2.x binds.
  TRY(Run({"ip", "link", "set", "lo", "up"}));
  // TestNetworkAddress reaches this address at i = 253, far above the few hosts a test has.
  TRY(Run({"ip", "addr", "add", "192.0.2.254/24", "dev", "lo"}));
  return {};
}

// The CA comes first because it signs the API server's certificate here and every client
// certificate in IssueClient.
Result<void> ControlPlane::MakePki() {
  auto at = [&](const std::string& f) { return dir_ + "/pki/" + f; };
  fs::create_directories(dir_ + "/pki");
  TRY(Run({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
           at("ca.key"), "-out", at("ca.crt"), "-days", "3", "-subj", "/CN=lumadm-test-ca"}));
  // This pair signs and verifies ServiceAccount tokens and has nothing to do with the CA. The API
  // server gets both halves, the controller manager the private one; they must match or tokens are
  // refused.
  TRY(Run({"openssl", "ecparam", "-name", "prime256v1", "-genkey", "-noout", "-out", at("sa.key")}));
  TRY(Run({"openssl", "ec", "-in", at("sa.key"), "-pubout", "-out", at("sa.pub")}));
  TRY(Run({"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
           at("apiserver.key"), "-out", at("apiserver.csr"), "-subj", "/CN=kube-apiserver"}));
  TRY(WriteText(at("apiserver.ext"),
                "subjectAltName=IP:127.0.0.1,DNS:localhost,IP:10.0.0.1,DNS:kubernetes,DNS:kubernetes.default,"
                "DNS:kubernetes.default.svc,DNS:kubernetes.default.svc.cluster.local\nextendedKeyUsage=serverAuth\n"));
  // serial_ is shared with IssueClient and grows with each certificate, so no two from this CA
  // carry the same number.
  TRY(Run({"openssl", "x509", "-req", "-in", at("apiserver.csr"), "-CA", at("ca.crt"), "-CAkey", at("ca.key"),
           "-set_serial", std::to_string(serial_++), "-days", "3", "-extfile", at("apiserver.ext"), "-out",
           at("apiserver.crt")}));
  return {};
}

// Kubernetes reads the user from CN and the groups from the O fields: admin in system:masters
// becomes "/O=system:masters/CN=admin". The name only picks the file names under pki, so issuing
// again under the same name replaces the key and certificate.
Result<std::string> ControlPlane::IssueClient(const std::string& name, const std::string& cn,
                                              const std::vector<std::string>& groups) {
  auto at = [&](const std::string& f) { return dir_ + "/pki/" + f; };
  std::string subject;
  for (const auto& g : groups) subject += "/O=" + g;
  subject += "/CN=" + cn;
  TRY(Run({"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
           at(name + ".key"), "-out", at(name + ".csr"), "-subj", subject}));
  TRY(WriteText(at(name + ".ext"), "extendedKeyUsage=clientAuth\n"));
  TRY(Run({"openssl", "x509", "-req", "-in", at(name + ".csr"), "-CA", at("ca.crt"), "-CAkey", at("ca.key"),
           "-set_serial", std::to_string(serial_++), "-days", "3", "-extfile", at(name + ".ext"), "-out",
           at(name + ".crt")}));
  return name;
}

// Needs url_ to be set. The namespace is part of the file name, so one user can hold
// configurations for several namespaces: "admin" with "default" gives admin-default.kubeconfig.
std::string ControlPlane::WriteKubeconfig(const std::string& name, const std::string& cert, const std::string& key,
                                          const std::string& ns) {
  const std::string path = dir_ + "/" + name + "-" + ns + ".kubeconfig";
  std::ostringstream out;
  out << "apiVersion: v1\nkind: Config\nclusters:\n- name: realcp\n  cluster:\n    server: " << url_
      << "\n    certificate-authority: " << dir_ << "/pki/ca.crt\nusers:\n- name: " << name
      << "\n  user:\n    client-certificate: " << cert << "\n    client-key: " << key
      << "\ncontexts:\n- name: realcp\n  context:\n    cluster: realcp\n    user: " << name << "\n    namespace: " << ns
      << "\ncurrent-context: realcp\n";
  (void)WriteText(path, out.str());
  return path;
}

// Reuses the certificate that Start issued; only the default namespace differs between calls.
std::string ControlPlane::AdminKubeconfig(const std::string& ns) {
  return WriteKubeconfig("admin", dir_ + "/pki/admin.crt", dir_ + "/pki/admin.key", ns);
}

// The Node authorizer and the NodeRestriction plugin recognize a node by exactly this user name
// form and group. With another name the client would have no node's rights.
Result<std::string> ControlPlane::NodeKubeconfig(const std::string& node) {
  TRY(IssueClient("node-" + node, "system:node:" + node, {"system:nodes"}));
  return WriteKubeconfig("node-" + node, dir_ + "/pki/node-" + node + ".crt", dir_ + "/pki/node-" + node + ".key",
                         "default");
}

// The certificate only proves who the user is; what it may do is up to RBAC. The "user-" prefix
// keeps a user called "admin" from overwriting the administrator's files.
Result<std::string> ControlPlane::UserKubeconfig(const std::string& user, const std::vector<std::string>& groups) {
  TRY(IssueClient("user-" + user, user, groups));
  return WriteKubeconfig("user-" + user, dir_ + "/pki/user-" + user + ".crt", dir_ + "/pki/user-" + user + ".key",
                         "default");
}

std::string ControlPlane::Kubectl() const { return RealControlPlaneTools() + "/kubectl"; }

// Polls until the URL answers 200. It need not be a health path: for an object's URL the API
// server answers 404 until the object exists, which makes this a wait for its creation. The
// process is the one whose end makes waiting pointless, and whose stderr explains a failure.
Result<void> ControlPlane::WaitHealthy(const std::string& what, BackgroundProcess& process, const std::string& url,
                                       bool client_cert, std::chrono::seconds limit) {
  http::Client client;
  http::Request req;
  req.url = url;
  req.timeout = 5s;
  req.connect_timeout = 2s;
  req.proxy = "";
  if (url.starts_with("https:")) {
    if (client_cert) {
      req.tls.ca_file = dir_ + "/pki/ca.crt";
      req.tls.cert_file = dir_ + "/pki/admin.crt";
      req.tls.key_file = dir_ + "/pki/admin.key";
    } else {
      // The controller manager's and scheduler's own serving certificates
      // are self-signed; their health paths need no credentials.
      req.tls.insecure_skip_verify = true;
    }
  }
  // A request begun just before the deadline may still use its own 5 s timeout, so the wait can
  // outlast the limit by about that much.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::string last;
  while (std::chrono::steady_clock::now() < deadline) {
    // Checked before every request, so a program that exits at once, say over a bad flag, is
    // reported with its last output instead of after the full limit.
    if (!process.Running()) return Fail(what + " ended: " + Tail(process.Err(), 15));
    auto r = client.Do(req);
    if (r && r->status == 200) return {};
    // Only the latest answer is kept, for the timeout message: a status with its body, or the
    // connection error.
    last = r ? std::to_string(r->status) + " " + r->body : r.error().message;
    std::this_thread::sleep_for(100ms);
  }
  return Fail(what + " not healthy after " + std::to_string(limit.count()) + " s (" + url + ": " + last +
              "): " + Tail(process.Err(), 15));
}

// When a step fails, the early return destroys cp, and its destructor kills whatever had been
// started by then.
Result<std::unique_ptr<ControlPlane>> ControlPlane::Start(const std::string& dir, ControlPlaneOptions options) {
  if (!RealControlPlaneBuilt()) {
    return Fail("the real control plane is not built in " + RealControlPlaneTools() + ": run scripts/setup");
  }
  const auto began = std::chrono::steady_clock::now();
  std::unique_ptr<ControlPlane> cp(new ControlPlane());
  cp->dir_ = dir;
  fs::create_directories(dir);
  TRY(cp->MakePki());
  // system:masters has full rights without any RBAC binding. The two names below need no group, as
  // the API server's built-in role bindings name these users.
  TRY(cp->IssueClient("admin", "admin", {"system:masters"}));
  TRY(cp->IssueClient("kcm", "system:kube-controller-manager", {}));
  TRY(cp->IssueClient("scheduler", "system:kube-scheduler", {}));
  const std::string bin = RealControlPlaneTools();
  const std::string pki = dir + "/pki/";
  const int etcd_port = FreePort(), peer_port = FreePort();
  cp->api_port_ = FreePort();
  const int kcm_port = FreePort(), sched_port = FreePort();
  // Must be set before the first WriteKubeconfig, which copies it into the file.
  cp->url_ = "https://127.0.0.1:" + std::to_string(cp->api_port_);
  const std::string etcd_url = "http://127.0.0.1:" + std::to_string(etcd_port);
  const std::string peer_url = "http://127.0.0.1:" + std::to_string(peer_port);

  // The returned reference stays valid as processes_ grows: the entries may move, but each process
  // lives behind its own pointer.
  auto start = [&](const std::string& name, std::vector<std::string> argv) -> BackgroundProcess& {
    cp->processes_.emplace_back(name, std::make_unique<BackgroundProcess>(std::move(argv), "realcp-" + name));
    return *cp->processes_.back().second;
  };
  // Skipping fsync makes writes faster and risks the data only in a machine crash; the destructor
  // deletes this folder anyway.
  BackgroundProcess& etcd =
      start("etcd", {bin + "/etcd", "--name=n0", "--data-dir=" + dir + "/etcd", "--unsafe-no-fsync",
                     "--listen-client-urls=" + etcd_url, "--advertise-client-urls=" + etcd_url,
                     "--listen-peer-urls=" + peer_url, "--initial-advertise-peer-urls=" + peer_url,
                     "--initial-cluster=n0=" + peer_url, "--auto-compaction-retention=1", "--log-level=warn"});
  TRY(cp->WaitHealthy("etcd", etcd, etcd_url + "/health", false, 30s));

  // Every request's metadata, the real server's counterpart of kubesim's
  // request log.
  TRY(WriteText(dir + "/audit-policy.yaml",
                "apiVersion: audit.k8s.io/v1\nkind: Policy\nomitStages: [RequestReceived]\nrules:\n- level: Metadata\n"));
  const std::string api = std::to_string(cp->api_port_);
  // The Node authorizer and NodeRestriction hold node clients to their real limits. With blocking
  // audit mode an event is logged before the response goes out, so a caller that has its answer
  // can already find the request in the log.
  std::vector<std::string> api_args = {bin + "/kube-apiserver", "--etcd-servers=" + etcd_url, "--bind-address=127.0.0.1", "--secure-port=" + api,
       // Nothing outside this process's network reaches it; its own address
       // stays out of the kubernetes Service's Endpoints (loopback is refused).
       "--advertise-address=127.0.0.1", "--endpoint-reconciler-type=none", "--tls-cert-file=" + pki + "apiserver.crt",
       "--tls-private-key-file=" + pki + "apiserver.key", "--client-ca-file=" + pki + "ca.crt",
       "--service-account-issuer=https://kubernetes.default.svc.cluster.local",
       "--service-account-key-file=" + pki + "sa.pub", "--service-account-signing-key-file=" + pki + "sa.key",
       "--service-cluster-ip-range=10.0.0.0/24", "--authorization-mode=Node,RBAC", "--allow-privileged=true",
       "--enable-admission-plugins=NodeRestriction", "--profiling=false",
       "--audit-policy-file=" + dir + "/audit-policy.yaml", "--audit-log-path=" + cp->AuditLog(),
       "--audit-log-mode=blocking", "--audit-log-maxsize=0"};
  // Zero keeps the server's own default. Otherwise both flags get the same bare number: 5 s gives
  // "=5", and pods without such tolerations of their own are evicted 5 s after their node is
  // marked not ready or unreachable.
  if (options.default_toleration.count() > 0) {
    const std::string seconds = std::to_string(options.default_toleration.count());
    api_args.push_back("--default-not-ready-toleration-seconds=" + seconds);
    api_args.push_back("--default-unreachable-toleration-seconds=" + seconds);
  }
  BackgroundProcess& apiserver = start("kube-apiserver", api_args);
  // readyz also waits for the server's start-up hooks, among them the one that creates the default
  // RBAC roles the next two programs rely on.
  TRY(cp->WaitHealthy("kube-apiserver", apiserver, cp->url_ + "/readyz", true, 90s));

  const std::string kcm_config =
      cp->WriteKubeconfig("kcm", pki + "kcm.crt", pki + "kcm.key", "kube-system");
  // With a single instance there is no leader to elect, and skipping the election saves waiting
  // for a lease.
  std::vector<std::string> kcm_args = {bin + "/kube-controller-manager", "--kubeconfig=" + kcm_config,
                                       "--bind-address=127.0.0.1", "--secure-port=" + std::to_string(kcm_port),
                                       "--leader-elect=false", "--controllers=*",
                                       "--service-account-private-key-file=" + pki + "sa.key",
                                       "--root-ca-file=" + pki + "ca.crt", "--use-service-account-credentials=true"};
  // Unlike the toleration flags this one takes a duration with its unit: 8 becomes "8s". Zero
  // keeps the default.
  if (options.node_monitor_grace.count() > 0) {
    kcm_args.push_back("--node-monitor-grace-period=" + std::to_string(options.node_monitor_grace.count()) + "s");
  }
  BackgroundProcess& kcm = start("kube-controller-manager", kcm_args);
  const std::string sched_config =
      cp->WriteKubeconfig("scheduler", pki + "scheduler.crt", pki + "scheduler.key", "kube-system");
  BackgroundProcess& sched =
      start("kube-scheduler", {bin + "/kube-scheduler", "--kubeconfig=" + sched_config, "--bind-address=127.0.0.1",
                               "--secure-port=" + std::to_string(sched_port), "--leader-elect=false"});
  // Both programs are already running here, so their start-up times overlap.
  TRY(cp->WaitHealthy("kube-controller-manager", kcm, "https://127.0.0.1:" + std::to_string(kcm_port) + "/healthz",
                      false, 60s));
  TRY(cp->WaitHealthy("kube-scheduler", sched, "https://127.0.0.1:" + std::to_string(sched_port) + "/healthz", false,
                      60s));
  // Usable once the controller manager has written these two.
  TRY(cp->WaitHealthy("the root CA ConfigMap", kcm, cp->url_ + "/api/v1/namespaces/default/configmaps/kube-root-ca.crt",
                      true, 60s));
  // The API server refuses a pod whose ServiceAccount does not exist yet, so a test creating one
  // right after Start would fail without this wait.
  TRY(cp->WaitForDefaultAccount("default"));
  cp->start_seconds_ = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  return cp;
}

// Each new namespace gets its account a moment after its creation, so wait here before making pods
// in it. The process is found by the name Start gave it; the two strings must stay equal.
Result<void> ControlPlane::WaitForDefaultAccount(const std::string& ns, std::chrono::seconds limit) {
  for (auto& [name, process] : processes_) {
    if (name == "kube-controller-manager") {
      return WaitHealthy("the \"default\" ServiceAccount of " + ns, *process,
                         url_ + "/api/v1/namespaces/" + ns + "/serviceaccounts/default", true, limit);
    }
  }
  return Fail("no controller manager runs");
}

// Sections follow the order of starting and hold only what each program wrote to stderr.
std::string ControlPlane::LogTails(size_t lines) const {
  std::string out;
  for (const auto& [name, process] : processes_) out += "--- " + name + "\n" + Tail(process->Err(), lines) + "\n";
  return out;
}

ControlPlane::~ControlPlane() {
  // Last started, first stopped; SIGKILL at once: the API server's graceful
  // shutdown alone takes about 18 s.
  for (auto it = processes_.rbegin(); it != processes_.rend(); ++it) it->second->Kill();
  std::error_code ec;
  // Runs after the kills, so etcd no longer writes there. The error_code form keeps a failed
  // removal from throwing out of the destructor. Certificates, kubeconfigs and the audit log stay
  // in dir_ for its owner to remove.
  fs::remove_all(dir_ + "/etcd", ec);
}

}  // namespace lumadm::testing
