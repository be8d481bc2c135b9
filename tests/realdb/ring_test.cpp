// The whole import of a real ring, on the real control plane: three real
// Apache Cassandra nodes in two racks, each on its simulated host's address
// and folders, authentication on. Rows written at ALL before the import must
// read back unchanged at ONE through every node after each `import add`,
// after a rollback and the add again, and after `import commit`, with the
// same host IDs and tokens and every node Up/Normal; rows written to the
// other nodes while one moves must read back too. nodetool needs a JMX
// login on every host.
//
// Where this world is simpler than real hosts: the hosts share one network,
// so each node has a JMX port of its own (the hosts' nodetool knows it, and
// 7199, the port lumadm waits on, stays free); every host keeps its data at
// the first host's paths (the stored configuration's), each in a mount
// namespace of its own over its own folders, while the node agent sees the
// first host's folders at those paths for every node.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <thread>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "harness.h"
#include "real_node.h"
#include "util/strings.h"

namespace lumadm::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using ::testing::HasSubstr;

const std::string kNs = "realdb";
constexpr int kHosts = 3;
constexpr int kRows = 3000;
// Every nodetool call starts a JVM: slow on busy cores.
constexpr auto kRun = std::chrono::seconds(600);
// The hosts' logins: the database's superuser, and JMX (nodetool) secured.
const std::vector<std::string> kLogins = {"LUMADM_PASSWORD=cassandra", "LUMADM_JMX_PASSWORD=jmx-test-pw"};

// What the ring looks like from one node: per address its state ("UN"),
// host ID, rack and tokens.
struct Member {
  std::string state, host_id, rack, tokens;
  bool operator==(const Member&) const = default;
};
using Ring = std::map<std::string, Member>;

Ring ReadRing(const RealNode& through) {
  Ring ring;
  ProcessResult status = RunProcess({through.AdminNodetool(), "status"}, {}, std::chrono::seconds(120));
  for (const std::string& line : SplitLines(status.out)) {
    const std::vector<std::string> f = Fields(line);
    // UN  192.0.2.1  104.5 KiB  16  100.0%  <host id>  rack1
    if (f.size() < 7 || f[0].size() != 2 || f[1].find('.') == std::string::npos) continue;
    ring[f[1]] = {f[0], f[f.size() - 2], f.back(), ""};
  }
  ProcessResult tokens = RunProcess({through.AdminNodetool(), "ring"}, {}, std::chrono::seconds(120));
  std::map<std::string, std::vector<std::string>> owned;
  for (const std::string& line : SplitLines(tokens.out)) {
    const std::vector<std::string> f = Fields(line);
    // 192.0.2.1  rack1  Up  Normal  104.5 KiB  33.3%  -9112...
    if (f.size() >= 7 && ring.count(f[0])) owned[f[0]].push_back(f.back());
  }
  for (auto& [address, list] : owned) {
    std::sort(list.begin(), list.end());
    for (const std::string& t : list) ring[address].tokens += t + " ";
  }
  return ring;
}

std::string Show(const Ring& ring) {
  std::string out;
  for (const auto& [address, m] : ring)
    out += fmt::format("{} {} {} {} ({} tokens)\n", m.state, address, m.host_id, m.rack,
                       std::count(m.tokens.begin(), m.tokens.end(), ' '));
  return out;
}

// Whether something takes connections on address:port.
bool Listens(const std::string& address, int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(uint16_t(port));
  ::inet_pton(AF_INET, address.c_str(), &to.sin_addr);
  const bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0;
  ::close(fd);
  return ok;
}

// Resident memory of every process whose command line names `dir` (the
// nodes, the control plane, the node agent, lumadm), in KiB.
long ResidentKiB(const std::string& dir) {
  long total = 0;
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string pid = e.path().filename();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    if (ReadFile(e.path() / "cmdline").find(dir) == std::string::npos) continue;
    for (const std::string& line : SplitLines(ReadFile(e.path() / "status")))
      if (line.starts_with("VmRSS:")) total += std::atol(line.c_str() + 6);
  }
  return total;
}

class RealDatabaseRing : public ::testing::Test {
 protected:
  void TearDown() override {
    sampling_ = false;
    if (sampler_.joinable()) sampler_.join();
    if (HasFailure() && world_) std::cerr << world_->RealLogs();
    for (const std::string& pidfile : services_) {
      const std::string pid(TrimSpace(ReadFile(pidfile)));
      if (!pid.empty()) ::kill(std::stoi(pid), SIGKILL);
    }
    nodes_.clear();
    world_.reset();
  }

