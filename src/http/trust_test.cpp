#include "http/trust.h"

#include <openssl/pem.h>
#include <openssl/x509.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "console/log.h"
#include "console/testing.h"
#include "http/client.h"
#include "sim/kubesim/pki.h"
#include "sim/kubesim/server.h"

namespace lumadm::http {
namespace {

namespace fs = std::filesystem;
using ::testing::EndsWith;
using ::testing::HasSubstr;

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "lumadm-trust-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }
  // Writes `text` to `rel` below the folder, creating its parents.
  std::string Write(const std::string& rel, const std::string& text) const {
    fs::path p = path_ / rel;
    fs::create_directories(p.parent_path());
    std::ofstream(p) << text;
    return p.string();
  }

 private:
  fs::path path_;
};

TEST(FindTrustStore, KnownLocationsAndVariables) {
  struct Case {
    std::string name;
    std::vector<std::string> files;  // created below the fake root
    std::vector<std::string> dirs;
    std::map<std::string, std::string> env;
    std::string want_file;  // "" none; "@" stands for the fake root
    std::string want_dirs;
  } cases[] = {
      {"debian", {"etc/ssl/certs/ca-certificates.crt"}, {}, {},
       "@/etc/ssl/certs/ca-certificates.crt", "@/etc/ssl/certs"},
      {"rhel", {"etc/pki/tls/certs/ca-bundle.crt"}, {}, {}, "@/etc/pki/tls/certs/ca-bundle.crt", "@/etc/pki/tls/certs"},
      {"suse", {"etc/ssl/ca-bundle.pem"}, {"etc/ssl/certs"}, {}, "@/etc/ssl/ca-bundle.pem", "@/etc/ssl/certs"},
      {"rhel7_extracted_only", {"etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem"}, {}, {},
       "@/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem", ""},
      {"first_known_file_wins_every_folder", {"etc/pki/tls/certs/ca-bundle.crt", "etc/ssl/certs/ca-certificates.crt"},
       {}, {}, "@/etc/ssl/certs/ca-certificates.crt", "@/etc/ssl/certs:@/etc/pki/tls/certs"},
      {"folder_only", {}, {"etc/ssl/certs"}, {}, "", "@/etc/ssl/certs"},
      // A folder in the place of the bundle file is no bundle.
      {"folder_named_like_a_bundle", {}, {"etc/ssl/cert.pem"}, {}, "", ""},
      {"nothing", {}, {}, {}, "", ""},
      // Set variables replace the known locations and are taken as they
      // are: a missing file then fails naming it, rather than silently
      // trusting something else.
      {"cert_file_variable", {"etc/ssl/certs/ca-certificates.crt"}, {}, {{"SSL_CERT_FILE", "/opt/ca.pem"}},
       "/opt/ca.pem", "@/etc/ssl/certs"},
      {"cert_dir_variable", {"etc/ssl/certs/ca-certificates.crt"}, {}, {{"SSL_CERT_DIR", "/opt/a:/opt/b"}},
       "@/etc/ssl/certs/ca-certificates.crt", "/opt/a:/opt/b"},
      {"empty_variables_are_unset", {"etc/ssl/ca-bundle.pem"}, {}, {{"SSL_CERT_FILE", ""}, {"SSL_CERT_DIR", ""}},
       "@/etc/ssl/ca-bundle.pem", ""},
  };
  for (const auto& c : cases) {
    TempDir root;
    for (const auto& f : c.files) root.Write(f, "pem");
    for (const auto& d : c.dirs) fs::create_directories(root.path() / d);
    auto env = [&](const char* name) -> const char* {
      auto it = c.env.find(name);
      return it == c.env.end() ? nullptr : it->second.c_str();
    };
    auto expand = [&](std::string want) {
      for (auto at = want.find('@'); at != std::string::npos; at = want.find('@'))
        want.replace(at, 1, root.path().string());
      return want;
    };
    auto got = FindTrustStore(env, root.path().string());
    EXPECT_EQ(got.file, expand(c.want_file)) << c.name;
    EXPECT_EQ(got.dirs, expand(c.want_dirs)) << c.name;
    EXPECT_EQ(got.empty(), c.want_file.empty() && c.want_dirs.empty()) << c.name;
  }
}

// Sets an environment variable for one scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// The OpenSSL folder name of a CA certificate: its subject hash and ".0".
std::string HashedName(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), int(pem.size()));
  X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  std::string name = fmt::format("{:08x}.0", X509_subject_name_hash(cert));
  X509_free(cert);
  BIO_free(bio);
  return name;
}

