/*
 * Checks AddedResources with a table of asked and stored pods, each built by one helper with one
 * init container and one server container. Each case compares the whole returned text, so the
 * order of containers, kinds and separators is fixed here as well.
 */
#include "migrate/pods/judge.h"

#include <gtest/gtest.h>

namespace lumadm::migrate::pods {
namespace {

using nlohmann::json;

json Pod(json server_resources, json init_resources = json()) {
  json server = {{"name", "cassandra"}};
  // A null argument leaves the "resources" key out altogether, which exercises the path for a
  // container that sets nothing.
  if (!server_resources.is_null()) server["resources"] = server_resources;
  json init = {{"name", "server-config-init"}};
  if (!init_resources.is_null()) init["resources"] = init_resources;
  return {{"spec", {{"initContainers", json::array({init})}, {"containers", json::array({server})}}}};
}

TEST(AddedResources, NamesWhatTheServerWouldAddToEachContainer) {
  const json limited = {{"limits", {{"memory", "512Mi"}}}, {"requests", {{"memory", "512Mi"}}}};
  // Set on the init container of every asked pod, so values that stay equal must not show up: in
  // the last case only limits.cpu differs, and requests.cpu stays unreported.
  const json asked_init = {{"limits", {{"cpu", "1"}}}, {"requests", {{"cpu", "1"}}}};
  const struct {
    const char* name;
    json asked, stored;
    std::string want;
  } cases[] = {
      {"nothing added", Pod(nullptr, asked_init), Pod(nullptr, asked_init), ""},
      {"a LimitRange's defaults on the server container", Pod(nullptr, asked_init), Pod(limited, asked_init),
       "cassandra: limits.memory=512Mi, requests.memory=512Mi"},
      {"a default beside what the init container asked", Pod(nullptr, asked_init),
       Pod(nullptr, {{"limits", {{"cpu", "1"}, {"memory", "1Gi"}}}, {"requests", {{"cpu", "1"}}}}),
       "server-config-init: limits.memory=1Gi"},
      {"a value changed", Pod(nullptr, asked_init), Pod(nullptr, {{"limits", {{"cpu", "2"}}}, {"requests", {{"cpu", "1"}}}}),
       "server-config-init: limits.cpu=2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(AddedResources(c.asked, c.stored), c.want);
  }
}

}  // namespace
}  // namespace lumadm::migrate::pods
