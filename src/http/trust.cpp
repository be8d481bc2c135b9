/*
 * Finds the certificate bundle and folders to trust, from environment variables or from lists of
 * known paths. The file and the folders are decided separately, so one may come from a variable
 * and the other from the known paths.
 */
#include "http/trust.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include <fmt/format.h>

namespace lumadm::http {

const std::vector<std::string_view> kTrustFiles = {
    "/etc/ssl/certs/ca-certificates.crt",                 // Debian, Ubuntu, Gentoo, Arch
    "/etc/pki/tls/certs/ca-bundle.crt",                   // RHEL, Fedora, and their rebuilds
    "/etc/ssl/ca-bundle.pem",                             // SUSE
    "/etc/pki/tls/cacert.pem",                            // OpenELEC
    "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem",  // CentOS and RHEL 7
    "/etc/ssl/cert.pem",                                  // Alpine
};

const std::vector<std::string_view> kTrustDirs = {
    "/etc/ssl/certs",      // Debian, Ubuntu, SUSE
    "/etc/pki/tls/certs",  // RHEL, Fedora
};

const char* ProcessEnv(const char* name) { return std::getenv(name); }

std::string TrustStore::Describe() const {
  if (file.empty() && dirs.empty()) return "none";
  if (dirs.empty()) return fmt::format("file {}", file);
  // A colon means several folders: "/a:/b" gives "folders /a:/b", while "/a" gives "folder /a".
  std::string folders = fmt::format("folder{} {}", dirs.find(':') == std::string::npos ? "" : "s", dirs);
  if (file.empty()) return folders;
  return fmt::format("file {} and {}", file, folders);
}

TrustStore FindTrustStore(const Getenv& getenv, std::string_view root) {
  namespace fs = std::filesystem;
  TrustStore store;
  // A variable set to an empty string counts as unset and falls through to the known paths.
  if (const char* f = getenv("SSL_CERT_FILE"); f != nullptr && *f != '\0') {
    store.file = f;
  } else {
    for (auto known : kTrustFiles) {
      std::string path = fmt::format("{}{}", root, known);
      std::error_code ec;
      // The error_code overload reports a path that cannot be examined as false instead of
      // throwing, so the search moves on to the next one.
      if (fs::is_regular_file(path, ec) && ::access(path.c_str(), R_OK) == 0) {
        store.file = path;
        break;
      }
    }
  }
  if (const char* d = getenv("SSL_CERT_DIR"); d != nullptr && *d != '\0') {
    store.dirs = d;
  } else {
    for (auto known : kTrustDirs) {
      std::string path = fmt::format("{}{}", root, known);
      std::error_code ec;
      if (!fs::is_directory(path, ec)) continue;
      // The separator goes only between entries, so the list has no empty element.
      if (!store.dirs.empty()) store.dirs += ':';
      store.dirs += path;
    }
  }
  return store;
}

}  // namespace lumadm::http
