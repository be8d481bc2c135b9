/*
 * Starts a kubesim server for a test and hands out clients and kubeconfigs for it. Start works in
 * a fixed order: server, namespaces, custom resource definitions, client; the first step that
 * fails ends it with a message naming that step. A server that did come up is then kept until
 * Stop, which the destructor and the next Start also call. Open and Kubeconfig use that server, so
 * they need it running.
 */
#include "tests/support/kubesim.h"

#include <thread>

#include "kube/settings.h"

namespace lumadm::testing {

::testing::AssertionResult KubeSim::Start(KubeSimOptions options) {
  Stop();
  auto started = kubesim::Server::Start(options.server);
  if (!started) return ::testing::AssertionFailure() << "kubesim: " << started.error().message;
  server_ = std::move(*started);
  for (const auto& ns : options.namespaces) {
    auto made = server_->Create({{"apiVersion", "v1"}, {"kind", "Namespace"}, {"metadata", {{"name", ns}}}});
    if (!made) return ::testing::AssertionFailure() << "namespace " << ns << ": " << made.error().message;
  }
  for (const auto& crd : options.crds) {
    auto loaded = server_->Load(SourceText("deploy/crds/" + crd + ".yaml"));
    if (!loaded) return ::testing::AssertionFailure() << "definition " << crd << ": " << loaded.error().message;
  }
  std::string ns = options.client_namespace;
  // With namespaces {"a", "b"} and no client_namespace the client works in "a"; with neither it
  // works in "default".
  if (ns.empty()) ns = options.namespaces.empty() ? "default" : options.namespaces.front();
  auto client = Open(ns);
  if (!client) return ::testing::AssertionFailure() << "client: " << client.error().message;
  client_ = std::move(*client);
  return ::testing::AssertionSuccess();
}

void KubeSim::Stop() {
  client_ = kube::Client();
  if (server_) server_->Stop();
  server_.reset();
}

Result<kube::Client> KubeSim::Open(const std::string& ns) const {
  kube::Settings settings;
  settings.server = server_->Url();
  // Over plain HTTP the server lets anonymous requests through.
  if (settings.server.starts_with("https:")) {
    settings.ca_data = server_->Certificates().ca_cert;
    settings.token = server_->Token();
  }
  return kube::Client::Open(settings, ns);
}

std::string KubeSim::Kubeconfig(const std::string& ns) {
  std::string path = dir_.Path("kubeconfig-" + ns);
  // A failed write marks the test as failed without stopping it; the path is returned either way.
  if (auto written = server_->WriteKubeconfig(path, ns); !written) ADD_FAILURE() << written.error().message;
  return path;
}

std::string SourceText(const std::string& relative) { return ReadFile(std::string(LUMADM_SOURCE_DIR) + "/" + relative); }

void WaitClaimsBound(kubesim::Server& server, const std::string& ns) {
  auto all_bound = [&] {
    auto claims = server.List("v1", "PersistentVolumeClaim", ns);
    // A list that fails ends the wait at once.
    if (!claims) return true;
    for (const auto& c : (*claims)["items"]) {
      if (c.value("spec", nlohmann::json::object()).value("volumeName", "").empty()) continue;
      if (c.value("status", nlohmann::json::object()).value("phase", "") != "Bound") return false;
    }
    return true;
  };
  // 500 sleeps of 10 ms make the limit; running out of them is not reported to the caller.
  for (int i = 0; i < 500 && !all_bound(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

}  // namespace lumadm::testing
