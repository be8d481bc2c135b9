// The system's trusted certificates, for servers whose CA the caller does not
// name (chart repositories; an API server whose kubeconfig has no CA). Every
// distribution keeps them elsewhere, and a static executable has no built-in
// path that fits them all, so they are looked up at run time:
//
//   SSL_CERT_FILE  the bundle file to use instead of the known ones
//   SSL_CERT_DIR   hashed certificate folders (":"-separated) instead of the known ones
//
//   auto store = http::FindTrustStore(http::ProcessEnv);
//   if (store.empty()) ...  // nothing found: say where it looked
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace lumadm::http {

// A bundle file and/or certificate folders; either may be empty.
struct TrustStore {
  std::string file;
  std::string dirs;  // ":"-separated, as OpenSSL takes them
  bool empty() const { return file.empty() && dirs.empty(); }
  // "file /etc/ssl/certs/ca-certificates.crt and folder /etc/ssl/certs", for logs and errors.
  std::string Describe() const;
};

// The bundle files and folders looked for, most common first.
extern const std::vector<std::string_view> kTrustFiles;
extern const std::vector<std::string_view> kTrustDirs;

// Reads an environment variable: nullptr when unset.
using Getenv = std::function<const char*(const char*)>;
const char* ProcessEnv(const char* name);

// The first known bundle file that is a readable regular file and every known
// folder that exists (as OpenSSL's own lookup would use them), unless
// SSL_CERT_FILE or SSL_CERT_DIR name others; set variables are taken as they
// are, so a wrong one shows up as an error naming it. `root` prefixes the
// known locations (tests).
TrustStore FindTrustStore(const Getenv& getenv, std::string_view root = "");

}  // namespace lumadm::http
