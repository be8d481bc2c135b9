// A test helper process: waits for the migrator lock through a kubeconfig and
// prints when it entered ("entered <unix ms>"), then exits normally so the
// Lease is released.
#include <chrono>
#include <cstdio>

#include "kube/factory.h"
#include "kube/lock.h"

int main(int argc, char** argv) {
  using namespace lumadm::kube;
  if (argc != 3) {
    std::fprintf(stderr, "usage: kube_lock_probe KUBECONFIG NAMESPACE\n");
    return 2;
  }
  ConnectionFlags flags;
  flags.kubeconfig = argv[1];
  flags.namespace_ = argv[2];
  Factory factory(flags);
  auto client = factory.LockClient();
  if (!client) {
    std::fprintf(stderr, "%s\n", client.error().message.c_str());
    return 1;
  }
  auto locked = WaitForLock({}, *client, "migrator.k8ssandra.io");
  if (!locked) {
    std::fprintf(stderr, "%s\n", locked.error().message.c_str());
    return 1;
  }
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch());
  std::printf("entered %lld\n", static_cast<long long>(ms.count()));
  std::fflush(stdout);
  return 0;
}
