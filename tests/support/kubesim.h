// kubesim for one test: the server started with the namespaces and custom
// resource definitions the test needs, and a client of it. Only the tests that
// run kubesim link this (lumadm_test_kubesim).
//
//   KubeSim sim_;
//   void SetUp() override { ASSERT_TRUE(sim_.Start({.namespaces = {"ns1"}})); }
//   ... sim_.client() (in "ns1"), sim_->Get(...) (the server's store) ...
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kube/client.h"
#include "sim/kubesim/server.h"
#include "tests/support/temp_dir.h"
#include "util/clock.h"
#include "util/error.h"

namespace lumadm::testing {

struct KubeSimOptions {
  // Plain HTTP, requests without credentials let through.
  kubesim::Options server{.tls = false, .anonymous = true};
  // Made at start. The client's namespace is the first ("default" without any).
  std::vector<std::string> namespaces;
  // Custom resource definitions of deploy/crds by name ("clusterconfigs.vantrel.com").
  std::vector<std::string> crds;
  // The client's namespace when it is not the first of `namespaces`.
  std::string client_namespace;
};

// Lets kubesim's volume binder catch up: waits (in real time, at most 5 s)
// until every claim of `ns` that names a volume is Bound.
void WaitClaimsBound(kubesim::Server& server, const std::string& ns);

// A fake clock whose sleeps first let the binder catch up (WaitClaimsBound);
// then time passes at once.
class BinderPacedClock : public FakeClock {
 public:
  BinderPacedClock(std::function<kubesim::Server&()> server, std::string ns)
      : server_(std::move(server)), ns_(std::move(ns)) {}
  void Sleep(duration d) override {
    WaitClaimsBound(server_(), ns_);
    FakeClock::Sleep(d);
  }

 private:
  std::function<kubesim::Server&()> server_;
  std::string ns_;
};

class KubeSim {
 public:
  KubeSim() = default;
  ~KubeSim() { Stop(); }
  KubeSim(const KubeSim&) = delete;
  KubeSim& operator=(const KubeSim&) = delete;

  // Starts the server (stopping one started before), makes the namespaces,
  // loads the definitions and opens the client.
  ::testing::AssertionResult Start(KubeSimOptions options = {});
  // Drops the client first: its kept-alive connection would hold up the stop.
  void Stop();

  kubesim::Server& server() const { return *server_; }
  kubesim::Server* operator->() const { return server_.get(); }
  // The client opened at start; the same object across a restart.
  kube::Client& client() { return client_; }
  // Another client of the server, in `ns`.
  Result<kube::Client> Open(const std::string& ns) const;
  // A kubeconfig for the server whose context has namespace `ns`.
  std::string Kubeconfig(const std::string& ns = "default");

 private:
  TempDir dir_{"lumadm-kubesim"};
  std::unique_ptr<kubesim::Server> server_;
  kube::Client client_;
};

// A file of the source tree ("deploy/crds/..."); empty when it cannot be read.
std::string SourceText(const std::string& relative);

}  // namespace lumadm::testing
