// Secrets given in lumadm's own environment (LUMADM_PASSWORD,
// LUMADM_JMX_PASSWORD) are for lumadm alone: no child it starts (nodetool
// and its JVM, cqlsh, sudo, helm, a credential plugin, and whatever those
// start) needs them, and a process's environment is readable to whoever may
// read its /proc entry. So the entry point moves them out of the
// environment before anything runs, and the commands read them from here.
#pragma once

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

namespace lumadm::util {

// The variables lumadm reads secrets from.
inline constexpr std::initializer_list<const char*> kSecretVariables = {"LUMADM_PASSWORD", "LUMADM_JMX_PASSWORD"};

// Takes each variable out of the process environment, keeping its value
// here. Call once, first thing in main, while no other thread runs.
void HoldSecretVariables(std::initializer_list<const char*> names = kSecretVariables);

// The value of the variable: held by HoldSecretVariables, or else still in
// the environment (a program that never held it); unset when neither.
std::optional<std::string> SecretVariable(std::string_view name);

}  // namespace lumadm::util
