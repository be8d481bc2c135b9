// Every real-cp test process runs in a network namespace of its own, where
// the simulated hosts have addresses of the test network (192.0.2.0/24) that
// the real API server accepts in Endpoints.
#include <gtest/gtest.h>

#include "tests/support/control_plane.h"

namespace lumadm::testing {
namespace {

class TestNetwork : public ::testing::Environment {
 public:
  void SetUp() override {
    auto entered = EnterTestNetwork();
    ASSERT_TRUE(entered) << entered.error().message;
    ASSERT_TRUE(RealControlPlaneBuilt()) << "no control plane in " << RealControlPlaneTools()
                                         << ": scripts/setup builds it";
  }
};

[[maybe_unused]] ::testing::Environment* const kNetwork = ::testing::AddGlobalTestEnvironment(new TestNetwork);

}  // namespace
}  // namespace lumadm::testing
