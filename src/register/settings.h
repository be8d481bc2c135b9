// What one registration works with, filled once from the command's flags.
#pragma once

#include <string>

namespace lumadm::registration {

inline constexpr char kNamespace[] = "lumidor";
inline constexpr char kServiceAccount[] = "lumidor";

// The command's five flags, as given.
struct RegisterFlags {
  std::string source_kubeconfig;
  std::string dest_kubeconfig;
  std::string source_context;
  std::string dest_context;
  std::string destination_name;
};

struct RegistrationSettings {
  std::string destination_name;
  std::string source_kubeconfig;  // the flag, unchanged (may be empty)
  std::string dest_kubeconfig;    // the flag, unchanged (may be empty)
  std::string source_context;
  std::string dest_context;
  std::string source_namespace = kNamespace;
  std::string dest_namespace = kNamespace;
  std::string service_account = kServiceAccount;
};

// The destination name is the flag when given, else the source context made
// usable as an object name.
RegistrationSettings NewRegistrationSettings(const RegisterFlags& flags);

// The kubeconfig file of one side: the flag when not empty; else $KUBECONFIG
// when set and not empty, taken as one path; else ~/.kube/config.
std::string KubeconfigLocation(const std::string& flag);

}  // namespace lumadm::registration
