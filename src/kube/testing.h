// Test helpers for the kube module: test certificates and a small fake API
// server (HTTP or HTTPS). Temporary folders and environment changes are the
// shared test support's (tests/support).
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>

#include "util/process.h"

namespace lumadm::kube::testing {

// A self-signed CA and a server certificate for 127.0.0.1 / localhost /
// "kube.test", made once per test binary with the openssl tool.
struct Certs {
  // These are full paths of files, not PEM contents. The client certificate's subject is CN=alice,
  // O=admins, which Kubernetes reads as user and group.
  std::string dir, ca, server_cert, server_key, client_cert, client_key;
};
inline const Certs& TestCerts() {
  // The folder goes when the test binary ends.
  struct Folder {
    std::string path = std::filesystem::temp_directory_path().string() + "/lumadm-certs.XXXXXX";
    Folder() {
      // mkdtemp replaces the XXXXXX in place, so path holds the real folder name afterwards.
      if (::mkdtemp(path.data()) == nullptr) throw std::runtime_error("mkdtemp " + path + " failed");
    }
    ~Folder() {
      // The error_code overload reports failure without throwing, which matters in a destructor
      // that runs at program exit.
      std::error_code ec;
      std::filesystem::remove_all(path, ec);
    }
  };
  // The initialiser of a static local runs once, even when several threads call at the same time.
  // If it throws, the next call tries again.
  static Certs certs = [] {
    // Must be static: a plain local would delete the folder, certificates included, as soon as the
    // lambda returned.
    static Folder dir;
    Certs c;
    c.dir = dir.path;
    c.ca = c.dir + "/ca.crt";
    c.server_cert = c.dir + "/server.crt";
    c.server_key = c.dir + "/server.key";
    c.client_cert = c.dir + "/client.crt";
    c.client_key = c.dir + "/client.key";
    std::string d = c.dir;
    // The steps are chained with && so that one failure fails the whole script. The CA comes first
    // because it signs both other certificates, and the subjectAltName file must exist before the
    // server certificate is signed.
    std::string script =
        "cd " + d + " && "
        "openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.crt -days 2 -subj /CN=test-ca 2>/dev/null && "
        "printf 'subjectAltName=IP:127.0.0.1,DNS:localhost,DNS:kube.test\\n' > san.ext && "
        "openssl req -newkey rsa:2048 -nodes -keyout server.key -out server.csr -subj /CN=server 2>/dev/null && "
        "openssl x509 -req -in server.csr -CA ca.crt -CAkey ca.key -CAcreateserial -out server.crt -days 2 "
        "-extfile san.ext 2>/dev/null && "
        "openssl req -newkey rsa:2048 -nodes -keyout client.key -out client.crt.csr -subj /CN=alice/O=admins 2>/dev/null && "
        "openssl x509 -req -in client.crt.csr -CA ca.crt -CAkey ca.key -CAcreateserial -out client.crt -days 2 2>/dev/null";
    auto made = util::RunProcess({.argv = {"/bin/sh", "-c", script}});
    if (!made || !made->ok()) throw std::runtime_error("openssl failed to make test certificates");
    return c;
  }();
  return certs;
}

inline std::string Base64ForTest(const std::string& data) {
  static const char* a = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  // Takes three bytes at a time and writes four characters. Written as i + 2 < size, the test also
  // holds for empty input, where size - 2 would wrap around.
  for (; i + 2 < data.size(); i += 3) {
    // The casts to unsigned char keep bytes from 0x80 up from being sign-extended into the other
    // bits.
    unsigned v = (unsigned char)data[i] << 16 | (unsigned char)data[i + 1] << 8 | (unsigned char)data[i + 2];
    out += {a[v >> 18 & 63], a[v >> 12 & 63], a[v >> 6 & 63], a[v & 63]};
  }
  // One or two bytes may be left over. Four bytes of input leave one: the loop writes four
  // characters and stops at i = 3, then two characters and "==" follow, eight in total.
  if (i + 1 == data.size()) {
    unsigned v = (unsigned char)data[i] << 16;
    out += {a[v >> 18 & 63], a[v >> 12 & 63], '=', '='};
  } else if (i + 2 == data.size()) {
    unsigned v = (unsigned char)data[i] << 16 | (unsigned char)data[i + 1] << 8;
    out += {a[v >> 18 & 63], a[v >> 12 & 63], a[v >> 6 & 63], '='};
  }
  return out;
}

// What the fake server saw of one request.
struct Seen {
  std::string method, path, query, body;
  std::multimap<std::string, std::string> headers;
  bool client_cert = false;
  std::string Header(const std::string& name) const {
    // The lookup is case-sensitive and FakeServer stores names in lower case, so ask for
    // "authorization". A missing header reads the same as an empty one, and of a repeated header
    // only one value is returned.
    auto it = headers.find(name);
    return it == headers.end() ? "" : it->second;
  }
  std::vector<std::string> Headers(const std::string& name) const {
    std::vector<std::string> out;
    // Values of a repeated header come out in the order in which they were inserted.
    auto [a, b] = headers.equal_range(name);
    for (auto it = a; it != b; ++it) out.push_back(it->second);
    return out;
  }
};

// Serves handlers on 127.0.0.1 on a free port and records every request.
class FakeServer {
 public:
  using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;
  explicit FakeServer(bool tls = false, bool want_client_cert = false) {
    if (tls) {
      const Certs& c = TestCerts();
      // Passing a CA makes httplib ask for a client certificate and verify it against that CA.
      // Without TLS, want_client_cert has no effect.
      server_ = std::make_unique<httplib::SSLServer>(c.server_cert.c_str(), c.server_key.c_str(),
                                                     want_client_cert ? c.ca.c_str() : nullptr);
    } else {
      server_ = std::make_unique<httplib::Server>();
    }
    auto route = [this](const httplib::Request& req, httplib::Response& res) {
      Seen s{req.method, req.path, "", req.body, {}, false};
      for (const auto& [k, v] : req.headers) {
        std::string key = k;
        for (auto& ch : key) ch = char(std::tolower(static_cast<unsigned char>(ch)));
        s.headers.emplace(key, v);
      }
      std::string q;
      // Rebuilt from the parsed parameters, so values are already decoded and the order may differ
      // from the one sent.
      for (const auto& [k, v] : req.params) q += (q.empty() ? "" : "&") + k + "=" + v;
      s.query = q;
      Handler h;
      {
        // The request is recorded before the handler runs, so it is visible once the client has
        // its answer. The handler is copied and called after the lock is released, because one
        // that called Handle or Requests would otherwise deadlock on mu_.
        std::lock_guard l(mu_);
        seen_.push_back(s);
        h = handler_;
      }
      if (h) h(req, res);
    };
    server_->Get(".*", route);
    server_->Post(".*", route);
    server_->Put(".*", route);
    server_->Patch(".*", route);
    server_->Delete(".*", route);
    // Binding happens before the thread starts, so the port is known first. The constructor then
    // waits until the server is running, so a test can connect right away.
    port_ = server_->bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~FakeServer() {
    // Stopping makes listen_after_bind return, which lets the join finish. Destroying a thread
    // that is still joinable would terminate the program.
    server_->stop();
    thread_.join();
  }
  void Handle(Handler h) {
    std::lock_guard l(mu_);
    handler_ = std::move(h);
  }
  std::vector<Seen> Requests() {
    std::lock_guard l(mu_);
    return seen_;
  }
  std::string Url() const { return std::string(tls() ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_); }
  int port() const { return port_; }
  // The kind of server object created in the constructor is the only record of whether TLS is
  // used.
  bool tls() const { return dynamic_cast<httplib::SSLServer*>(server_.get()) != nullptr; }

 private:
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;
  // Guards handler_ and seen_, which the server's threads and the test thread both use. The port
  // is set once in the constructor and only read later.
  std::mutex mu_;
  Handler handler_;
  std::vector<Seen> seen_;
};

}  // namespace lumadm::kube::testing
