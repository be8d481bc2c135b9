// TEMP discovery
#include <fstream>
#include <iostream>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include "harness.h"

namespace lumadm::testing {
namespace {
using nlohmann::json;
const std::string kNs = "rbac";

std::string Slurp(const std::string& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(RealRbac, Discover) {
  auto world = World::StartReal();
  auto hosts = world->CreateHosts(RealCluster(2, 1));
  size_t from = Slurp(world->RealControlPlane().AuditLog()).size();
  auto run = [&](size_t h, std::vector<std::string> args) {
    world->Requests();
    size_t start = Slurp(world->RealControlPlane().AuditLog()).size();
    std::string name = args[0] + (args.size() > 1 ? " " + args[1] : "");
    args.insert(args.end(), {"-n", kNs});
    auto r = world->Lumadm(hosts[h], args, std::chrono::seconds(600));
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    world->Requests();
    std::string log = Slurp(world->RealControlPlane().AuditLog()).substr(start);
    std::set<std::string> seen;
    std::stringstream lines(log);
    for (std::string line; std::getline(lines, line);) {
      json e = json::parse(line, nullptr, false);
      if (!e.is_object() || e.value("stage", "") != "ResponseComplete") continue;
      if (e.value("userAgent", "").rfind("lumadm", 0) != 0) continue;
      if (!e.contains("objectRef")) { seen.insert("NONRES " + e.value("verb","") + " " + e.value("requestURI", "")); continue; }
      const json& o = e["objectRef"];
      std::string res = o.value("resource", "");
      if (!o.value("subresource", "").empty()) res += "/" + o.value("subresource", "");
      seen.insert(e.value("verb", "") + " " + res + (o.value("apiGroup", "").empty() ? "" : "." + o.value("apiGroup", "")) +
                  (o.value("namespace", "").empty() ? " [cluster]" : ""));
    }
    std::cerr << "=== " << name << " h" << h << "\n";
    for (auto& s : seen) std::cerr << "  " << s << "\n";
  };
  (void)from;
  run(0, {"import", "init"});
  run(0, {"import", "add"});
  run(0, {"import", "status"});
  run(0, {"import", "rollback"});
  run(0, {"import", "add"});
  run(1, {"import", "add"});
  run(0, {"import", "start"});
  run(0, {"import", "commit", "--dry-run"});
  run(0, {"import", "commit"});
  run(0, {"import", "status"});
}

}  // namespace
}  // namespace lumadm::testing
