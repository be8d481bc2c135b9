// Changes one node's entry of the import record, the way concurrent
// `import add` runs on several hosts do. With --barrier, every process first
// reads the record and then waits until all have, so their writes collide.
//
//   store_node --kubeconfig FILE --namespace NS --host-id ID --group-id N [--barrier DIR COUNT]
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>

#include "kube/client.h"
#include "kube/flags.h"
#include "kube/settings.h"
#include "migrate/record/record.h"

using namespace lumadm;

int main(int argc, char** argv) {
  std::string kubeconfig, ns, host_id, barrier;
  int64_t group = 0;
  size_t count = 0;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i], v = argv[i + 1];
    if (a == "--kubeconfig") kubeconfig = v;
    else if (a == "--namespace") ns = v;
    else if (a == "--host-id") host_id = v;
    else if (a == "--group-id") group = std::stoll(v);
    else if (a == "--barrier" && i + 2 < argc) {
      barrier = v;
      count = std::stoul(argv[i + 2]);
      ++i;
    } else {
      std::cerr << "store_node: unknown argument " << a << "\n";
      return 2;
    }
  }
  kube::ConnectionFlags flags;
  flags.kubeconfig = kubeconfig;
  auto settings = kube::ResolveSettings(flags);
  if (!settings) {
    std::cerr << settings.error().message << "\n";
    return 1;
  }
  auto client = kube::Client::Open(*settings, ns);
  if (!client || !migrate::record::AddClusterConfigKinds(*client)) {
    std::cerr << "cannot open the client\n";
    return 1;
  }
  bool first = true;
  auto mine = migrate::record::UpdateNode(host_id, [&](apis::NodeInfo& n) {
    n.fs_group_id = group;
    n.migrated = true;
  });
  auto stored = migrate::record::StoreClusterConfig(*client, [&](apis::ClusterConfigSpec& s) -> Result<void> {
    if (first && !barrier.empty()) {
      first = false;
      std::ofstream(barrier + "/" + host_id) << "read\n";
      auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      while (std::distance(std::filesystem::directory_iterator(barrier), {}) < static_cast<long>(count)) {
        if (std::chrono::steady_clock::now() > deadline) return Fail("store_node: the others never came");
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    }
    return mine(s);
  });
  if (!stored) {
    std::cerr << stored.error().message << "\n";
    return 1;
  }
  return 0;
}
