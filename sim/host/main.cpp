// simhost: lays out simulated KELVA hosts and plays their tools.
//
//   simhost create --description cluster.json --root DIR --node N [--state FILE]
//   simhost start --root DIR        start the host's node again after stopdaemon
//   simhost state --root DIR        print the cluster state
//   simhost tool --root DIR TOOL ARGS...   (what the host's scripts run)
#include <iostream>
#include <string>
#include <vector>

#include "sim/host/host.h"
#include "sim/host/state.h"

using namespace lumadm::simhost;

namespace {

int Usage() {
  std::cerr << "usage:\n"
               "  simhost create --description FILE --root DIR --node N [--state FILE]\n"
               "  simhost start --root DIR\n"
               "  simhost state --root DIR\n"
               "  simhost tool --root DIR nodetool|cqlsh|sudo|systemctl ARGS...\n";
  // Usage problems leave with status 2, while Fail reports everything else with status 1.
  return 2;
}

int Fail(const std::string& message) {
  std::cerr << "simhost: " << message << "\n";
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty()) return Usage();
  const std::string verb = args[0];
  CreateOptions opts;
  std::string tool;
  std::vector<std::string> tool_args;
  bool node_given = false;
  for (size_t i = 1; i < args.size(); ++i) {
    const auto& a = args[i];
    // Once --root is known, the next word other than --root names the tool and the rest is copied
    // unparsed, so the tool's own flags never reach the option checks below. With "tool --root /r
    // nodetool -u ops status", tool is nodetool and tool_args holds -u, ops and status.
    if (verb == "tool" && !opts.root.empty() && a != "--root") {
      tool = a;
      tool_args.assign(args.begin() + static_cast<long>(i) + 1, args.end());
      break;
    }
    if (i + 1 >= args.size()) return Usage();
    const std::string& v = args[++i];
    if (a == "--root") opts.root = v;
    else if (a == "--description") opts.description = v;
    else if (a == "--state") opts.state = v;
    else if (a == "--node") {
      try {
        size_t used = 0;
        opts.node = std::stoi(v, &used);
        // stoi stops at the first character that does not fit, so "3x" yields 3 with used at 1,
        // and the length check rejects it. Text without a leading number, or a number too large
        // for int, throws and ends in the same message.
        if (used != v.size()) return Fail("--node must be a number: " + v);
      } catch (const std::exception&) {
        return Fail("--node must be a number: " + v);
      }
      node_given = true;
    } else {
      return Usage();
    }
  }
  if (opts.root.empty()) return Usage();

  if (verb == "create") {
    // node_given is kept apart because the number in opts.node cannot show whether --node was
    // passed.
    if (opts.description.empty() || !node_given) return Usage();
    auto p = CreateHost(opts);
    if (!p) return Fail(p.error().message);
    std::cout << "KELVA_HOME=" << p->home << "\nPATH=" << p->bin << ":$PATH\n";
    return 0;
  }
  // Every verb but create needs an existing host, so even an unknown verb reports a failed load
  // before it gets the usage text.
  auto host = LoadHost(opts.root);
  if (!host) return Fail(host.error().message);
  if (verb == "tool") {
    if (tool.empty()) return Usage();
    return RunTool(*host, tool, tool_args);
  }
  if (verb == "start") {
    auto r = StartNode(*host);
    return r ? 0 : Fail(r.error().message);
  }
  if (verb == "state") {
    auto s = ReadState(host->state_path, host->description);
    if (!s) return Fail(s.error().message);
    for (const auto& [addr, ns] : *s) {
      std::cout << addr << " running=" << ns.running << " drained=" << ns.drained << " disabled=";
      for (const auto& svc : ns.disabled_services) std::cout << svc << ' ';
      std::cout << "\n";
    }
    return 0;
  }
  return Usage();
}
