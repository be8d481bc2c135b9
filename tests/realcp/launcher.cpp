// realcp: the tests' real control plane as a process of its own, for the
// demo. Starts it under --dir, writes the cluster-admin's kubeconfig to
// --kubeconfig-out and a kubelet's kubeconfig for each --node (printed as
// "node NAME PATH"), prints "realcp: ready after N s" and serves until
// SIGTERM or SIGINT, then stops every component.
#include <signal.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/control_plane.h"

int main(int argc, char** argv) {
  std::string dir, out;
  std::vector<std::string> nodes;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i], value = argv[i + 1];
    if (flag == "--dir") dir = value;
    else if (flag == "--kubeconfig-out") out = value;
    else if (flag == "--node") nodes.push_back(value);
    else {
      std::fprintf(stderr, "realcp: unknown flag %s\n", flag.c_str());
      return 2;
    }
  }
  if (dir.empty() || out.empty()) {
    std::fprintf(stderr, "usage: realcp --dir DIR --kubeconfig-out FILE [--node NAME]...\n");
    return 2;
  }
  // Wait for the stop signal synchronously, so it cannot arrive unseen.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  sigprocmask(SIG_BLOCK, &stop, nullptr);

  auto cp = lumadm::testing::ControlPlane::Start(dir);
  if (!cp) {
    std::fprintf(stderr, "realcp: %s\n", cp.error().message.c_str());
    return 1;
  }
  std::error_code ec;
  std::filesystem::copy_file((*cp)->AdminKubeconfig(), out, std::filesystem::copy_options::overwrite_existing, ec);
  if (ec) {
    std::fprintf(stderr, "realcp: cannot write %s: %s\n", out.c_str(), ec.message().c_str());
    return 1;
  }
  for (const auto& n : nodes) {
    auto kubeconfig = (*cp)->NodeKubeconfig(n);
    if (!kubeconfig) {
      std::fprintf(stderr, "realcp: node %s: %s\n", n.c_str(), kubeconfig.error().message.c_str());
      return 1;
    }
    std::printf("node %s %s\n", n.c_str(), kubeconfig->c_str());
  }
  std::printf("realcp: ready after %.1f s\n", (*cp)->StartSeconds());
  std::fflush(stdout);
  int sig = 0;
  sigwait(&stop, &sig);
  return 0;
}
