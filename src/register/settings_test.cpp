/*
 * Pins down how registration settings fill what the user left out: the destination name comes from
 * the source context, and the kubeconfig path from the flag, then KUBECONFIG, then HOME. Both
 * tests walk a table with EXPECT, so one failing row does not hide the rest.
 */
#include "register/settings.h"

#include <cstdlib>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/scoped_env.h"

namespace lumadm::registration {
namespace {

TEST(RegistrationSettings, DestinationName) {
  struct Case {
    std::string source_context, destination_name, want;
  };
  const Case cases[] = {
      {"Prod_East", "", "prod-east"},
      {"kind-dp1", "", "kind-dp1"},
      {"Prod_East", "my-dc", "my-dc"},
      // The flag is taken as given, the derivation only fills a gap.
      {"Prod_East", "Not_Safe", "Not_Safe"},
  };
  for (const Case& c : cases) {
    RegistrationSettings s = NewRegistrationSettings({.source_context = c.source_context,
                                                      .destination_name = c.destination_name});
    EXPECT_EQ(s.destination_name, c.want) << c.source_context << " / " << c.destination_name;
    // Neither input changes these three, so each row expects the same default.
    EXPECT_EQ(s.source_namespace, "lumidor");
    EXPECT_EQ(s.dest_namespace, "lumidor");
    EXPECT_EQ(s.service_account, "lumidor");
  }
}

// Sets or unsets an environment variable for one scope.
using ::lumadm::testing::ScopedEnv;

TEST(RegistrationSettings, KubeconfigLocation) {
  struct Case {
    const char* name;
    std::string flag;
    // nullopt leaves KUBECONFIG unset, "" sets it to nothing; both must fall through to HOME.
    std::optional<std::string> kubeconfig_env;
    std::string want;
  };
  const Case cases[] = {
      {"flag wins", "/f/config", "/env/config", "/f/config"},
      {"KUBECONFIG when no flag", "", "/env/config", "/env/config"},
      {"KUBECONFIG is one path, not a list", "", "/a:/b", "/a:/b"},
      {"home when KUBECONFIG unset", "", std::nullopt, "/home/u/.kube/config"},
      {"home when KUBECONFIG empty", "", "", "/home/u/.kube/config"},
  };
  ScopedEnv home({{"HOME", "/home/u"}});
  for (const Case& c : cases) {
    // Built inside the loop so that one row's KUBECONFIG cannot reach the next.
    ScopedEnv env({{"KUBECONFIG", c.kubeconfig_env}});
    EXPECT_EQ(KubeconfigLocation(c.flag), c.want) << c.name;
  }
}

}  // namespace
}  // namespace lumadm::registration