  // Every row of the first kRows through each node in turn at ONE; every
  // row written while a node moved so far, through each node at QUORUM.
  void ExpectEveryRow(const std::string& after) {
    std::vector<std::string> during = during_;
    std::sort(during.begin(), during.end());
    for (const auto& node : nodes_) {
      EXPECT_EQ(Rows(*node, "ONE", 0, kRows), before_) << "rows changed or lost " << after << ", read through "
                                                       << node->Address();
      if (during.empty()) continue;
      EXPECT_EQ(Rows(*node, "QUORUM", kRows), during)
          << "rows written while a node moved are lost " << after << ", read through " << node->Address();
    }
  }

  // The ring as it was before the import, every node Up/Normal again: the
  // moved node's peers see it a moment after its pod is Ready.
  void ExpectSameRing(const std::string& after) {
    Ring now;
    for (int attempt = 0; attempt < 60; ++attempt) {
      now = ReadRing(*nodes_[0]);
      if (now == ring_) return;
      bool all_up = now.size() == ring_.size();
      for (const auto& [address, m] : now) all_up = all_up && m.state == "UN";
      if (all_up) break;  // up, yet different: no wait mends that
      std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    EXPECT_EQ(Show(now), Show(ring_)) << "the ring changed " << after;
    EXPECT_TRUE(now == ring_) << "the tokens changed " << after;
  }

  // import add on host i, writing 300 new rows through the next node at
  // QUORUM once host i's database stops taking clients.
  void Add(int i) {
    const int from = kRows + int(during_.size()), to = from + 300;
    std::atomic<bool> done = false;
    ProcessResult written;
    std::thread writer([&] {
      while (!done && Listens(nodes_[i]->Address(), 9042)) std::this_thread::sleep_for(std::chrono::milliseconds(100));
      if (done) return;
      const std::string file = fmt::format("{}/during-{}.cql", world_->Dir(), i);
      WriteFile(file, RowWrites(from, to, "QUORUM"));
      written = Cql(*nodes_[(i + 1) % kHosts], "", file);
    });
    ProcessResult add =
        world_->Lumadm(hosts_[i], {"import", "add", "-n", kNs, "--jmxusername", "jmxadmin"}, kLogins, "", kRun);
    done = true;
    writer.join();
    ASSERT_EQ(add.status, 0) << add.out << add.err;
    EXPECT_EQ(StatusLines(add.out).back(), " SUCCESS  Cassandra node has been successfully migrated to Kubernetes")
        << add.out;
    ASSERT_EQ(written.status, 0) << "writes while host " << i << " moved: " << written.out << written.err;
    for (int k = from; k < to; ++k) during_.push_back(fmt::format("{}|row {}", k, k));
  }

  // The pod database's output for host i, as the stand-in keeps it.
  std::string PodLog(int i) const {
    std::string log;
    for (const auto& e : fs::directory_iterator(world_->Dir()))
      if (e.path().filename().string().starts_with("mgmt.log.") && e.path().extension() == ".db") {
        const std::string text = ReadFile(e.path().string());
        if (text.find("pod database on " + nodes_[i]->Address()) != std::string::npos) log += text;
      }
    return log;
  }

  std::unique_ptr<World> world_;
  std::vector<std::string> hosts_;
  std::vector<std::unique_ptr<RealNode>> nodes_;
  std::vector<std::string> before_;
  std::vector<std::string> during_;  // the rows written while a node moved, "k|v"
  Ring ring_;
  std::vector<std::string> services_;
  std::atomic<bool> sampling_ = true;
  std::atomic<long> peak_kib_ = 0;
  std::thread sampler_;
};

TEST_F(RealDatabaseRing, EveryRowReadsBackAfterEachStep) {
  world_ = World::StartReal();
  const json description = RealCluster(kHosts, 2);
  hosts_ = world_->CreateHosts(description);
  sampler_ = std::thread([this] {
    while (sampling_) {
      peak_kib_ = std::max(peak_kib_.load(), ResidentKiB(world_->Dir()));
      std::this_thread::sleep_for(std::chrono::seconds(2));
    }
  });

  // The ring before the import: the two seeds (one per rack) first, the
  // first on its own while the other is not up yet; the others join the
  // empty ring without streaming. Logins must survive a node's move, so
  // the roles go on every node: replicated three times before the others
  // join (no login works until they have), then repaired onto them.
  const std::string shared = hosts_[0] + "/var/lib/cassandra";
  const std::string seeds = "192.0.2.1:7000,192.0.2.2:7000";
  for (int i = 0; i < kHosts; ++i) {
    const std::string lib = hosts_[i] + "/var/lib/cassandra";
    for (const auto& e : fs::directory_iterator(lib)) fs::remove_all(e.path());
    const std::vector<std::string> view = HostView(lib, shared);
    world_->SetHostWrap(hosts_[i], view);
    const json& host = description["nodes"][i];
    nodes_.push_back(std::make_unique<RealNode>(world_->Dir() + "/db" + std::to_string(i),
                                                RealNodeOptions{.address = host["address"],
                                                                .rack = host["rack"],
                                                                .seeds = i == 0 ? "" : seeds,
                                                                .storage = shared,
                                                                .jmx_port = 7201 + i,
                                                                .jmx_user = "jmxadmin",
                                                                .jmx_password = "jmx-test-pw",
                                                                .wrap = view,
                                                                .makes_superuser = i == 0,
                                                                .auto_bootstrap = false}));
    auto started = nodes_[i]->Start();
    ASSERT_TRUE(started) << started.error().message;
    InstallHostTools(hosts_[i] + "/kelva/resources/cassandra/bin", *nodes_[i]);
    if (i > 0) continue;
    ProcessResult auth = Cql(*nodes_[0],
                             "ALTER KEYSPACE system_auth WITH replication = "
                             "{'class': 'NetworkTopologyStrategy', 'dc1': 3};");
    ASSERT_EQ(auth.status, 0) << auth.out << auth.err;
  }
  nodes_[0]->SetSeeds(seeds);
  ProcessResult repaired =
      RunProcess({nodes_[0]->AdminNodetool(), "repair", "-full", "system_auth"}, {}, std::chrono::seconds(300));
  ASSERT_EQ(repaired.status, 0) << repaired.out << repaired.err;
  ProcessResult schema = Cql(*nodes_[0],
                             "CREATE KEYSPACE ks WITH replication = {'class': 'NetworkTopologyStrategy', 'dc1': 3};"
                             "CREATE TABLE ks.t (k int PRIMARY KEY, v text);");
  ASSERT_EQ(schema.status, 0) << schema.out << schema.err;
  WriteFile(world_->Dir() + "/rows.cql", RowWrites(0, kRows, "ALL"));
  ProcessResult written = Cql(*nodes_[0], "", world_->Dir() + "/rows.cql");
  ASSERT_EQ(written.status, 0) << written.out << written.err;
  before_ = Rows(*nodes_[0], "ALL", 0, kRows);
  ASSERT_EQ(before_.size(), size_t(kRows));
  ProcessResult anonymous = RunProcess({nodes_[0]->Nodetool(), "status"}, {}, std::chrono::seconds(120));
  ASSERT_NE(anonymous.status, 0) << "JMX takes no login: " << anonymous.out;
  ring_ = ReadRing(*nodes_[0]);
  ASSERT_EQ(ring_.size(), size_t(kHosts)) << Show(ring_);
  for (const auto& [address, m] : ring_) ASSERT_EQ(m.state, "UN") << Show(ring_);

  // init on the third host: its own gossip block is not the first listed.
  ProcessResult init = world_->Lumadm(
      hosts_[2], {"import", "init", "-n", kNs, "--username", "cassandra", "--jmxusername", "jmxadmin"}, kLogins, "",
      kRun);
  ASSERT_EQ(init.status, 0) << init.out << init.err;

  // Each pod's database is its host's node on its host's folders, seeded
  // from what the import's seed services list, as the pod's would be.
  std::vector<std::string> seed_services;
  const json services = world_->KubectlJson({"get", "services", "-n", kNs});
  for (const json& s : services["items"])
    if (s["metadata"].value("name", "").ends_with("seed-service")) seed_services.push_back(s["metadata"]["name"]);
  ASSERT_EQ(seed_services.size(), 2u) << "the import's two seed services";
  for (int i = 0; i < kHosts; ++i) {
    const std::string start = fmt::format("{}/pod-start-{}", world_->Dir(), i);
    WriteFile(start, fmt::format("#!/bin/sh\n"
                                 // The data where the pod's volume is, as the container would have it.
                                 "data=$(printf '%s\\n' \"$KUBESIM_MOUNTS\" | sed -n 's|^/var/lib/cassandra=||p')\n"
                                 "echo \"pod database on {0}: data from the pod's volume at $data\"\n"
                                 "[ -n \"$data\" ] || exit 1\n"
                                 "ips=$({1} --kubeconfig {2} get endpoints -n {3} {4} {5} -o jsonpath="
                                 "'{{.items[*].subsets[*].addresses[*].ip}} "
                                 "{{.items[*].subsets[*].notReadyAddresses[*].ip}}') || exit 1\n"
                                 "seeds=$(for ip in $ips; do printf '%s:7000,' \"$ip\"; done)\n"
                                 "echo \"pod database on {0}: seeds from the seed services: ${{seeds%,}}\"\n"
                                 "[ -n \"$seeds\" ] || exit 1\n"
                                 "sed -i \"s|{6}|$data|g; s|- seeds: .*|- seeds: \\\"${{seeds%,}}\\\"|\" {7}/conf/cassandra.yaml\n"
                                 "exec {8}\n",
                                 nodes_[i]->Address(), world_->KubectlPath(), world_->Kubeconfig(), kNs,
                                 seed_services[0], seed_services[1], shared,
                                 world_->Dir() + "/db" + std::to_string(i), nodes_[i]->Command()));
    fs::permissions(start, fs::perms(0755));
    ProcessResult annotated =
        world_->Kubectl({"annotate", "node", KubeNodeName(i), "--overwrite",
                         "kubesim/mgmt-api=" + json{{"command", json::array({start})}}.dump()});
    ASSERT_EQ(annotated.status, 0) << annotated.out << annotated.err;
  }

  for (int i = 0; i < kHosts; ++i) {
    SCOPED_TRACE("import add on host " + std::to_string(i + 1));
    ASSERT_NO_FATAL_FAILURE(Add(i));
    EXPECT_FALSE(nodes_[i]->Running()) << "the host's database still runs";
    const std::string log = PodLog(i);
    EXPECT_THAT(log, HasSubstr("Startup complete")) << "the pod's database did not start";
    EXPECT_THAT(log, HasSubstr("data from the pod's volume at " + shared)) << log.substr(0, 400);
    EXPECT_THAT(log, ::testing::ContainsRegex("seeds from the seed services: [0-9]")) << log.substr(0, 400);
    ExpectSameRing("after the add of host " + std::to_string(i + 1));
    ExpectEveryRow("after the add of host " + std::to_string(i + 1));
  }

  // Back to its host and into its pod again, for the second rack's seed:
  // the host's service starts the same real node (the simulated host runs
  // .simhost/service in a session of its own, its pid in .simhost/service.pid).
  const std::string service = hosts_[1] + "/.simhost/service";
  WriteFile(service, fmt::format("#!/bin/sh\nexec {}\n", nodes_[1]->Command()));
  fs::permissions(service, fs::perms(0755));
  services_.push_back(service + ".pid");
  ProcessResult back =
      world_->Lumadm(hosts_[1], {"import", "rollback", "-n", kNs, "--jmxusername", "jmxadmin"}, kLogins, "", kRun);
  ASSERT_EQ(back.status, 0) << back.out << back.err;
  EXPECT_THAT(back.out, HasSubstr("The host's database runs again")) << back.out;
  EXPECT_FALSE(ReadFile(service + ".pid").empty()) << "the host's service did not start its database";
  ExpectSameRing("after the rollback");
  ExpectEveryRow("after the rollback");
  ASSERT_NO_FATAL_FAILURE(Add(1));
  ExpectSameRing("after the add again");
  ExpectEveryRow("after the add again");

  // The commit: each rack's StatefulSet replaces its pods; every
  // replacement's database (stopped and started again by the stand-in) is
  // its host's node.
  ProcessResult commit = world_->Lumadm(hosts_[0], {"import", "commit", "-n", kNs}, std::chrono::seconds(1500));
  ASSERT_EQ(commit.status, 0) << commit.out << commit.err;
  EXPECT_THAT(commit.out, HasSubstr("CassandraDatacenter status is Ready")) << commit.out;
  const json pods = world_->KubectlJson({"get", "pods", "-n", kNs, "-o", "json"});
  ASSERT_EQ(pods["items"].size(), size_t(kHosts)) << pods.dump();
  for (const json& pod : pods["items"])
    EXPECT_EQ(pod["metadata"]["ownerReferences"][0].value("kind", ""), "StatefulSet") << pod.dump();
  ExpectSameRing("after the commit");
  ExpectEveryRow("after the commit");
  for (int i = 0; i < kHosts; ++i) EXPECT_EQ(HostId(*nodes_[i]), ring_[nodes_[i]->Address()].host_id);

  sampling_ = false;
  sampler_.join();
  std::cout << fmt::format("peak resident memory of the test's processes: {} MiB\n", peak_kib_ / 1024);
  RecordProperty("peak_resident_mib", std::to_string(peak_kib_ / 1024));
}

}  // namespace
}  // namespace lumadm::testing
