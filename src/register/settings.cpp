/*
 * Fills the settings of a registration from the command's flags and resolves which kubeconfig file
 * a side uses.
 */
#include "register/settings.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

#include "util/names.h"

namespace lumadm::registration {

RegistrationSettings NewRegistrationSettings(const RegisterFlags& flags) {
  RegistrationSettings s;
  s.destination_name = flags.destination_name.empty() ? DNSSafeName(flags.source_context) : flags.destination_name;
  // Both paths stay unresolved because RegisterOnce compares the flags as given and calls
  // KubeconfigLocation itself.
  s.source_kubeconfig = flags.source_kubeconfig;
  s.dest_kubeconfig = flags.dest_kubeconfig;
  s.source_context = flags.source_context;
  s.dest_context = flags.dest_context;
  return s;
}

namespace {

std::string homeDir() {
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return home;
  // Used when HOME is unset or empty; returning a std::string copies the path out of getpwuid's
  // static storage.
  if (const passwd* pw = getpwuid(getuid()); pw != nullptr && pw->pw_dir != nullptr) return pw->pw_dir;
  return "";
}

}  // namespace

std::string KubeconfigLocation(const std::string& flag) {
  if (!flag.empty()) return flag;
  if (const char* env = std::getenv("KUBECONFIG"); env != nullptr && *env != '\0') return env;
  return homeDir() + "/.kube/config";
}

}  // namespace lumadm::registration
