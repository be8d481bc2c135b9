// Judgements of the objects an import makes or reads, made the same way by
// the commands, their waits and `import status`: pure functions of an
// object as the API server returned it.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "util/error.h"

namespace lumadm::migrate::pods {

// The label selector of a datacenter's imported pods: its cluster and
// datacenter labels (label-safe), and every extra pair (an extra pair of
// the same key wins).
std::string DatacenterSelector(std::string_view cluster, std::string_view datacenter,
                               const std::map<std::string, std::string>& extra = {});

// A StatefulSet the commit may leave: every replica asked for counted,
// current, updated and ready, at the observed generation, on one revision.
// A status that has counted no pod yet is not settled. A field of another
// type is an error naming it.
Result<bool> StatefulSetSettled(const nlohmann::json& sts);

// A pod whose database is down the way import start heals it: its server
// container runs (so its management API can be asked to start the
// database) and is not ready. A field of another type is an error naming it.
Result<bool> StartableWhileDown(const nlohmann::json& pod);

// The CassandraDatacenter's "Ready" condition is "True".
bool DatacenterReady(const nlohmann::json& dc);

// The resources the API server would give the pod's containers (init
// containers included) beyond what `asked` sets: a namespace's LimitRange
// adds defaults silently, and a memory limit the database never asked for
// gets it killed under load. "cassandra: limits.memory=512Mi, ..." per
// container, "; " between them; empty when `stored` adds nothing.
std::string AddedResources(const nlohmann::json& asked, const nlohmann::json& stored);

}  // namespace lumadm::migrate::pods
