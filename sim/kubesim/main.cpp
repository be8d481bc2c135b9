// kubesim: runs the test API server until it is stopped.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>

#include "sim/kubesim/server.h"

namespace {

const char kUsage[] =
    "usage: kubesim [--port N] [--tls|--plain] [--token T] [--anonymous] [--workloads] [--statefulsets] [--operators|--operators-not-ready] [--kubeconfig-out FILE]\n"
    "               [--namespace NS] [--load FILE]... [--request-log FILE] [--server-version V]\n"
    "               [--fault JSON]... [--accept-token TOKEN=USER]...\n"
    "               [--nodes [--mgmt-api JSON] [--mgmt-log FILE]]\n";

// Returns the exit status, so that main can print the reason and leave in one statement.
int Usage(const std::string& why) {
  std::cerr << "kubesim: " << why << "\n" << kUsage;
  return 2;
}

}  // namespace

// Exits with 0 after a stop signal or --help, 1 when the server or the kubeconfig fails, and 2 for
// a bad command line.
int main(int argc, char** argv) {
  lumadm::kubesim::Options o;
  std::string kubeconfig_out, ns = "default";
  std::vector<lumadm::kubesim::FaultRule> faults;
  std::vector<std::pair<std::string, std::string>> tokens;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // Takes the next argument and moves i past it, so the loop does not read it as an option. It
    // is taken whatever it looks like: "--token --tls" sets the token to "--tls".
    auto value = [&](std::string& out) {
      if (i + 1 >= argc) return false;
      out = argv[++i];
      return true;
    };
    std::string v;
    // --tls and --plain write the same flag, so the later one on the command line wins.
    if (a == "--tls") {
      o.tls = true;
    } else if (a == "--plain") {
      o.tls = false;
    } else if (a == "--workloads") {
      o.workloads = true;
    } else if (a == "--statefulsets") {
      o.statefulsets = true;
    } else if (a == "--operators") {
      o.operators = true;
    } else if (a == "--operators-not-ready") {
      // Implies --operators, so the two need not be given together.
      o.operators = true;
      o.operators_not_ready = true;
    } else if (a == "--nodes") {
      o.nodes = true;
    } else if (a == "--mgmt-api") {
      if (!value(o.mgmt_api)) return Usage("--mgmt-api needs a value");
    } else if (a == "--mgmt-log") {
      if (!value(o.mgmt_log)) return Usage("--mgmt-log needs a value");
    } else if (a == "--anonymous") {
      o.anonymous = true;
    } else if (a == "--port") {
      if (!value(v)) return Usage("--port needs a value");
      char* end = nullptr;
      long p = std::strtol(v.c_str(), &end, 10);
      // The end pointer catches trailing text, so "80x" is refused, and a number too large for
      // long is clamped by strtol and fails the range test. Port 0 is accepted.
      if (v.empty() || *end || p < 0 || p > 65535) return Usage("--port: not a port number: " + v);
      o.port = static_cast<int>(p);
    } else if (a == "--token") {
      if (!value(o.token)) return Usage("--token needs a value");
    } else if (a == "--kubeconfig-out") {
      if (!value(kubeconfig_out)) return Usage("--kubeconfig-out needs a value");
    } else if (a == "--namespace") {
      if (!value(ns)) return Usage("--namespace needs a value");
    } else if (a == "--load") {
      if (!value(v)) return Usage("--load needs a value");
      o.manifests.push_back(v);
    } else if (a == "--request-log") {
      if (!value(o.request_log)) return Usage("--request-log needs a value");
    } else if (a == "--server-version") {
      if (!value(o.server_version)) return Usage("--server-version needs a value");
    } else if (a == "--accept-token") {
      if (!value(v)) return Usage("--accept-token needs a value");
      // Splits at the first '=', so "a=b=c" is token "a" for user "b=c". Both "=user" and "token="
      // are refused.
      auto eq = v.find('=');
      if (eq == std::string::npos || eq == 0 || eq + 1 == v.size())
        return Usage("--accept-token: expected TOKEN=USER");
      tokens.emplace_back(v.substr(0, eq), v.substr(eq + 1));
    } else if (a == "--fault") {
      if (!value(v)) return Usage("--fault needs a value");
      // Parsed here so that a bad rule ends the program before a server is started.
      auto rule = lumadm::kubesim::ParseFaultRule(v);
      if (!rule) return Usage("--fault: " + rule.error().message);
      faults.push_back(*rule);
    } else if (a == "-h" || a == "--help") {
      std::cout << kUsage;
      return 0;
    } else {
      return Usage("unknown argument: " + a);
    }
  }

  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  // Block before any thread starts so that only sigwait below sees them.
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  auto server = lumadm::kubesim::Server::Start(o);
  if (!server) {
    std::cerr << "kubesim: " << server.error().message << "\n";
    return 1;
  }
  // Faults and tokens were only collected during parsing, because they are added to a server
  // object that exists from here on.
  for (auto& f : faults) (*server)->AddFault(f);
  for (auto& [token, user] : tokens) (*server)->AddToken(token, user);
  // Written before the URL is printed, so a caller that waits for the URL line finds the file
  // already there.
  if (!kubeconfig_out.empty()) {
    if (auto r = (*server)->WriteKubeconfig(kubeconfig_out, ns); !r) {
      std::cerr << "kubesim: " << r.error().message << "\n";
      return 1;
    }
  }
  // endl flushes, so a parent process reading through a pipe gets the line at once.
  std::cout << (*server)->Url() << std::endl;
  int sig = 0;
  // A signal that arrived during startup stayed pending while blocked, and makes this return
  // immediately.
  sigwait(&stop_signals, &sig);
  (*server)->Stop();
  return 0;
}