// Servers whose CA the caller does not name are checked against the system's
// trust store as the environment gives it; a CA the caller names is the only
// one trusted.
TEST(ClientTrust, SystemStoreFromTheEnvironment) {
  kubesim::Options options;
  options.tls = true;
  options.anonymous = true;
  auto server = kubesim::Server::Start(options);
  ASSERT_TRUE(server) << server.error().message;
  std::string url = (*server)->Url() + "/version";
  std::string ca = (*server)->Certificates().ca_cert;
  auto other = kubesim::GeneratePki();
  ASSERT_TRUE(other) << other.error().message;

  TempDir dir;
  std::string ca_file = dir.Write("ca.pem", ca);
  std::string other_file = dir.Write("other.pem", other->ca_cert);
  dir.Write("hashed/" + HashedName(ca), ca);
  std::string hashed = (dir.path() / "hashed").string();
  std::string empty = (dir.path() / "empty").string();
  fs::create_directories(empty);
  std::string missing = (dir.path() / "missing.pem").string();

  struct Case {
    std::string name;
    std::optional<std::string> cert_file, cert_dir;
    std::string ca_pem;  // the caller's own CA
    std::string error;   // "" for success, else the end of the message
  } cases[] = {
      {"file", ca_file, empty, "", ""},
      {"missing_file_named", missing, hashed, "",
       "error setting certificate file: " + missing + " (trusted certificates: file " + missing + " and folder " +
           hashed + ")"},
      // The host's own bundle (if any) does not trust the server; the hashed folder does.
      {"folder", std::nullopt, hashed, "", ""},
      {"other_ca", other_file, empty, "", " (trusted certificates: file " + other_file + " and folder " + empty + ")"},
      // The system folder trusts the server, but the caller named another CA.
      {"callers_ca_only", ca_file, hashed, other->ca_cert, "SSL certificate problem"},
      {"callers_ca", other_file, empty, ca, ""},
  };
  for (const auto& c : cases) {
    ScopedEnv file_env("SSL_CERT_FILE", c.cert_file);
    ScopedEnv dir_env("SSL_CERT_DIR", c.cert_dir);
    Client client;
    auto r = client.Do({.url = url, .tls = {.ca_pem = c.ca_pem}});
    if (c.error.empty()) {
      EXPECT_TRUE(r) << c.name << ": " << r.error().message;
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_THAT(r.error().message, HasSubstr(c.error)) << c.name;
    }
  }
}

TEST(ClientTrust, NothingTrustedIsAClearErrorAndTheStoreIsLogged) {
  ScopedEnv file_env("SSL_CERT_FILE", std::nullopt);
  ScopedEnv dir_env("SSL_CERT_DIR", std::nullopt);
  auto found = FindTrustStore(ProcessEnv);
  console::ScopedCapture capture;
  console::diag::SetLevel(console::LogLevel::Debug);
  Client client;
  // Nothing listens on port 1: the trust store is decided before connecting.
  auto r = client.Do({.url = "https://127.0.0.1:1/"});
  console::diag::SetLevel(console::LogLevel::Info);
  ASSERT_FALSE(r);
  if (found.empty()) {
    EXPECT_THAT(r.error().message, HasSubstr("no trusted certificates found"));
    EXPECT_THAT(r.error().message, EndsWith("set SSL_CERT_FILE or SSL_CERT_DIR"));
  }
  EXPECT_THAT(capture.Err(), HasSubstr("trusted certificates for servers without a CA of their own: " + found.Describe()));
}

}  // namespace
}  // namespace lumadm::http
