// Per-node downtime of `import add` on a real control plane, with the node
// agent as the kubelet and the management-API stand-in in the pod:
//
//   downtime  from the host's `nodetool drain` (the simulated host logs when
//             each tool ran) to the pod's Ready condition True (watched here,
//             read every 25 ms),
//   floor     what the database itself takes to drain, stop and start: the
//             simulated host's drain and stop are instant and the stand-in
//             takes kStartDelay to start,
//   share     downtime - floor, what lumadm and the cluster add,
//   serving   from the drain to the database serving again (its start done),
//             before the kubelet's readiness probe reports it,
//
// and where the time goes between those points: lumadm's steps up to the
// pod's creation, the kubelet's start of the container, lumadm's wait for
// the management API, and the start up to Ready (the pod template's
// readiness probe: first after 20 s, then every 10 s). The same for the pod
// that the commit's StatefulSet puts in place of the imported one.
//
//   node_downtime_bench                      # 10^5 and 10^6 files
//   LUMADM_DOWNTIME_FILES=100000 node_downtime_bench
//   LUMADM_BENCH_LUMADM=/path/to/lumadm node_downtime_bench   # another build
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <stop_token>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "harness.h"
#include "kube/kinds.h"

namespace lumadm::testing {
namespace {

using nlohmann::json;
using Ms = int64_t;  // milliseconds since the epoch

const std::string kNs = "downtime";
const std::string kPod = "testcluster-dc1-rack1-sts-0";
constexpr Ms kStartDelay = 300;  // the management-API stand-in's start

Ms NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Keyspaces of tables of SSTable files, as a node's data folder holds them,
// each without group write (so the rights fix changes every entry).
void FillDataFolder(const std::string& data, size_t files) {
  size_t made = 0;
  for (int ks = 0; made < files; ++ks) {
    for (int t = 0; t < 50 && made < files; ++t) {
      const std::string dir = fmt::format("{}/ks{}/table{}-0123456789abcdef", data, ks, t);
      std::filesystem::create_directories(dir);
      for (int gen = 1; gen <= 1000 && made < files; ++gen, ++made) {
        const std::string f = fmt::format("{}/nb-{}-big-Data.db", dir, gen);
        int fd = ::open(f.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0) << f;
        ::close(fd);
      }
    }
  }
}

// When the pod was first seen, first seen with its server container
// running, and first seen Ready; for the pod the commit's StatefulSet puts
// in its place, when the first one was seen going (deleted or gone) and the
// same three times for the new one.
struct PodTimes {
  std::atomic<Ms> seen{0}, running{0}, ready{0};
  std::atomic<Ms> going{0}, new_seen{0}, new_running{0}, new_ready{0};
};

bool Running(const json& pod) {
  for (const auto& s : pod["status"].value("containerStatuses", json::array()))
    if (s.value("name", "") == "cassandra" && s.contains("state") && s["state"].contains("running")) return true;
  return false;
}

bool Ready(const json& pod) {
  for (const auto& c : pod["status"].value("conditions", json::array()))
    if (c.value("type", "") == "Ready" && c.value("status", "") == "True") return true;
  return false;
}

void Mark(std::atomic<Ms>& at, bool now_true, Ms now) {
  if (now_true && at == 0) at = now;
}

void Watch(std::stop_token stop, kube::Client client, PodTimes& times) {
  std::string first_uid;
  while (!stop.stop_requested()) {
    auto pod = client.Get(kube::kinds::Pod, kPod);
    const Ms now = NowMs();
    const std::string uid = pod ? (*pod)["metadata"].value("uid", "") : "";
    if (pod && first_uid.empty()) first_uid = uid;
    if (pod && uid == first_uid) {
      Mark(times.seen, true, now);
      Mark(times.running, Running(*pod), now);
      Mark(times.ready, Ready(*pod), now);
      Mark(times.going, (*pod)["metadata"].contains("deletionTimestamp"), now);
    } else if (!first_uid.empty()) {
      Mark(times.going, true, now);
      if (pod) {
        Mark(times.new_seen, true, now);
        Mark(times.new_running, Running(*pod), now);
        Mark(times.new_ready, Ready(*pod), now);
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
}

// The time the host's nodetool ran `command`, from the host's call log.
Ms ToolCallAt(World& world, const std::string& host, const std::string& command) {
  for (const auto& call : world.ToolCalls(host)) {
    if (call.value("tool", "") != "nodetool") continue;
    for (const auto& a : call.value("args", json::array()))
      if (a == command) return call.value("atMs", Ms{0});
  }
  return 0;
}

// When the stand-in was asked to start the pod's database: the first time
// (the pod of import add) and the last (the pod of the commit).
std::pair<Ms, Ms> StartCallsAt(World& world) {
  std::pair<Ms, Ms> at{0, 0};
  for (const std::string& line : Lines(ReadFile(world.Dir() + "/mgmt.log"))) {
    json e = json::parse(line, nullptr, false);
    if (e.is_object() && e.value("pod", "") == kPod && e.value("path", "") == "/api/v0/lifecycle/start" &&
        e.value("status", 0) / 100 == 2) {
      if (at.first == 0) at.first = e.value("atMs", Ms{0});
      at.second = e.value("atMs", Ms{0});
    }
  }
  return at;
}

std::vector<size_t> Sizes() {
  const char* env = std::getenv("LUMADM_DOWNTIME_FILES");
  if (env == nullptr) return {100000, 1000000};
  std::vector<size_t> out;
  std::stringstream in(env);
  for (std::string part; std::getline(in, part, ',');) out.push_back(std::stoul(part));
  return out;
}

double S(Ms ms) { return double(ms) / 1000.0; }

TEST(NodeDowntime, ImportAddOnTheRealControlPlane) {
  const char* other = std::getenv("LUMADM_BENCH_LUMADM");
  std::printf("lumadm: %s\n\n", other != nullptr ? other : "this build");
  std::printf("%9s | %8s %6s %8s %5s | %6s %7s %7s %7s | %7s\n", "files", "downtime", "floor", "share", "ratio",
              "lumadm", "kubelet", "mgmt", "ready", "serving");
  for (size_t files : Sizes()) {
    auto world = World::StartReal();
    const json description = RealCluster(1, 1);
    const std::vector<std::string> hosts = world->CreateHosts(description);
    FillDataFolder(hosts[0] + "/var/lib/cassandra/data", files);
    ProcessResult init = world->Lumadm(hosts[0], {"import", "init", "-n", kNs});
    ASSERT_EQ(init.status, 0) << init.out << init.err;

    PodTimes times;
    auto client = world->Client(kNs);
    ASSERT_TRUE(client) << client.error().message;
    std::jthread watcher(Watch, *client, std::ref(times));
    // Runs lumadm (this build's or LUMADM_BENCH_LUMADM) on the host.
    auto run = [&](std::vector<std::string> args, std::chrono::seconds limit) {
      std::vector<std::string> argv = world->LumadmArgv(hosts[0], std::move(args));
      if (other != nullptr)
        for (auto& a : argv)
          if (a.ends_with("/lumadm")) a = other;
      BackgroundProcess lumadm(argv, "lumadm");
      const int status = lumadm.Wait(limit);
      return std::make_pair(status, lumadm.Out() + lumadm.Err());
    };
    // Each run ends with its pod Ready: the watcher gets its next read.
    auto settle = [](const std::atomic<Ms>& ready) {
      for (int i = 0; i < 40 && ready == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
    };
    const auto [added, add_out] = run({"import", "add", "-n", kNs}, std::chrono::seconds(600));
    ASSERT_EQ(added, 0) << add_out;
    settle(times.ready);
    const auto [committed, commit_out] = run({"import", "commit", "-n", kNs}, std::chrono::seconds(900));
    ASSERT_EQ(committed, 0) << commit_out;
    settle(times.new_ready);
    watcher.request_stop();
    watcher.join();

    const Ms drain = ToolCallAt(*world, hosts[0], "drain");
    const auto [start, restart] = StartCallsAt(*world);
    ASSERT_GT(drain, 0) << "no drain in the host's call log";
    ASSERT_GT(start, 0) << "no start in the management API's log";
    ASSERT_GT(times.ready.load(), 0) << "the pod was never seen Ready";
    const Ms downtime = times.ready - drain, share = downtime - kStartDelay;
    std::printf("%9zu | %7.1fs %5.1fs %7.1fs %5.1f | %5.1fs %6.1fs %6.1fs %6.1fs | %6.1fs\n", files, S(downtime),
                S(kStartDelay), S(share), double(share) / double(kStartDelay), S(times.seen - drain),
                S(times.running - times.seen), S(start - times.running), S(times.ready - start),
                S(start + kStartDelay - drain));
    if (times.new_ready > 0 && restart > start) {
      // The replaced pod: down from its predecessor's going to its own Ready.
      const Ms down = times.new_ready - times.going;
      std::printf("%9s | %7.1fs %5.1fs %7.1fs %5.1f | %5.1fs %6.1fs %6.1fs %6.1fs | %6.1fs\n", "(commit)",
                  S(down), S(kStartDelay), S(down - kStartDelay), double(down - kStartDelay) / double(kStartDelay),
                  S(times.new_seen - times.going), S(times.new_running - times.new_seen),
                  S(restart - times.new_running), S(times.new_ready - restart),
                  S(restart + kStartDelay - times.going));
    } else {
      std::printf("%9s | the commit's pod was not seen replaced\n", "(commit)");
    }
    std::fflush(stdout);
  }
  std::printf(
      "\nlumadm: drain to the pod's creation (drain, stop, ports free, rights fix, volumes, claims bound, pod);\n"
      "        for the commit, the old pod's deletion to the new one's creation (the StatefulSet controller)\n"
      "kubelet: the pod's creation to its server container running (scheduling, container start)\n"
      "mgmt: the container running to the start call (lumadm's wait for the management API)\n"
      "ready: the start call to Ready (the database's start, then the readiness probe's schedule)\n"
      "serving: the drain (the old pod's going) to the database serving again (the start call and its start)\n");
}

}  // namespace
}  // namespace lumadm::testing
