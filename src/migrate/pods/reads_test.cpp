/*
 * Checks the pod reads on JSON built in memory, with no server involved. The first test covers how
 * the management port is chosen, the second damages one field of a good pod at a time and expects
 * an error naming it, then reads a bare pod to show that absence is not an error.
 */
#include "migrate/pods/reads.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "migrate/pods/testing.h"

namespace lumadm::migrate::pods {
namespace {

using nlohmann::json;
using ::testing::HasSubstr;
using testing::MakePod;

TEST(MgmtApiPort, FromTheServerContainer) {
  // The container in front carries the same port name with number 1, so a result of 1 would mean
  // that the port was looked up without regard to the container.
  auto with = [](json ports) {
    json other = {{"name", "other"}, {"ports", json::array({{{"name", "mgmt-api-http"}, {"containerPort", 1}}})}};
    json server = {{"name", "cassandra"}, {"ports", ports}};
    json pod;
    pod["spec"]["containers"] = json::array({other, server});
    return pod;
  };
  struct Case {
    const char* name;
    json pod;
    int want;
  } cases[] = {
      {"named port", with(json::parse(R"([{"name":"native","containerPort":9042},{"name":"mgmt-api-http","containerPort":8081}])")), 8081},
      {"no such port", with(json::parse(R"([{"name":"native","containerPort":9042}])")), 8080},
      {"port zero", with(json::parse(R"([{"name":"mgmt-api-http","containerPort":0}])")), 8080},
      {"negative", with(json::parse(R"([{"name":"mgmt-api-http","containerPort":-5}])")), 8080},
      {"no containers", json::object(), 8080},
  };
  for (const auto& c : cases) EXPECT_EQ(MgmtApiPort(c.pod), c.want) << c.name;
}

// A field of the wrong type names the pod and the field; the same pod with
// the field absent reads as "not yet".
TEST(PodReads, WronglyTypedFieldsAreNamed) {
  // The unchanged pod reads without error, so a failure below comes from the one field that `set`
  // replaced in its copy.
  json good = MakePod("p", "dc1", 8081, "running", true);
  auto set = [&](const char* pointer, json value) {
    json pod = good;
    pod[json::json_pointer(pointer)] = std::move(value);
    return pod;
  };
  struct Case {
    const char* name;
    json pod;
    const char* error;  // of every read that looks at the field
  } cases[] = {
      {"status a string", set("/status", "up"), "pod p: \"status\" is a string, not an object"},
      {"statuses an object", set("/status/containerStatuses", json::object()), "\"containerStatuses\" is an object, not an array"},
      {"status entry a number", set("/status/containerStatuses/0", 7), "an entry of \"containerStatuses\" is a number"},
      {"ready a string", set("/status/containerStatuses/0/ready", "true"), "\"ready\" is a string, not a boolean"},
      {"container name a number", set("/status/containerStatuses/0/name", 1), "\"name\" is a number, not a string"},
  };
  // PodReady passes through status, containerStatuses, the entry's name and its ready flag in that
  // order, so this one read meets all five damaged fields.
  for (const auto& c : cases) {
    auto ready = PodReady(c.pod);
    ASSERT_FALSE(ready) << c.name;
    EXPECT_THAT(ready.error().message, HasSubstr(c.error)) << c.name;
  }

  // These paths count on MakePod listing the server container first and its management port first;
  // a wrong containerPort on a port of another name would be passed over unread.
  struct PortCase {
    const char* name;
    json pod;
    const char* error;
  } ports[] = {
      {"port a string", set("/spec/containers/0/ports/0/containerPort", "8081"), "\"containerPort\" is a string, not a whole number"},
      {"ports an object", set("/spec/containers/0/ports", json::object()), "\"ports\" is an object, not an array"},
      {"containers a string", set("/spec/containers", "cassandra"), "\"containers\" is a string, not an array"},
  };
  for (const auto& c : ports) {
    auto port = MgmtApiPort(c.pod);
    ASSERT_FALSE(port) << c.name;
    EXPECT_THAT(port.error().message, HasSubstr(c.error)) << c.name;
  }

  EXPECT_THAT(PodIP(set("/status/podIP", 10)).error().message, HasSubstr("\"podIP\" is a number, not a string"));
  EXPECT_THAT(ServerRunning(set("/status/containerStatuses/0/state/running", true)).error().message,
              HasSubstr("\"running\" is a boolean, not an object"));

  // Absent is not an error: a pod the kubelet has not reported on yet.
  json bare = {{"metadata", {{"name", "p"}}}};
  // With neither status nor spec, the reads take their fallback at the first level: false, empty
  // text or the default port.
  EXPECT_EQ(PodReady(bare), false);
  EXPECT_EQ(ServerRunning(bare), false);
  EXPECT_EQ(PodIP(bare), std::string());
  EXPECT_EQ(MgmtApiPort(bare), kMgmtApiPort);
}

}  // namespace
}  // namespace lumadm::migrate::pods
